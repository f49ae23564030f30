/*
 * Shows an admin device the health of its clinic sync and lets it start targeted operations. The
 * constructor checks the role in the background, then puts up either a denial page or the full
 * workspace and starts the first diagnostics run. Runs and operations work on a copy of the
 * screen's state through SyncDiagnosticsRun; their log lines are queued back to the screen, and
 * the finished copy replaces the state. Refreshing then writes that state into the fixed widgets
 * and rebuilds the cards of the three list sections. A same-patient ruling may overlap a run, so
 * it keeps its own marker and changes just the collision list.
 */
#include "screens/sync_diagnostics/sync_diagnostics_screen.h"

#include "runtime/text_utils.h"
#include "runtime/ui_task.h"
#include "screens/shell_widgets.h"
#include "theme/app_theme.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_card_tone.h"
#include "widgets/clinical/clinical_divider.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/clinical_wrap_layout.h"

#include "utils/value_text.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QGridLayout>
#include <QHash>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Takes every card out of a section at once (hidden, its deletion deferred) before the section is
// filled again.
void emptyLayout(QLayout* layout)
{
    // Takes from the front until takeAt returns null, so the layout's shrinking indexes never
    // matter. The items taken out no longer belong to the layout, which is why they are deleted
    // here.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Hidden at once because the widget stays a child of the section's box until the event
            // loop deletes it; left visible, it would be drawn among the new cards.
            w->hide();
            // The deletion has to be deferred: a click on a card's button leads through refresh to
            // this function, so the button being removed may still be inside its own click
            // handler.
            w->deleteLater();
        }
        delete item;
    }
}

// The text of one action card. The pointers refer to string literals, which live as long as the
// program, so nothing here owns or frees them.
struct ActionCard {
    const char* id;
    const char* title;
    const char* description;
    const char* button;
    ClinicalIcon icon;
};

// The ids are the operation names SyncDiagnosticsRun::run takes, so changing one here alone would
// break its button. Two operations, "requeue-failed" and "clear-quarantine", have no entry:
// rebuildRefused offers them on a parked card when there is something to act on. The list is built
// on the first call and then shared.
const QList<ActionCard>& actionCards()
{
    static const QList<ActionCard> cards{
        {"primary-sync", "Primary Drive sync", "Pull and apply all available Drive events, then refresh local record counts.",
         "Force primary sync", ClinicalIcon::sync},
        {"drive-sync", "Drive event scan", "Scan the shared Drive event stream without creating a diagnostic event.",
         "Force Drive sync", ClinicalIcon::refresh},
        {"drive-probe", "Drive write probe",
         "Queue one harmless diagnostic event, flush it, and report the resulting cursor.", "Write Drive probe",
         ClinicalIcon::editNote},
        {"peer-discovery", "Peer discovery", "Ask nearby clinic devices to announce themselves and refresh presence.",
         "Discover nearby peers", ClinicalIcon::search},
        {"push-drive", "Full Drive upload", "Queue every local record for Drive and immediately flush the outbox.",
         "Push all data to Drive", ClinicalIcon::send},
        {"media-recovery", "Media recovery",
         "Inspect and retry photos, scans and documents in the media recovery queue.", "Drain media queue",
         ClinicalIcon::restart},
        {"drive-snapshot", "Drive snapshot",
         "Restate the whole clinic as one snapshot, so a new device reads it plus the tail instead of every segment "
         "ever written. Nothing on Drive is deleted.",
         "Publish snapshot", ClinicalIcon::save},
    };
    return cards;
}

// Turns the tone word given to parkedCard into the card's colour. A word other than "warning" or
// "info" gives neutral, the same rule parkedCard uses for its chip.
ClinicalCardTone cardTone(const QString& tone)
{
    if (tone == QLatin1String("warning"))
        return ClinicalCardTone::warning;
    if (tone == QLatin1String("info"))
        return ClinicalCardTone::info;
    return ClinicalCardTone::neutral;
}

// Lays the cards out again row by row. It can be called repeatedly with another column count,
// because the old positions are dropped first; the widgets themselves are kept and not deleted.
void placeInGrid(QGridLayout* grid, const QList<QWidget*>& cards, int columns)
{
    while (grid->count() > 0)
        grid->takeAt(0);
    // With two columns, index 3 goes to row 3 / 2 = 1 and column 3 % 2 = 1. The column count must
    // be at least 1, since it is the divisor.
    for (int i = 0; i < cards.size(); ++i)
        grid->addWidget(cards[i], i / columns, i % columns);
    // The first three columns are set each time, not just those in use: going from three columns
    // to one must reset the stretch of columns 1 and 2, or the empty columns would still take a
    // share of the width.
    for (int c = 0; c < 3; ++c)
        grid->setColumnStretch(c, c < columns ? 1 : 0);
}

// Two columns side by side, or one column with a divider between each item and the next.
void placeIdentityItems(QGridLayout* grid, const QList<QWidget*>& items, const QList<ClinicalDivider*>& dividers, int columns)
{
    // For one column the cells alternate: four items and three dividers become item, divider,
    // item, divider, item, divider, item, which placeInGrid puts on seven rows. For two columns
    // the list holds the items alone.
    QList<QWidget*> cells;
    for (int i = 0; i < items.size(); ++i) {
        cells << items[i];
        if (columns == 1 && i < dividers.size())
            cells << dividers[i];
    }
    placeInGrid(grid, cells, columns);
    // In two columns the dividers are in no grid cell but are still children of the box, so they
    // must be hidden or they would be drawn at a stale position.
    for (ClinicalDivider* divider : dividers)
        divider->setVisible(columns == 1);
}

// A neutral card of the verified mark and one sentence: what a section shows when nothing in it
// needs attention.
ClinicalCard* verifiedCard(const QString& sentence, const QString& name)
{
    auto* text = ShellWidgets::text(sentence, ShellWidgets::Role::body);
    // These sentences are longer than a narrow window, so the label must be allowed to break its
    // lines.
    text->setWrap(true);
    auto* card = new ClinicalCard(ShellWidgets::row(
        {new ClinicalIconView(ClinicalIcon::checkCircleOutline, 24, [](const ClinicalColors& c) { return c.inkMuted; }), text}, 12,
        false));
    card->setTone(ClinicalCardTone::neutral);
    card->setObjectName(name);
    return card;
}

}  // namespace

