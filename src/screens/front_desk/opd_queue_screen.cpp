/*
 * Runs the desk's view of today's appointments: who is in consult, who waits with a token and who
 * is booked but has none. Each button goes through act(), which runs one change against the
 * database, reads the day's rows again in the same task and then rebuilds the page from them. The
 * page is therefore drawn from stored rows and not from a guess at what an action did. A busy flag
 * lets one action run at a time, and the rebuild carries keyboard focus across the replaced
 * widgets.
 */
#include "screens/front_desk/opd_queue_screen.h"

#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "runtime/ui_task.h"
#include "screens/front_desk/queue_display_screen.h"
#include "screens/shell_widgets.h"
#include "services/appointments/opd_queue.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/visits/appointment_records.h"
#include "utils/clinic_date_time.h"
#include "utils/value_text.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_progress.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace {

QString idOf(const JsonObject& row) { return ValueText::of(row.value(QStringLiteral("id"))); }
QString nameOf(const JsonObject& row) { return ValueText::of(row.value(QStringLiteral("patient_name"))); }

// Writes the kind of action and the exception's type name, leaving out the exception's own
// message.
void logFailure(const char* what, const std::exception_ptr& failure)
{
    DebugLog::print(u"OpdQueueScreen: ", QString::fromLatin1(what) + QStringLiteral(" failed (")
                                             + HalvyraError::typeNameOf(failure) + u')');
}

// The one read behind both loading and actions, so the two agree on which day is meant. It throws
// when the database is missing or closed, which the callers receive as a failed outcome.
QList<JsonObject> todaysRows(LocalDbService* db, const std::shared_ptr<const Clock>& clock)
{
    if (!db || !db->database())
        throw StateError(QStringLiteral("The clinic database is not open."));
    // A null clock means the system clock. The day is taken in local time, so the list changes
    // over at the clinic's midnight.
    const Clock& c = clock ? *clock : Clock::system();
    return db->records().appointments().getAppointmentsForDate(ClinicDateTime::now(c).toLocal());
}

// Calls the entry in. The patient in consult until now has been seen: they are marked done rather
// than put back at the head of the waiting line, where the next call would bring them in again.
void callInAfterConsult(LocalDbService& db, const std::shared_ptr<const Clock>& clock, const QString& id)
{
    AppointmentRecords& appointments = db.records().appointments();
    // The day is read afresh here instead of using the rows on the screen, which may be older.
    // With token 4 in consult and token 5 called, 4 is marked done and then 5 is called in.
    // Calling the entry that is already in consult skips the first step, so it isn't finished by
    // its own call.
    if (const std::optional<QueueEntry> serving = OpdQueue::nowServing(todaysRows(&db, clock)); serving && serving->id != id)
        appointments.updateAppointmentStatus(serving->id, QStringLiteral("done"));
    appointments.callQueueEntry(id);
}

}  // namespace

OpdQueueScreen::OpdQueueScreen(OpdQueueScreensEnvironment env, QWidget* parent) : QWidget(parent), _env(std::move(env))
{
    setObjectName(QStringLiteral("opd-queue-screen"));
    auto* body = new QWidget;
    _bodyLayout = new QVBoxLayout(body);
    _bodyLayout->setContentsMargins(0, 0, 0, 0);
    _bodyLayout->setSpacing(0);

    auto* page = new ClinicalScaffold(body);
    _header = new ClinicalPageHeader(QStringLiteral("Queue"));
    _header->setEyebrow(QStringLiteral("Today"));
    _header->setShowBackControl(true);
    page->setHeader(_header);
    page->setMaxContentWidth(760);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(page);

    // With no rows yet, this draws the progress indicator; reload() replaces it once the rows
    // arrive.
    rebuild();
    reload();
}

// Lets callers treat "not loaded" as an empty day. The static list keeps the returned reference
// valid in that case; otherwise it refers to `_rows`, whose contents the next successful load or
// action replaces.
const QList<JsonObject>& OpdQueueScreen::rows() const
{
    static const QList<JsonObject> none;
    return _rows ? *_rows : none;
}

