/*
 * Builds the plain pieces that simple screens share: themed text, page frames, and rows and
 * columns. Apart from the optional parent of a text label, widgets are created without a parent,
 * so the caller must place them in a layout or otherwise own them; settingsPage instead installs
 * its scaffold in the host it is given.
 */
#include "screens/shell_widgets.h"

#include "theme/app_theme.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_state_view.h"
#include "screens/clinical_startup_notice_bar.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

ClinicalTextLabel* ShellWidgets::text(const QString& text, Role role, QWidget* parent)
{
    // The label gets a function of the theme rather than a finished style, so no colour or font is
    // fixed here. The role is captured by value because the function outlives this call.
    auto* label = new ClinicalTextLabel(text, [role](const AppTheme& t) {
        switch (role) {
        case Role::title: return t.textTheme.titleLarge.withColor(t.colors.ink);
        case Role::body: return t.textTheme.bodyMedium.withColor(t.colors.ink);
        case Role::muted: return t.textTheme.bodyMedium.withColor(t.colors.inkMuted);
        case Role::small: return t.textTheme.bodySmall.withColor(t.colors.inkMuted);
        case Role::label: return t.textTheme.labelLarge.withColor(t.colors.ink);
        }
        // Reached only by a value outside the enumerators; it gives every path a return.
        return t.textTheme.bodyMedium;
    }, parent);
    return label;
}

ClinicalScaffold* ShellWidgets::page(QWidget* body, double maxWidth, const QString& key)
{
    auto* page = new ClinicalScaffold(body);
    page->setObjectName(key);
    page->setShowBackControl(false);
    page->setMaxContentWidth(maxWidth);
    page->setNoticeBar(new ClinicalStartupNoticeBar);
    return page;
}

ClinicalScaffold* ShellWidgets::settingsPage(QWidget* host, QWidget* body, const QString& title, double maxWidth)
{
    auto* scaffold = new ClinicalScaffold(body);
    auto* header = new ClinicalPageHeader(title);
    header->setEyebrow(QStringLiteral("Settings"));
    scaffold->setHeader(header);
    scaffold->setMaxContentWidth(maxWidth);
    // The host must not have a layout yet, since Qt refuses a second one. Adding the scaffold
    // makes it a child of the host, so the returned pointer is not the caller's to delete.
    auto* layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scaffold);
    return scaffold;
}

QWidget* ShellWidgets::column(const QList<QWidget*>& children, int spacing)
{
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    // Null children are skipped, so callers can pass an optional piece directly: A, null, B gives
    // two widgets with a single gap between them.
    for (QWidget* child : children)
        if (child)
            layout->addWidget(child);
    return box;
}

QWidget* ShellWidgets::row(const QList<QWidget*>& children, int spacing, bool stretchEnd)
{
    auto* box = new QWidget;
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* child : children)
        if (child)
            layout->addWidget(child);
    // The stretch takes the spare width at the end, which keeps the children together at the
    // start.
    if (stretchEnd)
        layout->addStretch(1);
    return box;
}

QWidget* ShellWidgets::notInThisBuild(const QString& placeName)
{
    auto* state = new ClinicalStateView(ClinicalStateKind::empty, QStringLiteral("Coming in a later version"));
    // The place name opens the sentence, so pass it capitalised and in the singular.
    state->setMessage(placeName
                      + QStringLiteral(" cannot be opened in this version of Halvyra yet. Everything else on this "
                                       "device works as usual; go back to carry on."));
    auto* page = new ClinicalScaffold(state);
    page->setObjectName(QStringLiteral("route-placeholder"));
    return page;
}