// Gives the day of a stored timestamp in this device's time zone, which can differ from the day in
// the text: "2026-12-29T20:00:00Z" on a device at UTC+05:30 is 01:30 the next morning and shows as
// 30/12/2026.
QString SyncDiagnosticsScreen::identityDay(const QString& text)
{
    if (text.isEmpty())
        return QStringLiteral("date not recorded");
    QDateTime when = QDateTime::fromString(text, Qt::ISODateWithMs);
    // A second attempt for text that the format with milliseconds does not accept.
    if (!when.isValid())
        when = QDateTime::fromString(text, Qt::ISODate);
    // Text that neither format can read is shown unchanged, so staff still see what was recorded.
    if (!when.isValid())
        return text;
    return when.toLocalTime().toString(QStringLiteral("dd/MM/yyyy"));
}

SyncDiagnosticsScreen::SyncDiagnosticsScreen(SyncDiagnosticsEnvironment env, QWidget* parent)
    : QWidget(parent), _env(std::move(env))
{
    setObjectName(QStringLiteral("sync-diagnostics"));
    _root = new QVBoxLayout(this);
    _root->setContentsMargins(0, 0, 0, 0);
    // A waiting page fills the screen until the role is known. The workspace widgets do not exist
    // during that time, which is why relayoutGrids and refresh both test for them before doing
    // anything.
    auto* waiting = new ClinicalStateView(ClinicalStateKind::loading, QStringLiteral("Checking this device"));
    auto* page = new ClinicalScaffold(waiting);
    page->setShowBackControl(true);
    _root->addWidget(page);
    _body = page;
    // Only an administrator device opens the workspace.
    auto isAdmin = _env.isAdmin;
    // The check is copied out of the environment so that the background work does not reach into
    // the screen. An environment without a check counts as not admin.
    UiTask::run(
        this, [isAdmin] { return isAdmin && isAdmin(); },
        [this](UiTask::Outcome<bool> outcome) {
            _adminChecked = true;
            // A check that failed with an error is treated like a "no": the workspace opens just
            // on a clear yes.
            if (!outcome.ok() || !*outcome.value) {
                _adminDenied = true;
                _running = false;
                auto* denied = new ClinicalStateView(ClinicalStateKind::warning, QStringLiteral("Admin access required"));
                denied->setMessage(QStringLiteral("Sync diagnostics are available from an Admin device."));
                auto* page = new ClinicalScaffold(denied);
                page->setShowBackControl(true);
                // The waiting page goes before its replacement is added, and Qt takes a deleted
                // widget out of its layout, so the root layout holds one page at a time.
                delete _body;
                _body = page;
                _root->addWidget(page);
                // No run follows a denial, so the end of the work is signalled here. When access
                // is granted, the signal comes from the end of the run that startWork begins.
                Q_EMIT workFinished();
                return;
            }
            // The page has to exist before the first run starts, since startWork's refresh and the
            // incoming log lines write into its widgets.
            buildPage();
            startWork(std::nullopt);
        });
}

SyncDiagnosticsScreen::~SyncDiagnosticsScreen() { *_alive = false; }

// Builds the workspace in a fixed order. The glance section must come before the actions section,
// which installs event filters on the boxes the glance section made. The header comes after all
// the sections, so once _runChip is set, every widget refresh touches exists.
void SyncDiagnosticsScreen::buildPage()
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(24);
    column->addWidget(buildGlanceSection());
    column->addWidget(buildListSection(
        QStringLiteral("Patient identity"),
        QStringLiteral("When two devices give different people the same chart number, this device refuses the incoming write "
                       "rather than overwriting a patient. Those refusals are listed here."),
        _identityBox, _identityLayout));
    // Changes made apart that a newer change overwrote.
    column->addWidget(buildListSection(
        QStringLiteral("Edits made apart"),
        QStringLiteral("When two devices change different details of one record while apart, both changes are kept. When both "
                       "change the same detail, the newer change is kept; the change it replaced is listed here."),
        _overwriteBox, _overwriteLayout));
    column->addWidget(buildListSection(
        QStringLiteral("Refused and parked records"),
        QStringLiteral("Inbound events this device refused and outbound records that were not sent to Drive are shown "
                       "separately. Refusal records are bookkeeping \u2014 a resent event is checked fresh regardless."),
        _refusedBox, _refusedLayout));
    column->addWidget(buildActionsSection());
    column->addWidget(buildLogSection());

    auto* page = new ClinicalScaffold(content);
    page->setHeader(buildHeader());
    page->setMaxContentWidth(1280);
    page->setShowBackControl(true);
    delete _body;
    _body = page;
    _root->addWidget(page);
    // The grids are still empty at this point: the sections only created their cards, and this
    // call places them for the current width. The refresh after it replaces the placeholder texts
    // and fills the three list sections.
    relayoutGrids();
    refresh();
}

QWidget* SyncDiagnosticsScreen::buildGlanceSection()
{
    _metricBox = new QWidget;
    _metricGrid = new QGridLayout(_metricBox);
    _metricGrid->setContentsMargins(0, 0, 0, 0);
    _metricGrid->setSpacing(12);
    const QList<std::pair<QString, ClinicalIcon>> metrics{{QStringLiteral("Local patients"), ClinicalIcon::person},
                                                          {QStringLiteral("Registry devices"), ClinicalIcon::taskAlt},
                                                          {QStringLiteral("Same-network peers"), ClinicalIcon::sync}};
    // The index stored beside each label is its place in the values array in refresh, so the order
    // of the metrics here and of the numbers there must stay the same: patients, registry devices,
    // peers.
    for (int i = 0; i < metrics.size(); ++i) {
        auto* value = new ClinicalTextLabel(QStringLiteral("0"), [](const AppTheme& t) {
            return t.textTheme.headlineMedium.withWeight(700).withColor(t.colors.ink);
        });
        value->setObjectName(QStringLiteral("metric-value"));
        _metricValues.append({value, i});
        auto* icon = new ClinicalIconView(metrics[i].second, 24, [](const ClinicalColors& c) { return c.inkMuted; });
        auto* card = new ClinicalCard(ShellWidgets::column({icon, value, ShellWidgets::text(metrics[i].first, ShellWidgets::Role::muted)}, 4));
        card->setObjectName(QStringLiteral("metric-card"));
        _metricCards << card;
    }
    _identityItemsBox = new QWidget;
    _identityGrid = new QGridLayout(_identityItemsBox);
    _identityGrid->setContentsMargins(0, 0, 0, 0);
    _identityGrid->setHorizontalSpacing(24);
    _identityGrid->setVerticalSpacing(12);
    // The order of these labels is a contract with refresh, which writes the values by position: 0
    // clinic, 1 device name, 2 device id, 3 role.
    const QList<std::pair<QString, ClinicalIcon>> identityLabels{{QStringLiteral("Clinic"), ClinicalIcon::localHospital},
                                                                 {QStringLiteral("Device"), ClinicalIcon::computer},
                                                                 {QStringLiteral("Device ID"), ClinicalIcon::key},
                                                                 {QStringLiteral("Role"), ClinicalIcon::adminPanelSettings}};
    for (const auto& [label, glyph] : identityLabels) {
        auto* value = ShellWidgets::text(QString(), ShellWidgets::Role::label);
        value->setObjectName(QStringLiteral("identity-value"));
        _identityValues << value;
        auto* icon = new ClinicalIconView(glyph, 20, [](const ClinicalColors& c) { return c.inkMuted; });
        QWidget* item = ShellWidgets::row({icon, ShellWidgets::column({ShellWidgets::text(label, ShellWidgets::Role::small), value}, 2)}, 12);
        item->setObjectName(QStringLiteral("identity-item"));
        _identityItems << item;
    }
    // One divider fewer than items, so four items get three. They are given the box as parent
    // right away because placeIdentityItems adds them to the grid in the one-column layout only.
    for (int i = 0; i + 1 < _identityItems.size(); ++i)
        _identityDividers << new ClinicalDivider(_identityItemsBox);
    auto* identityCard = new ClinicalCard(_identityItemsBox);
    identityCard->setObjectName(QStringLiteral("identity-card"));
    auto* glance = new ClinicalSection(QStringLiteral("At a glance"), ShellWidgets::column({_metricBox, identityCard}, 12));
    glance->setDescription(QStringLiteral("Live local counts and the latest cloud registry visibility for this device."));
    return glance;
}

