/*
 * Shows which patients are due for recall and lets the user switch each rule on or off.
 * startLoad() reads rules, due list and cohort counts in one worker run under one captured
 * binding, stores them together, and calls rebuild() to draw the page from them. toggle() writes
 * the whole rule list back with the binding and raw value of that read, then loads again so that
 * the due list matches the new rules. _loading and _saving keep a second load or a second save
 * from starting, and clearLoaded() drops everything read at once, so old rules are never shown
 * beside newer data.
 */
#include "screens/messaging/recall_rules_screen.h"

#include "runtime/state_error.h"
#include "runtime/ui_task.h"
#include "screens/messaging/recall_message_setup_screen.h"
#include "screens/shell_widgets.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/outreach/dental_recall_reasons.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// A binding can be used when it has a database and its isCurrent check, if it carries one, still
// agrees. A binding without that check counts as current.
bool current(const LocalWriteBinding& b) { return b.database && (!b.isCurrent || b.isCurrent()); }

}  // namespace

RecallRulesScreen::RecallRulesScreen(MessagingScreensEnvironment env, QWidget* parent)
    : QWidget(parent), _env(std::move(env))
{
    setObjectName(QStringLiteral("recall-rules-screen"));
    auto* body = new QWidget;
    _body = new QVBoxLayout(body);
    _body->setContentsMargins(0, 0, 0, 0);
    auto* page = new ClinicalScaffold(body);
    auto* header = new ClinicalPageHeader(QStringLiteral("Who is due"));
    header->setEyebrow(QStringLiteral("Recall"));
    header->setSubtitle(QStringLiteral("Worked out from this clinic's own records. Nothing is sent from this screen \u2014 the "
                                       "list is here to be read first."));
    header->setShowBackControl(true);
    auto* setup = new ClinicalButton(QStringLiteral("Recall message setup"), ClinicalButtonVariant::secondary, [this] {
        // Outside a navigator there is nowhere to push the setup screen, and the press does
        // nothing.
        if (ClinicalNavigator* nav = ClinicalNavigator::of(this))
            nav->push(new RecallMessageSetupScreen(_env));
    });
    setup->setObjectName(QStringLiteral("recall-message-setup-link"));
    header->setActions({setup});
    page->setHeader(header);
    page->setMaxContentWidth(kMaxWidth);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(page);
    rebuild();
    load();
}

// Builds the one-line summary from the limits a rule has set. A rule with no tag, 180 days unseen
// and a cadence of 90 reads "Every patient · not seen for 180 days · at most once every 90 days".
QString RecallRulesScreen::describe(const RecallRule& rule)
{
    QStringList parts;
    parts << (RecallConditionSource::normaliseTag(rule.tag).isEmpty() ? QStringLiteral("Every patient") : rule.tag);
    // One age limit is enough to show the range, with 0 or 120 filling the open end: a minimum of
    // 30 alone reads "aged 30 to 120", a maximum of 12 alone "aged 0 to 12".
    if (rule.minAge || rule.maxAge)
        parts << QStringLiteral("aged %1 to %2").arg(rule.minAge.value_or(0)).arg(rule.maxAge.value_or(120));
    if (rule.notSeenForDays)
        parts << QStringLiteral("not seen for %1 days").arg(*rule.notSeenForDays);
    parts << QStringLiteral("at most once every %1 days").arg(rule.cadenceDays);
    if (rule.maximumNoShows)
        parts << QStringLiteral("skipped after %1 missed appointments in a row").arg(*rule.maximumNoShows);
    return parts.join(QStringLiteral(" \u00b7 "));
}

QString RecallRulesScreen::cohortLine(int count)
{
    if (count == 0)
        return QStringLiteral("Nobody on the problem lists carries this tag yet.");
    if (count == 1)
        return QStringLiteral("1 patient carries this tag.");
    return QStringLiteral("%1 patients carry this tag.").arg(count);
}

// Resets all that a load fills in, as one step. With _rules empty, rebuild() shows the error page
// if failed is true and the loading view if not, and toggle() has nothing to work on.
void RecallRulesScreen::clearLoaded(bool failed)
{
    _rules.reset();
    _binding.reset();
    _raw.reset();
    // An unread due list is marked unreadable and not left as an empty exact one, which would
    // claim that nobody is due.
    _due = RecallDueReadResult::unreadable();
    _cohort.clear();
    _cohortExact = false;
    _failed = failed;
}

bool RecallRulesScreen::load()
{
    // Loads are single-flight. The return value tells the caller whether this call started one.
    if (_loading)
        return false;
    startLoad([this](bool) { Q_EMIT settled(); });
    return true;
}

