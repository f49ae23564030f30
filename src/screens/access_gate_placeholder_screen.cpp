/*
 * Builds a fixed warning page and reports when it has first been painted. The constructor puts the
 * message and optional buttons into a state view, wraps that in a scaffold with a header and
 * notice bar, and then watches the scaffold's events; eventFilter turns its first paint into a
 * single firstPainted signal. Navigation is left to the openRoute callback, which each button
 * holds by copy.
 */
#include "screens/access_gate_placeholder_screen.h"

#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_startup_notice_bar.h"
#include "widgets/clinical/clinical_state_view.h"

#include <QEvent>
#include <QTimer>
#include <QVBoxLayout>

AccessGatePlaceholderScreen::AccessGatePlaceholderScreen(const QStringList& standIns,
                                                         std::function<void(const QString&)> openRoute, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("access-gate-placeholder"));
    auto* state = new ClinicalStateView(ClinicalStateKind::warning, title());
    state->setObjectName(QStringLiteral("access-gate-state"));
    QString message = QStringLiteral("This build does not check this device with the clinic registry yet. The clinic "
                                     "database is open and encrypted on this device.");
    // With "Drive sync" and "Maps" the message gains " Not configured: Drive sync, Maps."; an
    // empty list adds nothing, so no bare label is left behind.
    if (!standIns.isEmpty())
        message += QStringLiteral(" Not configured: ") + standIns.join(QStringLiteral(", ")) + QLatin1Char('.');
    state->setMessage(message);
    state->setBoundedHeight(false);  // the page scrolls
    // Without a callback the page gets no buttons, since pressing one would call an empty
    // std::function, which throws.
    if (openRoute) {
        auto* reg = new ClinicalButton(QStringLiteral("Register patient"), ClinicalButtonVariant::primary,
                                       [openRoute] { openRoute(QStringLiteral("/register-patient")); });
        reg->setObjectName(QStringLiteral("open-register-patient"));
        auto* search = new ClinicalButton(QStringLiteral("Search the clinic"), ClinicalButtonVariant::secondary,
                                          [openRoute] { openRoute(QStringLiteral("/clinical-search")); });
        search->setObjectName(QStringLiteral("open-clinical-search"));
        state->setPrimaryAction(reg);
        state->setSecondaryAction(search);
    }
    auto* page = new ClinicalScaffold(state, this);
    auto* header = new ClinicalPageHeader(QStringLiteral("Halvyra"));
    header->setEyebrow(QStringLiteral("Access gate (placeholder)"));
    header->setSubtitle(QStringLiteral("Device access check"));
    page->setHeader(header);
    page->setShowBackControl(false);
    page->setMaxContentWidth(760);
    page->setNoticeBar(new ClinicalStartupNoticeBar);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    // The page paints the whole area; its first paint is the gate's first frame.
    page->installEventFilter(this);
}

QString AccessGatePlaceholderScreen::title() { return QStringLiteral("Device access check is not available in this build"); }

bool AccessGatePlaceholderScreen::eventFilter(QObject* watched, QEvent* event)
{
    // The flag is set before the signal is queued, so a repaint that comes before the timer fires
    // doesn't queue a second one.
    if (event->type() == QEvent::Paint && !_painted) {
        _painted = true;
        // Reported after this frame has been composed.
        QTimer::singleShot(0, this, [this] { Q_EMIT firstPainted(); });
    }
    // The event is passed on rather than swallowed, so the page still paints itself.
    return QWidget::eventFilter(watched, event);
}