// Makes an empty section and hands its box and layout back through the two reference parameters.
// The matching rebuild method later empties and refills that layout, while the section with its
// title and description stays.
QWidget* SyncDiagnosticsScreen::buildListSection(const QString& title, const QString& description, QWidget*& box,
                                                 QVBoxLayout*& layout)
{
    box = new QWidget;
    layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* section = new ClinicalSection(title, box);
    section->setDescription(description);
    return section;
}

QWidget* SyncDiagnosticsScreen::buildActionsSection()
{
    _actionBox = new QWidget;
    _actionGrid = new QGridLayout(_actionBox);
    _actionGrid->setContentsMargins(0, 0, 0, 0);
    _actionGrid->setSpacing(12);
    // The filters are installed here because this is the first point at which all three boxes
    // exist; relayoutGrids reads the widths of all of them whenever one is resized.
    _metricBox->installEventFilter(this);
    _identityItemsBox->installEventFilter(this);
    _actionBox->installEventFilter(this);
    for (const ActionCard& action : actionCards()) {
        // One id serves as the operation to run, the key in _actionButtons and the end of the
        // button's object name. The click handler captures its own copy, as this variable is gone
        // when the click comes.
        const QString id = QString::fromLatin1(action.id);
        auto* icon = new ClinicalIconView(action.icon, 24, [](const ClinicalColors& c) { return c.accent; });
        auto* title = ShellWidgets::text(QString::fromUtf8(action.title), ShellWidgets::Role::label);
        auto* description = ShellWidgets::text(QString::fromUtf8(action.description), ShellWidgets::Role::muted);
        description->setWrap(true);
        auto* button = new ClinicalButton(QString::fromUtf8(action.button), ClinicalButtonVariant::secondary,
                                          [this, id] { runOperation(id); });
        button->setIcon(action.icon);
        button->setObjectName(QStringLiteral("action-") + id);
        _actionButtons.insert(id, button);
        auto* card = new ClinicalCard(ShellWidgets::column({icon, title, description, button}, 8));
        card->setObjectName(QStringLiteral("action-card"));
        _actionCards << card;
    }
    auto* actions = new ClinicalSection(QStringLiteral("Diagnostic actions"), _actionBox);
    actions->setDescription(QStringLiteral("Run one targeted operation at a time. Results are appended to the diagnostic log below."));
    return actions;
}

// Makes the progress view and the log field together with the chip in the section's corner.
// refresh shows the progress view during a run and hides it afterwards; the log stays visible
// throughout.
QWidget* SyncDiagnosticsScreen::buildLogSection()
{
    _logChip = new ClinicalStatusChip(QStringLiteral("Collecting results"), ClinicalStatusTone::info);
    auto* progress = new ClinicalStateView(ClinicalStateKind::loading, QStringLiteral("Running diagnostics"));
    progress->setMessage(QStringLiteral("Checking local, Drive, registry, and peer health"));
    progress->setBoundedHeight(false);
    _progress = progress;
    // Read-only and selectable; it scrolls inside its 240 to 440 pixels.
    _logText = ClinicalTextField::multiline(QStringLiteral("Diagnostic log"), 22, 12);
    _logText->setObjectName(QStringLiteral("diagnostic-log"));
    _logText->setReadOnly(true);
    // The font and the height limits belong to the inner editor, so they are set only if the field
    // really wraps a QPlainTextEdit; otherwise the field keeps its own look.
    if (auto* editor = qobject_cast<QPlainTextEdit*>(_logText->editor())) {
        QFont mono(QStringLiteral("monospace"));
        // If no font of that family name is installed, the hint makes Qt look for another
        // fixed-width font, which keeps the report's columns aligned.
        mono.setStyleHint(QFont::Monospace);
        mono.setPixelSize(13);
        editor->setFont(mono);
        editor->setMinimumHeight(240);
        editor->setMaximumHeight(440);
    }
    auto* logSection = new ClinicalSection(QStringLiteral("Diagnostic log"), ShellWidgets::column({_progress, _logText}, 12));
    logSection->setDescription(QStringLiteral("Selectable support output. Review it for queue failures, connectivity issues, and "
                                              "recovery results."));
    logSection->setTrailing(_logChip);
    return logSection;
}

// The texts given to the chips here are placeholders: buildPage calls refresh before it returns,
// and that sets label and tone from the state.
ClinicalPageHeader* SyncDiagnosticsScreen::buildHeader()
{
    auto* header = new ClinicalPageHeader(QStringLiteral("Sync diagnostics"));
    header->setEyebrow(QStringLiteral("Backup and sync"));
    header->setSubtitle(QStringLiteral("Inspect this device, the clinic registry, Google Drive, and authenticated peer discovery "
                                       "from one support workspace."));
    _runChip = new ClinicalStatusChip(QStringLiteral("Diagnostics running"), ClinicalStatusTone::info);
    _authChip = new ClinicalStatusChip(QStringLiteral("Authorization needed"), ClinicalStatusTone::warning);
    _registryChip = new ClinicalStatusChip(QStringLiteral("Registry disabled"));
    _runChip->setObjectName(QStringLiteral("run-chip"));
    _authChip->setObjectName(QStringLiteral("auth-chip"));
    _registryChip->setObjectName(QStringLiteral("registry-chip"));
    header->setStatus(ClinicalWrapLayout::hostOf({_runChip, _authChip, _registryChip}, 8, 8));
    _rerun = new ClinicalButton(QStringLiteral("Re-run diagnostics"), ClinicalButtonVariant::secondary, [this] { runDiagnostics(); });
    _rerun->setObjectName(QStringLiteral("rerun-diagnostics"));
    _rerun->setIcon(ClinicalIcon::refresh);
    _rerun->setBusyLabel(QStringLiteral("Running diagnostics"));
    header->setActions({_rerun});
    return header;
}