// Callers must have checked _loading first. The callback runs once the page has been rebuilt,
// after success and failure alike, and its argument is true only when the due list was read
// exactly.
void RecallRulesScreen::startLoad(std::function<void(bool exact)> after)
{
    _loading = true;
    clearLoaded(false);
    rebuild();
    LocalDbService* db = _env.db;
    UiTask::run(
        this,
        [db]() -> Loaded {
            if (!db)
                throw StateError(QStringLiteral("recall_database_unavailable"));
            RecallService& recall = db->records().recall();
            // Captured before the first read, so that the check at the end covers all of them.
            const std::optional<LocalWriteBinding> binding = recall.captureBinding();
            if (!binding || !binding->database)
                throw StateError(QStringLiteral("recall_database_unavailable"));
            Loaded loaded{*binding, recall.readRules(*binding->database), {}, {}};
            loaded.due = recall.dueListResult(*binding);
            loaded.conditions = recall.readConditions(*binding->database);
            // If the clinic's database was switched during the reads, the parts may not belong
            // together, so the whole result is thrown away and the page shows the error state.
            if (!current(*binding))
                throw StateError(QStringLiteral("recall_database_rebound"));
            return loaded;
        },
        [this, after](UiTask::Outcome<Loaded> outcome) {
            bool exact = false;
            if (outcome.ok()) {
                Loaded& l = *outcome.value;
                _rules = l.rules.rules;
                _binding = l.binding;
                // Kept untouched beside the parsed rules, because toggle() hands it back to
                // saveRules().
                _raw = l.rules.raw;
                _due = l.due;
                // Counts from an incomplete read are dropped, and ruleCard() then says that the
                // count is unavailable. This does not affect the due list, which has its own
                // completeness.
                _cohortExact = l.conditions.completeness == RecallDueReadCompleteness::exact;
                _cohort = _cohortExact ? l.conditions.cohortSizes : QHash<QString, int>();
                _failed = false;
                exact = _due.isExact();
            } else {
                clearLoaded(true);
            }
            // Cleared before rebuild(), since retryState() disables its button while _loading is
            // true and the page would otherwise be left with a dead Retry.
            _loading = false;
            rebuild();
            after(exact);
        });
}

void RecallRulesScreen::toggle(const QString& ruleId)
{
    if (!_rules || _saving)
        return;
    // The rules on the page came from this binding. If it is no longer current they must not be
    // written, so the page is emptied and the user has to reload.
    if (!_binding || !current(*_binding)) {
        clearLoaded(true);
        rebuild();
        ClinicalSnackbar::show(this, QStringLiteral("Recall data changed. Reload before saving."), ClinicalStatusTone::danger);
        Q_EMIT settled();
        return;
    }
    // saveRules() takes the full list, so the other rules are carried over unchanged and in the
    // same order.
    QList<RecallRule> next;
    std::optional<RecallRule> chosen;
    for (const RecallRule& rule : *_rules) {
        if (rule.id == ruleId) {
            // Keeps the rule as it was before the flip; the closing message works out from it what
            // the press did.
            chosen = rule;
            next << rule.copyWith(!rule.active);
        } else {
            next << rule;
        }
    }
    // An id that is not in the loaded list changes nothing, and no save starts.
    if (!chosen)
        return;
    // Set before rebuild() so that the switches are drawn disabled while the save runs.
    _saving = true;
    rebuild();
    LocalDbService* db = _env.db;
    // Copies for the worker: a load started during the save clears _binding and _raw.
    const LocalWriteBinding binding = *_binding;
    const std::optional<QString> raw = _raw;
    UiTask::run(
        this, [db, next, binding, raw] { db->records().recall().saveRules(next, binding, raw); },
        [this, chosen](UiTask::Outcome<void> outcome) {
            _saving = false;
            if (!outcome.ok()) {
                // After a failed save the loaded rules and binding are dropped, so the next
                // attempt starts from a fresh read.
                clearLoaded(true);
                rebuild();
                ClinicalSnackbar::show(this, QStringLiteral("Could not save recall rules. Try again."), ClinicalStatusTone::danger);
                Q_EMIT settled();
                return;
            }
            // chosen holds the old state, so active being true here means that the rule has just
            // been switched off.
            const bool wasOn = chosen->active;
            const QString name = chosen->name;
            // Used where the save went through but no exact due list followed. The text says that
            // the rule was saved, so the user does not press the switch again and undo it.
            const auto notRefreshed = [this] {
                ClinicalSnackbar::show(this, QStringLiteral("Recall rule saved, but the due list could not be refreshed. Try again."),
                                       ClinicalStatusTone::danger);
            };
            if (_loading) {
                // A load already running (a Retry pressed during the save) may have read the rules
                // before this save wrote them, and loads are single-flight, so no fresh list follows.
                rebuild();
                notRefreshed();
                Q_EMIT settled();
                return;
            }
            // The due list depends on which rules are active, so it is read again before success
            // is announced. settled() is emitted here once, after the reload and not after the
            // save.
            startLoad([this, wasOn, name, notRefreshed](bool exact) {
                if (exact)
                    ClinicalSnackbar::show(this,
                                           u'"' + name + u'"'
                                               + (wasOn ? QStringLiteral(" is off. Nobody is selected by it now.")
                                                        : QStringLiteral(" is on. Nothing is sent until you send it.")),
                                           ClinicalStatusTone::info);
                else
                    notRefreshed();
                Q_EMIT settled();
            });
        });
}