// The header line, worked out from the current rows at each rebuild. For token 12 it starts "Now
// seeing token 12" and goes on to the patient's name.
QString OpdQueueScreen::subtitle() const
{
    const std::optional<QueueEntry> serving = OpdQueue::nowServing(rows());
    if (!serving)
        return QStringLiteral("Nobody has been called in yet.");
    return QStringLiteral("Now seeing token ") + QString::number(serving->tokenNumber) + QStringLiteral(" \u2014 ")
           + serving->patientName + u'.';
}

// Gives no title when there is nothing to warn about. A list holding just 7 gives "Token 7 was
// issued twice"; one holding 7 and 9 gives the general wording, without numbers.
std::optional<QString> OpdQueueScreen::duplicateTitle(const QList<std::int64_t>& duplicates)
{
    if (duplicates.isEmpty())
        return std::nullopt;
    if (duplicates.size() == 1)
        return QStringLiteral("Token ") + QString::number(duplicates.first()) + QStringLiteral(" was issued twice");
    return QStringLiteral("Some tokens were issued twice");
}

// Both the words and the colour tone of a standing come from here, so the chip and the card's
// spoken label agree.
OpdQueueScreen::Chip OpdQueueScreen::chipFor(QueueStanding standing)
{
    switch (standing) {
    case QueueStanding::waiting:
        return {QStringLiteral("Waiting"), ClinicalStatusTone::warning};
    case QueueStanding::serving:
        return {QStringLiteral("In consult"), ClinicalStatusTone::info};
    case QueueStanding::skipped:
        return {QStringLiteral("Skipped"), ClinicalStatusTone::neutral};
    // Leaves the switch for the shared "Done" result below.
    case QueueStanding::finished:
        break;
    }
    return {QStringLiteral("Done"), ClinicalStatusTone::success};
}

// Picks the rows that still need a number, in the order they were given. Finished rows are left
// out even when they never had a token.
QList<JsonObject> OpdQueueScreen::bookedNotArrived(const QList<JsonObject>& rows)
{
    QList<JsonObject> list;
    for (const JsonObject& row : rows) {
        bool ok = false;
        // The token is read as text and then parsed, and it has to be above zero to count. "12" or
        // " 12 " means the patient has a number; an empty value, "0" or text that isn't a number
        // leaves the row in this list.
        const qint64 token = TextUtils::trim(ValueText::of(row.value(QStringLiteral("token_number")))).toLongLong(&ok);
        if ((ok && token > 0) || OpdQueue::isFinished(row))
            continue;
        list.append(row);
    }
    return list;
}

// Reads the rows without raising `_busy`, so the buttons keep working meanwhile.
void OpdQueueScreen::reload()
{
    LocalDbService* db = _env.db;
    auto clock = _env.clock;
    UiTask::run(
        this, [db, clock] { return todaysRows(db, clock); },
        [this](UiTask::Outcome<QList<JsonObject>> outcome) {
            if (outcome.ok()) {
                // Rows are replaced on success alone; a failed read is logged and the page stays
                // as it was.
                _rows = std::move(*outcome.value);
                rebuild();
            } else {
                logFailure("load", outcome.failure);
            }
            // Sent after success and failure alike, so a listener waiting for the load is released
            // either way.
            Q_EMIT settled();
        });
}

// The common path for every change to the queue. `action` runs inside the task and should touch
// nothing but the database it is given; `succeeded` runs afterwards, with the screen, and may be
// empty. A call made while another action runs is dropped, not queued.
void OpdQueueScreen::act(std::function<void(LocalDbService&)> action, std::function<void()> succeeded)
{
    if (_busy)
        return;
    // Raised before the rebuild so that the new buttons come without handlers. That stops a second
    // press from calling in two patients.
    _busy = true;
    rebuild();
    LocalDbService* db = _env.db;
    auto clock = _env.clock;
    UiTask::run(
        this,
        [db, clock, action = std::move(action)] {
            if (!db || !db->database())
                throw StateError(QStringLiteral("The clinic database is not open."));
            // If the action throws, the read below is skipped and the whole task counts as failed.
            action(*db);
            return todaysRows(db, clock);
        },
        [this, succeeded = std::move(succeeded)](UiTask::Outcome<QList<JsonObject>> outcome) {
            // Lowered before the rebuild on both paths; otherwise the new buttons would stay
            // disabled after the action had ended.
            _busy = false;
            if (outcome.ok())
                _rows = std::move(*outcome.value);
            else
                logFailure("action", outcome.failure);
            rebuild();
            // Runs after the rebuild, so a message appears over the updated page, and not at all
            // when the action or the read after it failed.
            if (outcome.ok() && succeeded)
                succeeded();
            Q_EMIT settled();
        });
}