// Needed besides the event filter because the screen's own width stands in for a box that has no
// usable width yet.
void SyncDiagnosticsScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    relayoutGrids();
}

// Watches the three grid boxes. Placing cards can resize a box and bring the event back here, but
// relayoutGrids acts only when a column count has changed, so this settles. The event is passed on
// in either case, so the box still handles its own resize.
bool SyncDiagnosticsScreen::eventFilter(QObject* watched, QEvent* event)
{
    // The column counts follow the width each group is given.
    if (event->type() == QEvent::Resize && (watched == _metricBox || watched == _identityItemsBox || watched == _actionBox))
        relayoutGrids();
    return QWidget::eventFilter(watched, event);
}

void SyncDiagnosticsScreen::relayoutGrids()
{
    // Resize events also arrive while the waiting page or the denial page is up, when there are no
    // grids. The boxes are all made within one buildPage call, so testing the first is enough.
    if (!_metricBox)
        return;
    // A box that is not visible or was never laid out reports a width that says nothing about the
    // space it will get, so the screen's width is used until the box has a real one.
    const auto widthOf = [this](QWidget* box) { return box->width() > 1 && box->isVisible() ? box->width() : width(); };
    const int metrics = metricColumns(widthOf(_metricBox));
    const int actions = actionColumns(widthOf(_actionBox));
    const int identity = identityColumns(widthOf(_identityItemsBox));
    // Cards are moved only when the number of columns changes, so dragging the window edge does
    // not rebuild the grids at each step. The new count is stored before placing, so a resize
    // caused by the placing finds nothing left to do.
    if (metrics != _metricColumnsShown) {
        _metricColumnsShown = metrics;
        placeInGrid(_metricGrid, _metricCards, metrics);
    }
    if (identity != _identityColumnsShown) {
        _identityColumnsShown = identity;
        placeIdentityItems(_identityGrid, _identityItems, _identityDividers, identity);
    }
    if (actions != _actionColumnsShown) {
        _actionColumnsShown = actions;
        placeInGrid(_actionGrid, _actionCards, actions);
    }
}

// Finds the button of an operation, or null when none is shown. An action card wins over a parked
// card, which matters for "media-recovery" as it can be on both. A button from a parked card is
// replaced at the next refresh, so callers should not keep the pointer.
ClinicalButton* SyncDiagnosticsScreen::operationButton(const QString& operation) const
{
    if (ClinicalButton* b = _actionButtons.value(operation))
        return b;
    return _cardButtons.value(operation);
}

QList<ClinicalButton*> SyncDiagnosticsScreen::rulingButtons() const { return _rulingButtons; }

QStringList SyncDiagnosticsScreen::parkedCardLabels() const { return _parkedLabels; }

// Runs on the UI thread: lines from a run reach it through the queued call in startWork, and
// rulings call it from their completion.
void SyncDiagnosticsScreen::appendLog(const QString& line)
{
    _log += line + u'\n';
    showLog();
}

void SyncDiagnosticsScreen::showLog()
{
    if (!_logText)
        return;
    // Works on a copy, so the line break that appendLog puts at the end stays in _log and the next
    // line starts on its own row. A log of nothing but white space counts as empty and gives way
    // to the hint.
    QString shown = _log;
    while (!shown.isEmpty() && shown.back().isSpace())
        shown.chop(1);
    _logText->setText(shown.isEmpty() ? QStringLiteral("No diagnostic output yet. Re-run diagnostics to inspect sync health.")
                                      : shown);
    // The newest lines in view.
    if (auto* editor = qobject_cast<QPlainTextEdit*>(_logText->editor()))
        editor->verticalScrollBar()->setValue(editor->verticalScrollBar()->maximum());
}

void SyncDiagnosticsScreen::runDiagnostics()
{
    // "Re-run diagnostics": only while nothing else runs (the first run starts on its own).
    if (_adminDenied || !_adminChecked || busy())
        return;
    startWork(std::nullopt);
}

// Serves both the action cards and the parked cards. The conditions are tested again although the
// buttons are disabled by the same ones, so a call that does not come from an enabled button
// cannot start a second piece of work.
void SyncDiagnosticsScreen::runOperation(const QString& operation)
{
    if (_adminDenied || busy() || !SyncDiagnosticsRun::isAvailable(_env, operation))
        return;
    startWork(operation);
}

// Starts a diagnostics run when no operation is given, otherwise that operation. Callers make sure
// nothing else is running; this method does not test it. The screen's state is changed before and
// after the background work, never during it by the worker.
void SyncDiagnosticsScreen::startWork(const std::optional<QString>& operation)
{
    // "media-recovery-status" is the retry button of the unreadable media card and not one of the
    // run's operations. It repeats the whole diagnostics, while _activeAction still holds its id
    // so that this button can show itself busy.
    const bool isRun = !operation || *operation == QLatin1String("media-recovery-status");
    _activeAction = operation;
    if (isRun) {
        // A run empties the log; an operation appends to it.
        _running = true;
        _log.clear();
        // The device count drops to 0 until the run has asked the registry again. The other
        // figures keep their last values meanwhile. This has to precede the copy below, so that
        // the run also starts from 0.
        _state.registryDevices = 0;
    }
    refresh();
    // The screen may be closed while the work goes on. This pointer turns null when that happens,
    // and the queued lines check it before they use the screen.
    QPointer<SyncDiagnosticsScreen> self(this);
    const SyncDiagnosticsEnvironment env = _env;
    // The worker fills this copy while the UI thread goes on reading _state, so the two never
    // share the data.
    SyncDiagnosticsState start = _state;
    // Remembers how many times a ruling has replaced the collision list. If it is 4 now and a
    // ruling ends during the work, it is 5 at completion; the two differ, and the screen's newer
    // list is kept over the one in the worker's copy.
    const int collisionsRead = _collisionsRead;
    const QString id = operation.value_or(QString());
    UiTask::run(
        this,
        [env, start, self, id, isRun]() mutable {
            SyncDiagnosticsRun run(env, [self](const QString& line) {
                // The worker may not touch widgets, so each line is posted to the application
                // object, which lives on the UI thread. The screen is looked up only there, where
                // it cannot be destroyed between the test and the call. Queued calls keep their
                // order, so the log reads as it was written.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [self, line] {
                        if (self)
                            self->appendLog(line);
                    },
                    Qt::QueuedConnection);
            });
            if (isRun)
                run.runDiagnostics(start);
            else
                run.run(id, start);
            return start;
        },
        [this, collisionsRead](UiTask::Outcome<SyncDiagnosticsState> outcome) {
            // If the work failed, the previous state stays on screen. The markers below are
            // cleared in both cases, otherwise the buttons would remain locked.
            if (outcome.ok()) {
                SyncDiagnosticsState next = std::move(*outcome.value);
                // A ruling ended meanwhile: its re-read is newer than the list this work began with.
                if (_collisionsRead != collisionsRead)
                    next.collisions = _state.collisions;
                _state = std::move(next);
            }
            // Both markers are cleared before refresh, which derives the busy and enabled look of
            // the buttons from them.
            _activeAction.reset();
            _running = false;
            refresh();
            Q_EMIT workFinished();
        });
}