// kind must be the integer value of a ClinicalStateKind, as it is cast straight back.
QWidget* RecallRulesScreen::retryState(int kind, const QString& title, const QString& message)
{
    auto* view = new ClinicalStateView(static_cast<ClinicalStateKind>(kind), title);
    view->setMessage(message);
    auto* retry = new ClinicalButton(QStringLiteral("Retry"), ClinicalButtonVariant::secondary, [this] { load(); });
    retry->setIcon(ClinicalIcon::refresh);
    retry->setEnabled(!_loading);
    view->setPrimaryAction(retry);
    return view;
}

void RecallRulesScreen::rebuild()
{
    // These are buttons of the page about to be replaced, so the list is emptied before ruleCard()
    // fills it again.
    _switches.clear();
    if (_content)
        _content->deleteLater();
    QWidget* content = nullptr;
    // Three pages: error after a failed load, loading while no rules are held, otherwise both
    // sections. The sections dereference _rules, so they are built only in the last case.
    if (_failed && !_rules) {
        content = retryState(int(ClinicalStateKind::recoverableError), QStringLiteral("Recall data unavailable"),
                             QStringLiteral("The recall rules could not be read. Try again."));
    } else if (!_rules) {
        content = new ClinicalStateView(ClinicalStateKind::loading, QStringLiteral("Loading recall rules"));
    } else {
        content = ShellWidgets::column({dueSection(), rulesSection()}, 20);
    }
    content->setObjectName(QStringLiteral("recall-rules-body"));
    _content = content;
    _body->addWidget(content);
}

QWidget* RecallRulesScreen::dueSection()
{
    auto* section = new ClinicalSection(QStringLiteral("Due today"));
    section->setObjectName(QStringLiteral("recall-due-section"));
    // Used only to word the empty state: nobody can be due while no rule is on, which calls for a
    // different hint than a list that was searched and came out empty. An empty rule list counts
    // as all off.
    bool allOff = true;
    for (const RecallRule& r : *_rules)
        allOff = allOff && !r.active;
    switch (_due.completeness) {
    case RecallDueReadCompleteness::exact:
        // Only an exact read shows a number or says that nobody is due; the other two cases
        // withhold both.
        if (!_due.items.isEmpty()) {
            section->setDescription(QString::number(_due.items.size())
                                    + QStringLiteral(" patients. Open a patient to write to them; a message never goes out from here."));
            QList<QWidget*> cards;
            for (const RecallDue& d : _due.items)
                cards << dueCard(d);
            auto* scroll = new QScrollArea;
            scroll->setWidgetResizable(true);
            scroll->setFrameShape(QFrame::NoFrame);
            // The fixed height lets a long due list scroll within itself, so the rules below it
            // stay within reach.
            scroll->setFixedHeight(420);
            QWidget* list = ShellWidgets::column(cards, 12);
            // The stretch takes up the spare height, so one or two cards sit at the top instead of
            // spreading over the area.
            if (auto* box = qobject_cast<QBoxLayout*>(list->layout()))
                box->addStretch(1);
            scroll->setWidget(list);
            section->setChild(scroll);
        } else {
            section->setDescription(QStringLiteral("Nobody, by the rules that are switched on."));
            auto* empty = new ClinicalStateView(ClinicalStateKind::empty,
                                                allOff ? QStringLiteral("No rule is switched on") : QStringLiteral("Nobody is due"));
            empty->setMessage(allOff ? QStringLiteral("The rules below start off. Read one, then switch it on.")
                                     : QStringLiteral("Everyone the rules cover has either been seen recently, is already booked, "
                                                      "or asked not to be messaged."));
            section->setChild(empty);
        }
        break;
    case RecallDueReadCompleteness::unreadable:
        section->setDescription(QStringLiteral("Due list unavailable. The patient records could not be read completely."));
        section->setChild(retryState(int(ClinicalStateKind::recoverableError), QStringLiteral("Due list unavailable"),
                                     QStringLiteral("Try again when the patient register is available. No due count is shown.")));
        break;
    // Items that a capped read did find are not shown, because a partial list could be taken for
    // the full one.
    case RecallDueReadCompleteness::capped:
        section->setDescription(QStringLiteral("Due list incomplete. Count withheld until every patient record is readable."));
        section->setChild(retryState(int(ClinicalStateKind::warning), QStringLiteral("Due list incomplete"),
                                     QStringLiteral("The read stopped before the full register was verified. No due count is shown.")));
        break;
    }
    return section;
}