// Marks the patient as arrived and gives them a token. A row without an id is ignored, since no
// stored appointment could be matched to it.
void OpdQueueScreen::checkIn(const JsonObject& row)
{
    const QString id = idOf(row);
    if (id.isEmpty())
        return;
    // Two steps, each committed on its own: a check-in whose token step fails leaves the row
    // "arrived" without a token, which keeps it under "Booked but not arrived" for another try.
    act([id](LocalDbService& db) {
        AppointmentRecords& appointments = db.records().appointments();
        appointments.updateAppointmentStatus(id, QStringLiteral("arrived"));
        appointments.issueQueueToken(id);
    });
}

// Calls in the patient whom the queue rules put next, judged from the rows on the page.
void OpdQueueScreen::callNext()
{
    // act() makes the same check, but this one comes first so that a press during an action
    // doesn't bring up "Nobody is waiting."
    if (_busy)
        return;
    const std::optional<QueueEntry> entry = OpdQueue::nextToCall(rows());
    if (!entry) {
        ClinicalSnackbar::show(this, QStringLiteral("Nobody is waiting."), ClinicalStatusTone::info);
        return;
    }
    const QString id = entry->id;
    // The message is put together now, because the rows it comes from are replaced before it is
    // shown.
    const QString said = QStringLiteral("Token ") + QString::number(entry->tokenNumber) + QStringLiteral(" \u2014 ")
                         + entry->patientName + u'.';
    act([id, clock = _env.clock](LocalDbService& db) { callInAfterConsult(db, clock, id); },
        [this, said] { ClinicalSnackbar::show(this, said, ClinicalStatusTone::success); });
}

// Calls in a chosen patient out of turn, and also serves "Call again" for someone who was skipped.
// Whoever is in consult is marked done first, as with callNext(), but no message is shown.
void OpdQueueScreen::callIn(const QueueEntry& entry)
{
    const QString id = entry.id;
    act([id, clock = _env.clock](LocalDbService& db) { callInAfterConsult(db, clock, id); });
}

// Ends the consult without calling anybody in, so the room stays empty until the next call.
void OpdQueueScreen::markDone(const QueueEntry& entry)
{
    const QString id = entry.id;
    act([id](LocalDbService& db) { db.records().appointments().updateAppointmentStatus(id, QStringLiteral("done")); });
}

// Passes over a patient who doesn't answer, whether they were waiting or had just been called in.
// Their card then offers "Call again".
void OpdQueueScreen::markNotHere(const QueueEntry& entry)
{
    const QString id = entry.id;
    act([id](LocalDbService& db) { db.records().appointments().skipQueueEntry(id); });
}

// A function supplied by the environment takes over completely; without one the display is pushed
// on this screen's navigator. If there is no navigator either, nothing happens.
void OpdQueueScreen::showDisplay()
{
    if (_env.showDisplay) {
        _env.showDisplay(this);
        return;
    }
    if (ClinicalNavigator* nav = ClinicalNavigator::of(this))
        nav->push(new QueueDisplayScreen(_env));
}

// Makes a button that obeys the busy flag: while an action runs it is disabled and has no handler.
// The state is fixed when the button is built, so act() has to rebuild the page at both its start
// and its end. `variant` must be the integer value of a ClinicalButtonVariant, as it is cast back
// unchecked.
ClinicalButton* OpdQueueScreen::actionButton(const QString& label, int variant, std::function<void()> onPressed)
{
    auto* button = new ClinicalButton(label, ClinicalButtonVariant(variant), _busy ? nullptr : std::move(onPressed));
    button->setEnabled(!_busy);
    return button;
}