void SyncDiagnosticsScreen::ruleSamePatient(const QString& chartNumber)
{
    // One ruling at a time. Unlike runDiagnostics and runOperation this does not ask busy(), which
    // is what allows a ruling during a run.
    if (_adminDenied || _ruling)
        return;
    _ruling = chartNumber;
    refresh();
    const SyncDiagnosticsEnvironment env = _env;
    // A ruling changes only the collision list: a run or an operation may be running beside it
    // and owns everything else.
    UiTask::run(
        this,
        [env, chartNumber]() {
            // The run gets a log function that drops its lines; the ruling's single log entry is
            // written at completion. The fresh state beside it serves only to carry the collisions
            // back.
            SyncDiagnosticsRun run(env, [](const QString&) {});
            SyncDiagnosticsState read;
            return run.ruleSamePatient(chartNumber, read) ? std::optional(read.collisions) : std::nullopt;
        },
        [this, chartNumber](UiTask::Outcome<std::optional<QList<PatientIdentityCollision>>> outcome) {
            if (outcome.ok()) {
                // Two layers: the outer value says that the ruling was recorded, the inner one
                // whether the collisions could be read again. Recorded but not re-read leaves the
                // old list and the counter alone, so a run that ends later may still bring its own
                // list.
                if (*outcome.value) {
                    _state.collisions = std::move(**outcome.value);
                    ++_collisionsRead;
                }
                appendLog(QStringLiteral("Identity ") + chartNumber
                          + QStringLiteral(": ruled the same patient. Future writes from that device will be applied; the "
                                           "refused change itself is not re-fetched."));
                ClinicalSnackbar::show(this,
                                       QStringLiteral("Recorded. Changes from that device will be applied to ") + chartNumber
                                           + QStringLiteral(" from now on."),
                                       ClinicalStatusTone::success);
            } else {
                // The failure goes into the log in the form errorText gives, while the message on
                // screen stays general.
                appendLog(QStringLiteral("Identity ") + chartNumber + QStringLiteral(": ruling failed: ")
                          + SyncDiagnosticsRun::errorText(outcome.failure));
                ClinicalSnackbar::show(this, QStringLiteral("That ruling was not saved. The record is unchanged."),
                                       ClinicalStatusTone::danger);
            }
            // Has to be cleared before refresh: rebuildIdentity disables all ruling buttons for as
            // long as a chart number is held here.
            _ruling.reset();
            refresh();
            Q_EMIT workFinished();
        });
}

// Brings the whole page in line with _state and the progress markers. It is called at the start
// and the end of every piece of work and can be repeated at will. It recreates the list cards, so
// pointers to their buttons do not outlive a call.
void SyncDiagnosticsScreen::refresh()
{
    // _runChip is made by buildHeader, the last step of building the widgets, so a null here means
    // the workspace is not ready.
    if (!_runChip)
        return;
    _runChip->setLabel(_running ? QStringLiteral("Diagnostics running") : QStringLiteral("Diagnostics complete"));
    _runChip->setTone(_running ? ClinicalStatusTone::info : ClinicalStatusTone::success);
    _runChip->setIcon(_running ? ClinicalIcon::hourglass : ClinicalIcon::check);
    _authChip->setLabel(_state.authorised ? QStringLiteral("Device authorized") : QStringLiteral("Authorization needed"));
    _authChip->setTone(_state.authorised ? ClinicalStatusTone::success : ClinicalStatusTone::warning);
    _registryChip->setLabel(_state.registryConfigured ? QStringLiteral("Registry available") : QStringLiteral("Registry disabled"));
    _registryChip->setTone(_state.registryConfigured ? ClinicalStatusTone::info : ClinicalStatusTone::neutral);
    _rerun->setBusy(_running);
    _rerun->setEnabled(!busy());

    // Indexed by the position stored in _metricValues when the cards were made.
    const std::int64_t values[] = {_state.localPatients, _state.registryDevices, _state.peers};
    for (const auto& [label, index] : _metricValues)
        label->setText(QString::number(values[index]));
    // A name or clinic code of nothing but spaces counts as missing; otherwise the text is shown
    // as stored, without trimming.
    _identityValues[0]->setText(TextUtils::trim(_state.clinicGroupId).isEmpty() ? QStringLiteral("Not linked") : _state.clinicGroupId);
    _identityValues[1]->setText(TextUtils::trim(_state.deviceName).isEmpty() ? QStringLiteral("Unnamed device") : _state.deviceName);
    _identityValues[2]->setText(SyncDiagnosticsRun::shortDeviceId(_state.deviceId));
    _identityValues[3]->setText(_state.admin ? QStringLiteral("Admin device") : QStringLiteral("Clinic device"));

    for (auto it = _actionButtons.cbegin(); it != _actionButtons.cend(); ++it) {
        // With no operation active the optional is empty and equals no key, so during a plain run
        // no action button shows itself busy.
        it.value()->setBusy(_activeAction == it.key());
        it.value()->setEnabled(!busy() && SyncDiagnosticsRun::isAvailable(_env, it.key()));
    }
    rebuildIdentity();
    rebuildOverwrites();
    rebuildRefused();

    _logChip->setLabel(_running ? QStringLiteral("Collecting results") : QStringLiteral("Ready for review"));
    _logChip->setTone(_running ? ClinicalStatusTone::info : ClinicalStatusTone::neutral);
    _progress->setVisible(_running);
    showLog();
}