QWidget* RecallRulesScreen::dueCard(const RecallDue& due)
{
    QList<QWidget*> lines;
    lines << ShellWidgets::text(due.candidate.patientName, ShellWidgets::Role::label);
    // The patient is due in both cases; repeated missed appointments only change the chip to a
    // warning that suggests a call.
    lines << (due.reason == RecallReason::repeatedNoShow
                  ? new ClinicalStatusChip(QStringLiteral("Due, and has missed appointments repeatedly \u2014 consider calling"),
                                           ClinicalStatusTone::warning)
                  : new ClinicalStatusChip(QStringLiteral("Due for follow-up"), ClinicalStatusTone::recall));
    lines << ShellWidgets::text(due.rule.name + QStringLiteral(" \u00b7 ") + due.candidate.patientNumber, ShellWidgets::Role::muted);
    // A reason id without a label adds no line, here and in ruleCard().
    if (const QString label = DentalRecallReasons::labelOf(due.rule.reasonId); !label.isEmpty())
        lines << ShellWidgets::text(QStringLiteral("Reason: ") + label, ShellWidgets::Role::small);
    auto* card = new ClinicalCard(ShellWidgets::column(lines, 6));
    card->setObjectName(QStringLiteral("recall-due-") + due.candidate.patientNumber);
    return card;
}

QWidget* RecallRulesScreen::rulesSection()
{
    auto* section = new ClinicalSection(QStringLiteral("Rules"));
    section->setDescription(
        QStringLiteral("Each one says who, how long since their last visit, and how often the same patient may be recalled."));
    QList<QWidget*> cards;
    // Rules that are off are listed too, since this is where they are switched on.
    for (const RecallRule& rule : *_rules)
        cards << ruleCard(rule);
    section->setChild(ShellWidgets::column(cards, 12));
    return section;
}

QWidget* RecallRulesScreen::ruleCard(const RecallRule& rule)
{
    QList<QWidget*> lines;
    lines << ShellWidgets::row({ShellWidgets::text(rule.name, ShellWidgets::Role::label),
                                rule.active ? new ClinicalStatusChip(QStringLiteral("On"), ClinicalStatusTone::success)
                                            : new ClinicalStatusChip(QStringLiteral("Off"), ClinicalStatusTone::neutral)});
    lines << ShellWidgets::text(describe(rule), ShellWidgets::Role::body);
    if (const QString label = DentalRecallReasons::labelOf(rule.reasonId); !label.isEmpty())
        lines << ShellWidgets::text(QStringLiteral("Reason: ") + label, ShellWidgets::Role::small);
    // Counts are looked up by the normalised tag. A rule whose tag normalises to nothing covers
    // every patient and gets no cohort line, in step with describe().
    const QString tag = RecallConditionSource::normaliseTag(rule.tag);
    // In an exact read a tag missing from the counts means that no patient carries it, so 0 is a
    // true answer; otherwise no number is given.
    if (!tag.isEmpty())
        lines << ShellWidgets::text(_cohortExact ? cohortLine(_cohort.value(tag, 0)) : QStringLiteral("Patient cohort count unavailable."),
                                    ShellWidgets::Role::muted);
    // The button outlives this reference, because the next load replaces _rules, so the handler
    // keeps its own copy of the id.
    const QString id = rule.id;
    auto* button = new ClinicalButton(rule.active ? QStringLiteral("Switch off") : QStringLiteral("Switch on"),
                                      ClinicalButtonVariant::secondary, [this, id] { toggle(id); });
    button->setIcon(rule.active ? ClinicalIcon::toggleOn : ClinicalIcon::toggleOff);
    // A save writes the whole list, so every switch is locked while one is running and not just
    // the one pressed.
    button->setEnabled(!_saving);
    // The visible text is the same on many cards; the rule's name tells the buttons apart for a
    // screen reader.
    button->setAccessibleName((rule.active ? QStringLiteral("Switch off ") : QStringLiteral("Switch on ")) + rule.name);
    button->setObjectName(QStringLiteral("recall-rule-switch-") + rule.id);
    _switches << button;
    lines << ShellWidgets::row({button});
    auto* card = new ClinicalCard(ShellWidgets::column(lines, 8));
    card->setObjectName(QStringLiteral("recall-rule-") + rule.id);
    return card;
}