// Builds the card of one patient with a token. The standing decides both the chip and which
// buttons are offered.
QWidget* OpdQueueScreen::entryCard(const QueueEntry& entry)
{
    auto* token = ShellWidgets::text(QStringLiteral("Token ") + QString::number(entry.tokenNumber), ShellWidgets::Role::title);
    // One line each (a long name ends in an ellipsis): a card keeps its height in a long queue.
    auto* name = ShellWidgets::text(entry.patientName, ShellWidgets::Role::body);
    name->setMaxLines(1);
    name->setOverflow(ClinicalTextLabel::Overflow::ellipsis);
    const Chip chip = chipFor(entry.standing);
    auto* status = new ClinicalStatusChip(chip.text, chip.tone);
    status->setObjectName(QStringLiteral("queue-chip"));

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(4);
    lines->addWidget(token);
    lines->addWidget(name);
    top->addLayout(lines, 1);
    top->addWidget(status, 0, Qt::AlignTop);
    column->addLayout(top);

    QList<QWidget*> actions;
    // The handlers keep this copy because `entry` refers to a list local to rebuild(), which is
    // gone by the time a button is pressed.
    const QueueEntry e = entry;
    switch (entry.standing) {
    case QueueStanding::waiting:
        actions.append(actionButton(QStringLiteral("Call in"), int(ClinicalButtonVariant::secondary), [this, e] { callIn(e); }));
        actions.append(actionButton(QStringLiteral("Not here"), int(ClinicalButtonVariant::quiet), [this, e] { markNotHere(e); }));
        break;
    case QueueStanding::serving:
        // The consult ends here, or when the desk calls the next patient in.
        actions.append(actionButton(QStringLiteral("Done"), int(ClinicalButtonVariant::secondary), [this, e] { markDone(e); }));
        actions.append(actionButton(QStringLiteral("Not here"), int(ClinicalButtonVariant::quiet), [this, e] { markNotHere(e); }));
        break;
    case QueueStanding::skipped:
        actions.append(actionButton(QStringLiteral("Call again"), int(ClinicalButtonVariant::secondary), [this, e] { callIn(e); }));
        break;
    // A finished patient has no buttons, and the empty row is left out below.
    case QueueStanding::finished:
        break;
    }
    if (!actions.isEmpty())
        column->addWidget(ShellWidgets::row(actions));
    auto* card = new ClinicalCard(content);
    // As tall as its lines and buttons however long the queue: the page scrolls instead.
    card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The id makes the name different for each appointment, which the token couldn't do when two
    // devices issued the same one.
    card->setObjectName(QStringLiteral("queue-entry-") + entry.id);
    card->setSemanticLabel(QStringLiteral("Token ") + QString::number(entry.tokenNumber) + QStringLiteral(", ")
                           + entry.patientName + QStringLiteral(", ") + chip.text);
    return card;
}

// Builds the card of a booked patient who has no token. It shows the name and a single button that
// leads to checkIn().
QWidget* OpdQueueScreen::arrivalCard(const JsonObject& row)
{
    auto* content = new QWidget;
    auto* line = new QHBoxLayout(content);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    auto* name = ShellWidgets::text(nameOf(row), ShellWidgets::Role::body);
    name->setMaxLines(1);
    name->setOverflow(ClinicalTextLabel::Overflow::ellipsis);
    line->addWidget(name, 1);
    line->addWidget(actionButton(QStringLiteral("Arrived \u2014 give a number"), int(ClinicalButtonVariant::secondary),
                                 [this, row] { checkIn(row); }),
                    0, Qt::AlignVCenter);
    auto* card = new ClinicalCard(content);
    card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    card->setObjectName(QStringLiteral("arrival-") + idOf(row));
    return card;
}