// Shows one warning card for each refused chart number, or the verified card when there is none.
// Called from refresh, both when the collisions change and when a ruling starts or ends, since the
// buttons depend on _ruling too.
void SyncDiagnosticsScreen::rebuildIdentity()
{
    // Cleared along with the cards, so the list never points at buttons that are waiting to be
    // deleted.
    _rulingButtons.clear();
    emptyLayout(_identityLayout);
    if (_state.collisions.isEmpty()) {
        _identityLayout->addWidget(verifiedCard(
            QStringLiteral("No refused writes. Every chart number this device has seen refers to one person."),
            QStringLiteral("identity-clear")));
        return;
    }
    for (const auto& collision : _state.collisions) {
        auto* title = ShellWidgets::text(QStringLiteral("Chart number ") + collision.patientNumber, ShellWidgets::Role::label);
        auto* chip = new ClinicalStatusChip(QStringLiteral("Not syncing"), ClinicalStatusTone::warning);
        auto* sentence = ShellWidgets::text(
            QStringLiteral("This device holds \"") + collision.localName + QStringLiteral("\" (added ")
                + identityDay(collision.localCreatedAt) + QStringLiteral("). Another device sent \"") + collision.incomingName
                + QStringLiteral("\" (added ") + identityDay(collision.incomingCreatedAt)
                + QStringLiteral(") under the same number. The incoming record was refused, so neither patient was overwritten."),
            ShellWidgets::Role::body);
        sentence->setWrap(true);
        QList<QWidget*> parts{ShellWidgets::row({title, chip}), sentence};
        for (const QString& text :
             {QStringLiteral("First refused ") + identityDay(collision.detectedAt)
                  + QStringLiteral(". Until this is ruled on, updates to this patient from that device are not applied here."),
              QStringLiteral("A ruling applies to future changes. The change that was already refused is not fetched again -- "
                             "edit the patient on the other device to send it across."),
              QStringLiteral("If these are the same person, record it. If they are two different people, keep them apart and "
                             "contact support before renumbering either chart.")}) {
            auto* muted = ShellWidgets::text(text, ShellWidgets::Role::muted);
            muted->setWrap(true);
            parts << muted;
        }
        // Copied because the click comes long after this loop, when _state.collisions may have
        // been replaced and the reference would be dangling.
        const QString number = collision.patientNumber;
        auto* button = new ClinicalButton(QStringLiteral("These are the same patient"), ClinicalButtonVariant::secondary,
                                          [this, number] { ruleSamePatient(number); });
        button->setBusyLabel(QStringLiteral("Recording"));
        button->setObjectName(QStringLiteral("rule-") + number);
        // The button of the chart being ruled on shows "Recording"; the line below disables the
        // buttons of all the cards until that ruling has ended.
        button->setBusy(_ruling == number);
        button->setEnabled(!_ruling.has_value());
        _rulingButtons << button;
        parts << ShellWidgets::row({button});
        auto* card = new ClinicalCard(ShellWidgets::column(parts, 8));
        card->setTone(ClinicalCardTone::warning);
        card->setObjectName(QStringLiteral("identity-collision"));
        _identityLayout->addWidget(card);
    }
}

namespace {

// A detail of a record as staff know it.
QString detailLabel(const QString& field)
{
    static const QHash<QString, QString> labels = {
        {"patient_name", "name"},          {"mobile_number", "mobile number"},   {"contact_number", "contact number"},
        {"secondary_mobile", "second mobile number"}, {"email_address", "email address"}, {"date_of_birth", "date of birth"},
        {"no_known_drug_allergies", "no known drug allergies"}, {"profile_photo_path", "photo"},
        {"profile_photo_content_hash", QString()}, {"national_id", "national ID"}, {"abha_number", "ABHA number"},
        {"abha_address", "ABHA address"}, {"patient_notes", "notes"}, {"created_at", "registration date"},
        {"created_by_device", QString()},  {"patient_id", "patient"},
        {"appointment_date", "date"},      {"appointment_time", "time"},          {"note_subjective", "visit note"},
        {"note_objective", QString()},     {"note_assessment", QString()},        {"note_plan", QString()},
        {"note_author_device", QString()}, {"note_signed_at", QString()},         {"note_signed_by", QString()},
        {"note_content_hash", QString()},  {"token_number", "token"},             {"called_at", QString()},
        {"skipped_at", QString()},         {"recurrence_rule", "repeat"},         {"recurrence_group", QString()},
        {"patient_mobile", QString()},     {"retention_hold", QString()},         {"note_addenda", "note addenda"},
    };
    const auto it = labels.constFind(field);
    if (it != labels.constEnd())
        return it.value();
    // A field without an entry is still named, by its own words: "blood_group" becomes "blood
    // group".
    QString text = field;
    return text.replace(u'_', u' ');
}

// "the mobile number", "the date of birth and age": the labelled details of a group.
QString detailsText(const QStringList& fields)
{
    QStringList words;
    for (const QString& f : fields)
        if (const QString label = detailLabel(f); !label.isEmpty() && !words.contains(label))
            words << label;
    // If all the fields of the group are unlabelled, the sentence still needs an object, hence the
    // general wording.
    if (words.isEmpty())
        return QStringLiteral("a detail");
    // The last word is taken off first, so that the others can be joined with commas and the last
    // with "and". For "name", "photo" and "token", the list left to join is "name, photo".
    const QString last = words.takeLast();
    return QStringLiteral("the ") + (words.isEmpty() ? last : words.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last);
}

// The values of a group as staff read them ("919876543210", or "date of birth 1990-01-01, age 34").
QString valuesText(const QStringList& fields, const JsonObject& values)
{
    // Collected first because the number of labelled fields decides the form of the text below.
    QStringList labelled;
    for (const QString& f : fields)
        if (!detailLabel(f).isEmpty())
            labelled << f;
    QStringList parts;
    for (const QString& f : labelled) {
        const QString value = values.value(f).toString();
        const QString shown = value.isEmpty() ? QStringLiteral("(empty)") : QStringLiteral("\"") + value + u'"';
        // A single detail has already been named by detailsText, so its value stands alone, as in
        // "919876543210" in quotes. With two or more, each value needs its label: date of birth
        // "1990-01-01", age "34".
        parts << (labelled.size() == 1 ? shown : detailLabel(f) + u' ' + shown);
    }
    return parts.join(QStringLiteral(", "));
}

// Takes microseconds since 1970 in UTC and shows local time to the minute. 1700000000000000 / 1000
// is 1700000000000 milliseconds, which is 14/11/2023 22:13 on a device set to UTC. Two edits
// within the same minute therefore look alike.
QString editTime(std::int64_t micros)
{
    return QDateTime::fromMSecsSinceEpoch(micros / 1000).toLocalTime().toString(QStringLiteral("dd/MM/yyyy HH:mm"));
}

}  // namespace

