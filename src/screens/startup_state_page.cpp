/*
 * Builds the page as one state view inside a bare frame; `build` gives the view the object name by
 * which `stateViewOf` later finds it, so both must use the same string.
 */
#include "screens/startup_state_page.h"

#include "widgets/clinical/clinical_scaffold.h"
#include "screens/clinical_startup_notice_bar.h"
#include "widgets/clinical/clinical_state_view.h"

ClinicalScaffold* StartupStatePage::build(const QString& title, const QString& message, ClinicalIcon icon,
                                          QWidget* parent)
{
    auto* state = new ClinicalStateView(ClinicalStateKind::blockingError, title);
    state->setObjectName(QStringLiteral("startup-state"));
    state->setMessage(message);
    state->setBoundedHeight(false);  // the page scrolls
    // With `none` the setter is skipped, so the state view's own choice stands.
    if (icon != ClinicalIcon::none)
        state->setIcon(icon);
    auto* page = new ClinicalScaffold(state, parent);
    page->setShowBackControl(false);
    page->setMaxContentWidth(680);
    page->setNoticeBar(new ClinicalStartupNoticeBar);
    return page;
}

ClinicalStateView* StartupStatePage::stateViewOf(const QWidget* page)
{
    return page ? page->findChild<ClinicalStateView*>(QStringLiteral("startup-state")) : nullptr;
}