// Draws the whole page again from `_rows` and `_busy`, so a change to either shows only after a
// call to this. Without rows the page is a progress indicator; with them it has the warning, the
// two main buttons, the queue and the patients still expected.
void OpdQueueScreen::rebuild()
{
    _header->setSubtitle(subtitle());
    // Focus has to be looked up before the old content is hidden, since hiding a widget takes the
    // focus away from it.
    QWidget* focused = QApplication::focusWidget();
    const bool hadFocus = _content && focused && _content->isAncestorOf(focused);
    if (_content) {
        // Off the page at once (its buttons may be running this very call): gone from every
        // search of the page, deleted when the event loop comes back.
        _content->hide();
        _content->setParent(nullptr);
        _content->deleteLater();
    }
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(20);
    ClinicalButton* callNextButton = nullptr;
    ClinicalButton* displayButton = nullptr;
    if (!_rows) {
        layout->addStretch(1);
        layout->addWidget(new ClinicalProgress(QStringLiteral("Loading the queue")), 0, Qt::AlignCenter);
        layout->addStretch(1);
    } else {
        // Shown above everything else when a token appears more than once today.
        if (const auto title = duplicateTitle(OpdQueue::duplicateTokens(*_rows))) {
            auto* warning = new ClinicalStateView(ClinicalStateKind::warning, *title);
            warning->setBoundedHeight(false);
            warning->setObjectName(QStringLiteral("duplicate-token-warning"));
            warning->setMessage(QStringLiteral("Two devices handed out the same number while they were apart. Both patients "
                                               "are holding a printed slip, so nothing has been renumbered \u2014 call them by name."));
            layout->addWidget(warning);
        }
        callNextButton = actionButton(QStringLiteral("Call the next patient"), int(ClinicalButtonVariant::primary), [this] { callNext(); });
        callNextButton->setObjectName(QStringLiteral("call-next"));
        // Built directly and not through actionButton(), so it stays enabled while an action runs.
        // The focus step at the end relies on that.
        auto* display = new ClinicalButton(QStringLiteral("Show the waiting-room display"), ClinicalButtonVariant::secondary,
                                           [this] { showDisplay(); });
        display->setObjectName(QStringLiteral("show-display"));
        displayButton = display;
        layout->addWidget(ShellWidgets::row({callNextButton, display}, 12));

        // The order comes from the queue rules, and the cards are laid out exactly as they are
        // listed.
        const QList<QueueEntry> order = OpdQueue::order(*_rows);
        QWidget* queue = nullptr;
        if (order.isEmpty()) {
            auto* empty = new ClinicalStateView(ClinicalStateKind::empty, QStringLiteral("Nobody has a token yet"));
            empty->setBoundedHeight(false);
            empty->setMessage(QStringLiteral("Give a patient a number when they arrive at the desk."));
            queue = empty;
        } else {
            QList<QWidget*> cards;
            for (const QueueEntry& entry : order)
                cards.append(entryCard(entry));
            queue = ShellWidgets::column(cards, 12);
        }
        auto* inQueue = new ClinicalSection(QStringLiteral("In the queue"), queue);
        inQueue->setObjectName(QStringLiteral("in-the-queue"));
        inQueue->setDescription(QStringLiteral("Called first, then waiting by token, then anyone who was skipped."));
        layout->addWidget(inQueue);

        const QList<JsonObject> waitingAtHome = bookedNotArrived(*_rows);
        // The section is left out when nobody is expected, unlike the queue, which then shows an
        // empty state.
        if (!waitingAtHome.isEmpty()) {
            QList<QWidget*> cards;
            for (const JsonObject& row : waitingAtHome)
                cards.append(arrivalCard(row));
            auto* booked = new ClinicalSection(QStringLiteral("Booked but not arrived"), ShellWidgets::column(cards, 12));
            booked->setObjectName(QStringLiteral("booked-not-arrived"));
            booked->setDescription(QStringLiteral("Give a number when the patient reaches the desk."));
            layout->addWidget(booked);
        }
        layout->addStretch(1);
    }
    _content = content;
    _bodyLayout->addWidget(content, 1);
    // The rebuilt page keeps the keyboard where the desk works: on the next call, or on the
    // display button while an action runs.
    if (hadFocus || _restoreFocus) {
        // An action started from the keyboard passes here twice. The first rebuild finds `_busy`
        // set, so focus goes to the display button and the flag is raised again. The second finds
        // `_busy` clear and moves focus to "Call the next patient", leaving the flag down.
        _restoreFocus = false;
        if (callNextButton && !_busy)
            callNextButton->setFocus(Qt::OtherFocusReason);
        else if (displayButton) {
            displayButton->setFocus(Qt::OtherFocusReason);
            // Remembers during an action that focus still has to return to the call button.
            // Outside an action it becomes false, so later rebuilds don't pull the focus back.
            _restoreFocus = _busy;
        }
    }
}