// Shows one card for each overwritten change. These cards have no button: the sentence gives both
// values and tells staff to enter the earlier one again if it was right.
void SyncDiagnosticsScreen::rebuildOverwrites()
{
    emptyLayout(_overwriteLayout);
    if (_state.overwrites.isEmpty()) {
        _overwriteLayout->addWidget(verifiedCard(
            QStringLiteral("No change was overwritten. Every change made apart on two devices was kept."),
            QStringLiteral("overwrites-clear")));
        return;
    }
    for (const SyncFieldOverwrite& o : _state.overwrites) {
        QString title = (o.visit ? QStringLiteral("Visit of chart number ") : QStringLiteral("Chart number ")) + o.chartNumber;
        // The date is added for visits that carry one, giving "Visit of chart number 12 on
        // 2026-12-16"; without it the title ends at the chart number.
        if (o.visit && !o.visitDate.isEmpty())
            title += QStringLiteral(" on ") + o.visitDate;
        auto* heading = ShellWidgets::text(title, ShellWidgets::Role::label);
        auto* chip = new ClinicalStatusChip(QStringLiteral("Overwritten"), ClinicalStatusTone::info);
        auto* sentence = ShellWidgets::text(
            QStringLiteral("Two devices changed ") + detailsText(o.fields) + QStringLiteral(" while apart. The newer change (")
                + editTime(o.keptMicros) + QStringLiteral(") was kept: ") + valuesText(o.fields, o.keptValues)
                + QStringLiteral(". The earlier change (") + editTime(o.overwrittenMicros)
                + QStringLiteral(") was replaced: ") + valuesText(o.fields, o.overwrittenValues)
                + QStringLiteral(". If the earlier value is right, edit the record to enter it again."),
            ShellWidgets::Role::body);
        sentence->setWrap(true);
        auto* card = new ClinicalCard(ShellWidgets::column({ShellWidgets::row({heading, chip}), sentence}, 8));
        card->setTone(ClinicalCardTone::neutral);
        card->setObjectName(QStringLiteral("field-overwrite"));
        _overwriteLayout->addWidget(card);
    }
}

// Builds one card of the refused section and also records it: the label goes into _parkedLabels
// and the button into _cardButtons. It should therefore be called only while rebuildRefused fills
// the section, after both have been cleared. An empty title or button text leaves that part out.
QWidget* SyncDiagnosticsScreen::parkedCard(const QString& tone, const QString& label, const QString& title,
                                           const QString& text, const QString& button, const QString& operation,
                                           ClinicalIcon icon)
{
    _parkedLabels << label;
    QList<QWidget*> parts;
    auto* chip = new ClinicalStatusChip(label, tone == QLatin1String("warning") ? ClinicalStatusTone::warning
                                               : tone == QLatin1String("info")  ? ClinicalStatusTone::info
                                                                                : ClinicalStatusTone::neutral);
    parts << chip;
    if (!title.isEmpty())
        parts << ShellWidgets::text(title, ShellWidgets::Role::label);
    auto* body = ShellWidgets::text(text, ShellWidgets::Role::body);
    body->setWrap(true);
    body->setObjectName(QStringLiteral("parked-text"));
    parts << body;
    if (!button.isEmpty()) {
        auto* b = new ClinicalButton(button, ClinicalButtonVariant::secondary, [this, operation] { runOperation(operation); });
        if (icon != ClinicalIcon::none)
            b->setIcon(icon);
        b->setObjectName(QStringLiteral("card-") + operation);
        // Set at creation because the card is made anew at each refresh, so it must pick up the
        // state of a running operation by itself.
        b->setBusy(_activeAction == operation);
        b->setEnabled(!busy() && SyncDiagnosticsRun::isAvailable(_env, operation));
        _cardButtons.insert(operation, b);
        parts << ShellWidgets::row({b});
    }
    auto* card = new ClinicalCard(ShellWidgets::column(parts, 8));
    card->setTone(cardTone(tone));
    card->setObjectName(QStringLiteral("parked-card"));
    return card;
}

// Rebuilds the refused section in a fixed order: media files, erasure cleanup, outbound records,
// refused uploads, inbound refusals. Each group adds at most one card, so an operation id appears
// on one parked card at most.
void SyncDiagnosticsScreen::rebuildRefused()
{
    // Emptied before any card is made, because parkedCard adds to both as it goes.
    _parkedLabels.clear();
    _cardButtons.clear();
    emptyLayout(_refusedLayout);
    const SyncDiagnosticsState& s = _state;
    const auto n = [](std::int64_t v) { return QString::number(v); };
    // The verified card claims that everything was accepted and is eligible for backup, so a zero
    // is not enough: outbound and erasure status must also have been read. A status that could not
    // be read leads to a "Status unavailable" card instead.
    const bool allClear = s.inboundCount == 0 && s.inboundRows.isEmpty() && s.outbound.loaded() && s.outbound.count() == 0
                          && s.outbound.rows().isEmpty() && s.parked == 0 && s.media.isClean() && s.erasure.loaded
                          && s.erasure.pending == 0 && s.erasure.blocked == 0;
    if (allClear)
        _refusedLayout->addWidget(verifiedCard(QStringLiteral("Nothing refused, nothing parked. Every record this device has "
                                                              "been sent was accepted, and every record it holds is eligible "
                                                              "for backup."),
                                               QStringLiteral("all-clear")));
    if (!s.media.loaded() || s.media.pending() > 0 || s.media.failed() > 0) {
        // Files that gave up take precedence over queued ones. With 3 pending and 2 failed, the
        // chip says "2 gave up" and the text ends with "3 more are still queued."; the "queued"
        // card appears only when none has failed.
        if (!s.media.loaded())
            _refusedLayout->addWidget(parkedCard(
                QStringLiteral("warning"), QStringLiteral("Status unavailable"), QString(),
                QStringLiteral("Media recovery status could not be read. The original location cannot be inferred while the "
                               "aggregate queue is unavailable; do not treat media recovery as complete until diagnostics can "
                               "read it."),
                QStringLiteral("Retry status check"), QStringLiteral("media-recovery-status"), ClinicalIcon::refresh));
        else if (s.media.failed() < 1)
            _refusedLayout->addWidget(parkedCard(
                QStringLiteral("info"), n(s.media.pending()) + QStringLiteral(" queued"), QString(),
                n(s.media.pending())
                    + QStringLiteral(" clinical file(s) are pending media recovery. The original location cannot be inferred "
                                     "from aggregate counts. Retry the queue or inspect Sync diagnostics."),
                QStringLiteral("Retry these files"), QStringLiteral("media-recovery"), ClinicalIcon::replay));
        else
            _refusedLayout->addWidget(parkedCard(
                QStringLiteral("warning"), n(s.media.failed()) + QStringLiteral(" gave up"), QString(),
                n(s.media.failed())
                    + QStringLiteral(" clinical file(s) stopped retrying after 8 attempts and will not retry on their own. The "
                                     "original location cannot be inferred from aggregate counts.")
                    + (s.media.pending() >= 1 ? QStringLiteral(" ") + n(s.media.pending()) + QStringLiteral(" more are still queued.")
                                              : QString()),
                QStringLiteral("Retry these files"), QStringLiteral("media-recovery"), ClinicalIcon::replay));
    }
    if (!s.erasure.loaded || s.erasure.pending > 0 || s.erasure.blocked > 0) {
        // The same three cases as for media, but without a button: the texts point to a new run,
        // to automatic cleanup or to support, and there is no operation here that could retry the
        // files.
        if (!s.erasure.loaded) {
            _refusedLayout->addWidget(parkedCard(QStringLiteral("warning"), QStringLiteral("Status unavailable"), QString(),
                                                 QStringLiteral("Patient-erasure file cleanup status could not be read. Re-run "
                                                                "diagnostics or contact support before treating cleanup as complete."),
                                                 QString(), QString()));
        } else if (s.erasure.blocked < 1) {
            _refusedLayout->addWidget(parkedCard(QStringLiteral("info"), n(s.erasure.pending) + QStringLiteral(" scheduled"),
                                                 QString(),
                                                 n(s.erasure.pending)
                                                     + QStringLiteral(" local clinical file(s) are scheduled for automatic cleanup."),
                                                 QString(), QString()));
        } else {
            QString text = n(s.erasure.blocked)
                           + QStringLiteral(" local clinical file(s) may remain after their database records were erased. "
                                            "Automatic cleanup stopped before file access. Contact support; do not clear this record.");
            // One bullet per reason with its own count, under the total in the first sentence.
            for (const auto& [reason, count] : s.erasure.reasons)
                text += QStringLiteral("\n\u2022 ") + SyncDiagnosticsRun::erasureMediaReasonLabel(reason) + QStringLiteral(": ") + n(count);
            _refusedLayout->addWidget(parkedCard(QStringLiteral("warning"), n(s.erasure.blocked) + QStringLiteral(" need support"),
                                                 QString(), text, QString(), QString()));
        }
    }
    if (!s.outbound.loaded()) {
        _refusedLayout->addWidget(parkedCard(QStringLiteral("warning"), QStringLiteral("Status unavailable"), QString(),
                                             QStringLiteral("Outbound record status could not be read. Re-run diagnostics or "
                                                            "contact support before treating the clinic as fully backed up."),
                                             QString(), QString()));
    } else if (s.outbound.hasOutstandingWork()) {
        // The counted total and the rows read can differ, and the larger number is shown so that
        // the card does not understate: a count of 2 with 3 rows gives 3.
        const std::int64_t count = std::max<std::int64_t>(s.outbound.count(), s.outbound.rows().size());
        const QString noun = count == 1 ? QStringLiteral("record") : QStringLiteral("records");
        const QString verb = count == 1 ? QStringLiteral("remains") : QStringLiteral("remain");
        QString advice;
        // The most cautious advice comes first. Editing and saving again is suggested only if the
        // records are linked to patients and as many rows as counted could be read. With a count
        // of 5 and 3 rows, two records are unexplained, so the card sends staff to support.
        if (s.outbound.hasUnlinkedMarkers())
            advice = QStringLiteral("Some parked records could not be linked to a patient safely. Contact support; do not clear "
                                    "this audit record.");
        else if (s.outbound.rows().size() < s.outbound.count())
            advice = QStringLiteral("Some parked records could not be inspected safely. Contact support; do not clear this audit "
                                    "record.");
        else
            advice = QStringLiteral("Please edit and re-save the patient ") + noun + QStringLiteral(", then run sync. If the ")
                     + noun + u' ' + verb + QStringLiteral(" parked, contact support.");
        _refusedLayout->addWidget(parkedCard(
            QStringLiteral("warning"), n(count) + u' ' + noun + QStringLiteral(" parked"),
            QStringLiteral("Outbound ") + noun + QStringLiteral(" parked \u2014 not sent to Drive"),
            QStringLiteral("The ") + noun + u' ' + verb + QStringLiteral(" on this device and ")
                + (count == 1 ? QStringLiteral("was") : QStringLiteral("were")) + QStringLiteral(" not sent to Drive. ") + advice,
            QString(), QString()));
    }
    // These uploads are no longer retried, so the card offers the requeue operation, which has no
    // card among the diagnostic actions.
    if (s.parked > 0)
        _refusedLayout->addWidget(parkedCard(
            QStringLiteral("warning"), n(s.parked) + QStringLiteral(" not uploading"), QString(),
            n(s.parked) + QStringLiteral(" record(s) were refused by the Drive uploader and are no longer being retried. Requeue "
                                         "them to try again with the current app version."),
            QStringLiteral("Requeue for upload"), QStringLiteral("requeue-failed"), ClinicalIcon::replay));
    if (s.hasInboundQuarantine()) {
        QString text = QStringLiteral("This device refused ") + n(s.effectiveInboundQuarantineCount())
                       + QStringLiteral(" incoming record(s). Recent refusals:");
        // Lists at most eight refusals while the sentence above gives the full count: with 20
        // refused and 12 rows read, the text says 20 and shows the first 8. With no rows, the
        // sentence stands without bullets.
        for (qsizetype i = 0; i < std::min<qsizetype>(8, s.inboundRows.size()); ++i) {
            const JsonObject& row = s.inboundRows[i];
            // A null value is replaced by the fallback, so a row with gaps still makes a line. The
            // lambda refers to the current row and is used only within this pass of the loop.
            const auto field = [&row](const QString& key, const QString& fallback) {
                const JsonValue& v = row.value(key);
                return v.isNull() ? fallback : ValueText::of(v);
            };
            // With no error code and no attempt count, a row reads "unknown", then the transport,
            // then "attempts 1" and the time. A missing transport or time leaves its place between
            // the dashes empty.
            text += QStringLiteral("\n\u2022 ") + field(QStringLiteral("error_code"), QStringLiteral("unknown"))
                    + QStringLiteral(" \u2014 ") + field(QStringLiteral("transport"), QString()) + QStringLiteral(" \u2014 attempts ")
                    + field(QStringLiteral("attempt_count"), QStringLiteral("1")) + QStringLiteral(" \u2014 ")
                    + field(QStringLiteral("last_attempt_at"), QString());
        }
        // Uses the same effective count as the text, so chip and sentence agree. The button runs
        // "clear-quarantine", which is offered here and not among the diagnostic actions.
        _refusedLayout->addWidget(parkedCard(QStringLiteral("warning"), n(s.effectiveInboundQuarantineCount()) + QStringLiteral(" refused"),
                                             QString(), text, QStringLiteral("Clear refusal records"),
                                             QStringLiteral("clear-quarantine")));
    }
}
