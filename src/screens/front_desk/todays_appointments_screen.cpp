/*
 * Shows one day's appointments as a column of cards and runs the actions offered on them:
 * messages, outcomes, visit notes and a calendar file. load() reads a snapshot through UiTask,
 * stores it in members and calls rebuild(), which drops the old body and builds a new one from
 * _loading, _error and _rows. The actions take the same path: values are copied out of the members
 * first, the work lambda uses those copies, and the completion lambda touches the widgets. Bus
 * events, a finished send and the return from a visit note lead back to load(). The signal
 * settled() marks the end of such a round.
 */
#include "screens/front_desk/todays_appointments_screen.h"

#include "screens/dental/dental_contribution_scope.h"
#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "runtime/ui_task.h"
#include "screens/front_desk/waitlist_screen.h"
#include "screens/messaging/messaging_screen_parts.h"
#include "screens/patient_hub/patient_hub_launchers.h"
#include "services/app_event_bus.h"
#include "services/appointments/appointment_series.h"
#include "services/appointments/appointment_service.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/outreach/message_log_store.h"
#include "services/outreach/message_template_service.h"
#include "services/outreach/whatsapp_launcher.h"
#include "services/visits/appointment_records.h"
#include "widgets/clinical/clinical_action_sheet.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_messaging_workspace.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_pull_to_sync.h"
#include "widgets/clinical/clinical_queue_cards.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"

#include <QFuture>
#include <QLocale>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>

namespace {

using Day = TodaysAppointmentsDay;

const QString kTemplateKey = QStringLiteral("template_next_appt_hi");
const QString kSetupRequired = QStringLiteral("Complete Doctor Setup before sending appointment messages.");
const QString kNotPrepared = QStringLiteral("The message could not be prepared. Refresh this screen and try again.");
const QString kHistoryNotRefreshed = QStringLiteral("WhatsApp opened, but history could not be refreshed. Check before trying again.");
const QString kOutcomeFailed = QStringLiteral("The outcome could not be saved. Try again.");
// The first batch fills the visible part of the page; later batches are larger. A day of 50 rows
// is built as 12, then 24, then 14 cards.
constexpr qsizetype kFirstCards = 12;
constexpr qsizetype kCardBatch = 24;
const QString kCalendarTitle = QStringLiteral("Save the day as a calendar file");

// The ways a send can end without an exception. A thrown error travels separately, as a failed
// UiTask outcome.
enum class SendEnd { opened, setupRequired, refused };
// The outcome field carries a launcher result for opened and refused only. With setupRequired
// nothing was launched, so it keeps its default and is not read.
struct SendResult {
    SendEnd end = SendEnd::refused;
    WhatsAppLaunchOutcome outcome = WhatsAppLaunchOutcome::openFailed;
};

QString outcomeLabel(const QString& value)
{
    return Day::statusWord(value);
}

}  // namespace

TodaysAppointmentsScreen::TodaysAppointmentsScreen(TodaysAppointmentsEnvironment env,
                                                   std::shared_ptr<const DentalCoreModuleContribution> dentalCore,
                                                   QWidget* parent)
    : QWidget(parent), _env(std::move(env)), _openedDentalCore(std::move(dentalCore))
{
    setObjectName(QStringLiteral("todays-appointments"));
    // On a change the contribution is watched again, this time without a callback, and stored
    // before dentalCoreChanged is emitted, so that listeners already find the new value in
    // _dentalCore.
    _dentalCore = DentalCoreContributionScope::watch(this, _openedDentalCore, [this] {
        _dentalCore = DentalCoreContributionScope::watch(this, _openedDentalCore);
        Q_EMIT dentalCoreChanged();
    });
    // The day is fixed here in local time. Every later load reads this same day, even when the
    // screen stays open past midnight.
    _day = ClinicDateTime::now(clock()).toLocal();

    auto* body = new QWidget;
    _bodyLayout = new QVBoxLayout(body);
    _bodyLayout->setContentsMargins(0, 0, 0, 0);
    _bodyLayout->setSpacing(16);

    auto* page = new ClinicalScaffold(body);
    _header = new ClinicalPageHeader(QStringLiteral("Today\u2019s appointments"));
    _header->setEyebrow(QStringLiteral("Appointments"));
    _header->setSubtitle(QStringLiteral("Review today\u2019s visits and next appointments."));
    _chip = new ClinicalStatusChip(QString());
    _chip->setObjectName(QStringLiteral("todays-appointments-chip"));
    _header->setStatus(_chip);
    auto* calendar = new ClinicalButton(kCalendarTitle, ClinicalButtonVariant::secondary, [this] { saveCalendar(); });
    calendar->setObjectName(QStringLiteral("todays-appointments-calendar"));
    calendar->setIcon(ClinicalIcon::calendarMonth);
    _header->setActions({calendar});
    _header->setShowBackControl(true);
    page->setHeader(_header);
    page->setMaxContentWidth(1180);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The returned future is already finished: the pull gesture does not wait for the load, whose
    // progress is shown by the loading view in the body.
    auto* pull = new ClinicalPullToSync(page, [this] {
        reload();
        return QtFuture::makeReadyFuture();
    });
    pull->setObjectName(QStringLiteral("todays-appointments-pull-to-refresh"));
    outer->addWidget(pull);

    rebuild();
    // Runs beside the load below without a reload of its own, because the rows do not depend on
    // the profile; it is needed only once a message is prepared.
    loadProfile(false);
    load();
    if (AppEventBus* bus = _env.bus) {
        _subscription = bus->onAny(
            {QStringLiteral("patient_updated"), QStringLiteral("patient_deleted"), QStringLiteral("appointment_added"),
             QStringLiteral("appointment_updated"), QStringLiteral("appointment_deleted"), QStringLiteral("message_log_updated"),
             QStringLiteral("shared_setting_updated"), QStringLiteral("cloud_sync_change")},
            [this](const AppEvent& event) {
                // A changed doctor profile is read first and the rows after it, so that messages
                // prepared from the reloaded cards use the new profile. Any other event in the
                // list, including other shared settings, only reloads the rows.
                if (event.type == QLatin1String("shared_setting_updated")
                    && event.payload.value(QStringLiteral("key")).toString() == QLatin1String("doctor_profile"))
                    loadProfile(true);
                else
                    load();
            },
            this);
    }
}

// Ends the subscription before the members go, since its callback uses this screen.
TodaysAppointmentsScreen::~TodaysAppointmentsScreen() { _subscription.cancel(); }

// Falls back to the system clock when none was handed in. The reference may point into _env, so
// work lambdas copy the shared pointer and make the same choice themselves instead of calling
// this.
const Clock& TodaysAppointmentsScreen::clock() const { return _env.clock ? *_env.clock : Clock::system(); }

// Finds the cards built so far under the current body only. While later batches are outstanding
// the list is short by _pendingCards, and in the loading, error and empty views it has no entries.
QList<ClinicalAppointmentQueueCard*> TodaysAppointmentsScreen::cards() const
{
    if (!_content)
        return {};
    return _content->findChildren<ClinicalAppointmentQueueCard*>();
}

// Checks in the same order as buildBody(), so the answer matches the body on screen. The order
// matters: a failed load leaves the earlier _rows in place, and the error must win over them.
QString TodaysAppointmentsScreen::shownView() const
{
    if (_loading)
        return QStringLiteral("loading");
    if (_error)
        return QStringLiteral("error");
    return _rows.isEmpty() ? QStringLiteral("empty") : QStringLiteral("rows");
}

void TodaysAppointmentsScreen::reload() { load(); }

// Reads the profile and, if asked, loads the rows afterwards whether or not the read succeeded. A
// failed read keeps the profile held before. Without a database the result is a default profile,
// which counts as a success and leaves _profile set.
void TodaysAppointmentsScreen::loadProfile(bool thenReload)
{
    LocalDbService* db = _env.db;
    UiTask::run(
        this, [db] { return db ? db->getDoctorProfile() : DoctorProfile(); },
        [this, thenReload](UiTask::Outcome<DoctorProfile> outcome) {
            if (outcome.ok())
                _profile = *outcome.value;
            if (thenReload)
                load();
        });
}

// Starts a read of _day and switches the body to the loading view at once. With afterSend set, a
// failed read also warns that WhatsApp did open, so that the user does not simply send again.
void TodaysAppointmentsScreen::load(bool afterSend)
{
    // Loads can overlap, for example when two bus events arrive close together. Each takes a
    // generation here, and a result is published only if no newer load has begun, whatever order
    // the reads finish in.
    const int generation = _gate.begin();
    _loading = true;
    _error.reset();
    // The cards give way to the loading view, but _rows is left alone, so the chip goes on showing
    // the earlier count until the new result arrives.
    rebuild();
    LocalDbService* db = _env.db;
    auto holidays = _env.holidays;
    const ClinicDateTime day = _day;
    std::shared_ptr<const Clock> clockRef = _env.clock;
    UiTask::run(
        this,
        [db, holidays, day, clockRef] {
            // Throwing turns a missing database into a failed outcome, so it ends in the same
            // error view, with its retry button, as a failed read.
            if (!db)
                throw StateError(QStringLiteral("appointments_read_unavailable"));
            return Day::read(*db, holidays ? holidays() : nullptr, day, clockRef ? *clockRef : Clock::system());
        },
        [this, generation, afterSend](UiTask::Outcome<TodaysAppointmentsSnapshot> outcome) {
            // Leaving before anything is changed also keeps _loading set for the newer load. A
            // superseded load emits no settled().
            if (!_gate.isNewest(generation))
                return;  // a newer load has started: it publishes
            _loading = false;
            // Rows, next visits, opt-outs and holiday come from one snapshot and are replaced
            // together; the cards combine them, so a mix of two reads could show a next visit or
            // an opt-out that does not belong to the rows.
            if (outcome.ok()) {
                _holiday = outcome.value->holidayName;
                _rows = std::move(outcome.value->rows);
                _next = std::move(outcome.value->nextVisits);
                _optedOut = std::move(outcome.value->optedOutPhones);
            } else {
                HV_DEBUG("[TodaysAppointments] ", QStringLiteral("load failed: ") + HalvyraError::typeNameOf(outcome.failure));
                _error = Day::kLoadFailed;
                if (afterSend)
                    ClinicalSnackbar::show(this, kHistoryNotRefreshed, ClinicalStatusTone::warning);
            }
            rebuild();
            Q_EMIT settled();
        });
}

void TodaysAppointmentsScreen::rebuild()
{
    // The chip counts what is shown; while an error stands the earlier rows are not shown.
    const qsizetype count = _error ? 0 : _rows.size();
    _chip->setLabel(Day::chipText(_day, _holiday, count));
    _chip->setTone(Day::chipTone(_holiday, count));
    _chip->setIcon(Day::chipIcon(_holiday));
    if (_content) {
        // Out of the page at once: left in the layout until the event loop deletes it, the old
        // body stood above the new one for a frame and pushed the cards down under the pointer.
        _bodyLayout->removeWidget(_content);
        // Removing a widget from its layout does not hide it; it would still be painted as a child
        // of the body until it is deleted.
        _content->hide();
        // Deletion is deferred because the rebuild may have been started by a button inside this
        // very body: the retry button calls reload(), which gets here while its click handler is
        // still running.
        _content->deleteLater();
    }
    // Batches still queued for the old list are abandoned by the check in appendCards(), so their
    // count must not carry over to the new body.
    _pendingCards = 0;
    _content = buildBody();
    _bodyLayout->addWidget(_content, 1);
}

// Builds the body for the current state and returns it without a parent; rebuild() stores it in
// _content and puts it into the layout. Loading is tested before the error and the error before
// the rows, as in shownView().
QWidget* TodaysAppointmentsScreen::buildBody()
{
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    if (_loading) {
        layout->addWidget(new ClinicalStateView(ClinicalStateKind::loading, QStringLiteral("Loading today\u2019s appointments")));
    } else if (_error) {
        auto* view = new ClinicalStateView(ClinicalStateKind::recoverableError, QStringLiteral("Today\u2019s queue needs a refresh"));
        view->setMessage(*_error);
        auto* retry = new ClinicalButton(QStringLiteral("Try again"), ClinicalButtonVariant::primary, [this] { reload(); });
        retry->setObjectName(QStringLiteral("todays-appointments-retry"));
        view->setPrimaryAction(retry);
        layout->addWidget(view);
    } else if (_rows.isEmpty()) {
        auto* view = new ClinicalStateView(ClinicalStateKind::empty, QStringLiteral("No appointments today"));
        view->setMessage(Day::emptyDayText(_day));
        layout->addWidget(view);
    } else {
        // The first cards are built at once; the rest join the list a batch per turn of the
        // event loop, so that a long day paints its first screenful without waiting for all.
        QList<std::pair<JsonObject, bool>> plan;
        // Rows for patients A, B, A are flagged true, true, false. A row with a blank patient id
        // is flagged false and not remembered, so unlinked appointments never share a tag.
        QSet<QString> tagged;
        for (const JsonObject& row : _rows) {
            const QString patient = TextUtils::trim(Day::patientId(row));
            // Only a patient's first card carries the patient's transition tag.
            const bool first = !patient.isEmpty() && !tagged.contains(patient);
            if (first)
                tagged.insert(patient);
            plan.append({row, first});
        }
        auto* list = new QWidget;
        list->setObjectName(QStringLiteral("todays-appointments-list"));
        auto* cards = new QVBoxLayout(list);
        cards->setContentsMargins(0, 0, 0, 0);
        cards->setSpacing(12);
        layout->addWidget(list);
        // Runs the first batch synchronously, while _content does not yet point at this body; only
        // the later, timed batches compare against it.
        appendCards(list, cards, plan, 0);
        // The toolbar's three actions each work on the first row that has a next visit, so without
        // such a row there is nothing to offer.
        if (firstRowWithNext()) {
            auto* toolbar = new ClinicalMessageToolbar(
                QStringLiteral("Preview the template or notify patients whose next visit is scheduled."), [this] { previewMessage(); },
                [this] { copyFirstMessage(); }, [this] { sendTest(); });
            toolbar->setObjectName(QStringLiteral("todays-appointments-toolbar"));
            layout->addWidget(toolbar);
        }
    }
    layout->addStretch(1);
    return content;
}

// Adds the cards from the given index up to the end of one batch and queues the next batch if rows
// remain. With 50 rows the calls start at 0, 12 and 36 and leave 38, 14 and 0 cards pending.
void TodaysAppointmentsScreen::appendCards(QWidget* list, QVBoxLayout* cards, QList<std::pair<JsonObject, bool>> plan,
                                           qsizetype from)
{
    const qsizetype batch = from == 0 ? kFirstCards : kCardBatch;
    const qsizetype end = std::min(plan.size(), from + batch);
    for (qsizetype i = from; i < end; ++i)
        cards->addWidget(card(plan[i].first, plan[i].second));
    _pendingCards = int(plan.size() - end);
    if (end >= plan.size())
        return;
    // The list may be replaced between two batches. As the timer's context object it cancels the
    // call once deleted; until then it can linger, hidden, so the parent check below also stops
    // batches for a list whose body is no longer _content.
    QPointer<QWidget> guard(list);
    // The plan is handed from batch to batch by move, which is why the lambda is mutable. The
    // cards layout belongs to the list, so it is valid for as long as the guard is.
    QTimer::singleShot(0, list, [this, guard, cards, plan = std::move(plan), end]() mutable {
        if (guard && _content && guard->parentWidget() == _content.data())
            appendCards(guard, cards, std::move(plan), end);
    });
}

// The next visit is looked up by patient, not by appointment, so two cards of the same patient
// show the same one.
std::optional<JsonObject> TodaysAppointmentsScreen::nextOf(const JsonObject& row) const
{
    const auto it = _next.constFind(Day::patientId(row));
    return it == _next.cend() ? std::nullopt : *it;
}

bool TodaysAppointmentsScreen::hasNext(const JsonObject& row) const { return nextOf(row).has_value(); }

// Goes by the order of _rows, which is also the order of the cards. Preview, copy and test all
// start here, so they agree on the patient while the rows stay the same.
std::optional<JsonObject> TodaysAppointmentsScreen::firstRowWithNext() const
{
    for (const JsonObject& row : _rows)
        if (hasNext(row))
            return row;
    return std::nullopt;
}

// Turns one row into a card. The send and copy actions are set only if there is a next visit and
// the patient has not opted out; opening the patient, recording an outcome and the visit note are
// set on every card.
QWidget* TodaysAppointmentsScreen::card(const JsonObject& row, bool firstOfPatient)
{
    const QString name = Day::patientName(row);
    const std::optional<JsonObject> next = nextOf(row);
    const int count = Day::sentCount(row);
    ClinicalAppointmentQueueCard::Options o;
    o.patientId = Day::patientId(row);
    o.patientName = name;
    o.contactLine = TextUtils::trim(Day::mobile(row));
    o.scheduleLine = Day::scheduleLine(row, clock());
    o.followUpLine = Day::nextVisitLine(next);
    o.notes = MessagingScreenParts::text(row, QStringLiteral("notes"));
    // A patient who asked not to be messaged is never offered a message (nor its copy).
    const bool optedOut = Day::optedOut(row, _optedOut);
    // The opt-out takes precedence over the count of messages sent: an opted-out patient with two
    // logged messages still gets the opted-out label and the neutral tone.
    o.statusLabel = optedOut ? QString::fromLatin1(Day::kOptedOutState) : Day::messageState(next.has_value(), count);
    o.statusTone = optedOut ? ClinicalStatusTone::neutral : Day::messageTone(next.has_value(), count);
    o.heroAvatar = firstOfPatient;
    if (next && !optedOut) {
        o.sendLabel = QStringLiteral("Send next visit");
        o.sendSemanticLabel = QStringLiteral("Send next appointment message to ") + name;
        // The handlers hold their own copy of the row, because a later load replaces _rows while
        // an action, such as an open outcome sheet, may still need it.
        o.onSend = [this, row] { sendNextVisit(row); };
        o.copySemanticLabel = QStringLiteral("Copy next appointment message for ") + name;
        o.onCopy = [this, row] { copyNextVisit(row); };
    }
    o.openSemanticLabel = QStringLiteral("Open patient ") + name;
    o.onOpenPatient = [this, row] { openPatient(row); };
    o.outcomeSemanticLabel = QStringLiteral("Record outcome for ") + name;
    o.onRecordOutcome = [this, row] { recordOutcome(row); };
    const bool noted = Day::hasNote(row);
    o.noteLabel = noted ? QStringLiteral("Visit note") : QStringLiteral("Write note");
    o.noteSemanticLabel = (noted ? QStringLiteral("Open visit note for ") : QStringLiteral("Write visit note for ")) + name;
    o.onVisitNote = [this, row] { openVisitNote(row); };
    auto* card = new ClinicalAppointmentQueueCard(o);
    card->setObjectName(QStringLiteral("todays-appointment-") + Day::id(row));
    return card;
}

void TodaysAppointmentsScreen::openPatient(const JsonObject& row)
{
    // An appointment can lack a patient link. The id is trimmed first so that one made only of
    // spaces counts as missing too.
    const QString patient = TextUtils::trim(Day::patientId(row));
    if (patient.isEmpty()) {
        ClinicalSnackbar::show(this, QStringLiteral("This appointment is not linked to a patient record."), ClinicalStatusTone::warning);
        return;
    }
    if (_env.openPatient)
        _env.openPatient(this, patient);
}

void TodaysAppointmentsScreen::openVisitNote(const JsonObject& row)
{
    const QString id = TextUtils::trim(Day::id(row));
    ClinicalNavigator* nav = ClinicalNavigator::of(this);
    // The note is opened by appointment id and needs a navigator to be pushed on; if either is
    // missing the press has no effect.
    if (id.isEmpty() || !nav)
        return;
    const PatientHubLauncher& launcher = PatientHubLaunchers::entry(PatientHubScreen::visitNote);
    PatientHubLaunch launch;
    launch.patientNumber = TextUtils::trim(Day::patientId(row));
    launch.patientName = Day::patientName(row);
    launch.entityId = id;
    launch.env = _env.patients;
    launch.canUsePatient = [] { return true; };
    // The launcher entry may have no open function, or its function may return no page. Both cases
    // fall back to the placeholder page, so that something is always pushed.
    QWidget* page = launcher.open ? launcher.open(launch) : nullptr;
    if (!page)
        page = PatientHubLaunchers::laterPage(launcher);
    // The page may close after this screen has been destroyed, hence the guarded pointer. The
    // reload on return lets the card change from "Write note" to "Visit note".
    QPointer<TodaysAppointmentsScreen> self(this);
    nav->push(page, [self](std::optional<QVariant>) {
        if (self)
            self->load();
    });
}

void TodaysAppointmentsScreen::recordOutcome(const JsonObject& row)
{
    // The first string of each action is the status value passed to updateAppointmentStatus().
    // settleOutcome() compares against "cancelled" and "no_show", so a changed value here must be
    // changed there as well.
    const QList<ClinicalSheetAction> actions{
        {QStringLiteral("done"), QStringLiteral("Seen and done"), QString(), ClinicalIcon::taskAlt, ClinicalStatusTone::success},
        {QStringLiteral("arrived"), QStringLiteral("Arrived, waiting"), QString(), ClinicalIcon::hourglass, ClinicalStatusTone::info},
        {QStringLiteral("cancelled"), QStringLiteral("Cancelled"), QString(), ClinicalIcon::close, ClinicalStatusTone::warning},
        {QStringLiteral("no_show"), QStringLiteral("Did not come"), QString(), ClinicalIcon::errorOutline, ClinicalStatusTone::danger},
    };
    QPointer<TodaysAppointmentsScreen> self(this);
    showClinicalActionSheet(this, QStringLiteral("How did the visit end?"), Day::patientName(row), actions,
                            [self, row](std::optional<QVariant> chosen) {
                                // Nothing is saved if the screen has gone, the sheet was closed
                                // without a choice or the row has no id; settleOutcome() therefore
                                // receives a non-blank id.
                                if (!self || !chosen || TextUtils::trim(Day::id(row)).isEmpty())
                                    return;
                                self->settleOutcome(row, chosen->toString());
                            });
}

// Saves the chosen status, confirms it and, for a visit that will not take place, opens the
// waitlist for the freed slot. It does not reload the rows itself; that happens when one of the
// events subscribed to in the constructor arrives.
void TodaysAppointmentsScreen::settleOutcome(const JsonObject& row, const QString& value)
{
    const QString id = TextUtils::trim(Day::id(row));
    auto appointments = _env.appointments;
    UiTask::run(
        this,
        [appointments, id, value] {
            appointments().updateAppointmentStatus(id, value);
        },
        [this, row, id, value](UiTask::Outcome<void> outcome) {
            if (!outcome.ok()) {
                HV_DEBUG("[TodaysAppointments] ", QStringLiteral("outcome failed: ") + HalvyraError::typeNameOf(outcome.failure));
                ClinicalSnackbar::show(this, kOutcomeFailed, ClinicalStatusTone::danger);
                Q_EMIT settled();
                return;
            }
            // The catch covers the confirmation and the waitlist step, so that an exception in
            // either still leads to settled() below.
            try {
                ClinicalSnackbar::show(this, Day::patientName(row) + QStringLiteral(" \u2014 ") + outcomeLabel(value) + u'.',
                                       ClinicalStatusTone::success);
                // Only these two outcomes free the slot; "done" and "arrived" end with the
                // confirmation.
                if (value == QLatin1String("cancelled") || value == QLatin1String("no_show")) {
                    const auto freed = Day::freedSlotOf(row);
                    ClinicalNavigator* nav = ClinicalNavigator::of(this);
                    // The waitlist opens only if a slot can be derived from the row. The last
                    // argument tells it whether that slot has a time or just a day.
                    if (freed && nav)
                        nav->push(new WaitlistScreen(_env, freed->slot, id, freed->hasTime));
                }
            } catch (const std::exception&) {
                ClinicalSnackbar::show(this, kOutcomeFailed, ClinicalStatusTone::danger);
            }
            Q_EMIT settled();
        });
}

// Returns nothing while no profile has been read, even if the row has a next visit. Callers rely
// on this: once they hold a date text, _profile is set and may be dereferenced.
std::optional<QString> TodaysAppointmentsScreen::dateTextFor(const JsonObject& row) const
{
    if (!_profile)
        return std::nullopt;
    return Day::nextVisitDateText(nextOf(row), clock());
}

void TodaysAppointmentsScreen::showSetupRequired() { ClinicalSnackbar::show(this, kSetupRequired, ClinicalStatusTone::warning); }

// Prepares the message, hands it to WhatsApp and logs the attempt, in that order, in one work
// lambda. Missing setup is reported by the completion lambda and not checked up front, so the
// phone number is the only thing tested before the task starts.
void TodaysAppointmentsScreen::sendNextVisit(const JsonObject& row)
{
    const QString phone = TextUtils::trim(Day::mobile(row));
    if (phone.isEmpty()) {
        ClinicalSnackbar::show(this, QStringLiteral("No phone number is saved for this patient."), ClinicalStatusTone::warning);
        Q_EMIT settled();
        return;
    }
    const std::optional<QString> dateText = dateTextFor(row);
    const std::optional<DoctorProfile> profile = _profile;
    const QString id = TextUtils::trim(Day::id(row));
    const QString name = Day::patientName(row);
    // The guard is kept per appointment: a second press on the same card is ignored without a
    // settled(), while another card can send at the same time.
    if (_sending.contains(id))
        return;  // one press, one hand-off: this one is still on its way
    _sending.insert(id);
    LocalDbService* db = _env.db;
    auto templates = _env.templates;
    auto launcher = _env.launcher;
    // Written by the work lambda and read by the completion lambda, hence atomic and shared. It
    // tells a failure before the hand-off from one after it, which an exception alone would not
    // show.
    auto opened = std::make_shared<std::atomic<bool>>(false);
    UiTask::run(
        this,
        [=]() -> SendResult {
            // The attempt is logged under the binding taken before the hand-off: a database
            // swapped before it sends nothing, one swapped after it fails the logging.
            const auto binding = db ? db->records().captureBinding() : std::nullopt;
            // Without a binding or an appointment id the attempt could not be logged, so it stops
            // before anything is launched.
            if (!binding || id.isEmpty())
                throw StateError(QStringLiteral("message_history_unavailable"));
            const QString message = profile && dateText ? templates()
                                                              .generateMessage(name, *profile, kTemplateKey, *dateText)
                                                        : QString();
            // The text is empty if the profile or the date is missing, or if the template service
            // produced nothing. All three end as setupRequired, with no launch.
            if (message.isEmpty())
                return {SendEnd::setupRequired};
            // Checked again as late as possible, since the database can be swapped while the
            // message is being generated. A binding without an isCurrent function skips this
            // check.
            if (binding->isCurrent && !binding->isCurrent())
                throw StateError(QStringLiteral("message_history_database_rebound"));
            const WhatsAppLaunchResult result = launcher().launchWithResult(message, phone);
            if (result.outcome != WhatsAppLaunchOutcome::opened)
                return {SendEnd::refused, result.outcome};
            // Must stand between the launch and the logging: if the logging throws, the user has
            // to be told that WhatsApp did open and not that the message could not be prepared.
            opened->store(true);
            db->records().messageLogs().logMessageOpened(id, Day::kMessageType, binding);
            return {SendEnd::opened, result.outcome};
        },
        [this, opened, id](UiTask::Outcome<SendResult> outcome) {
            // Comes first so that every ending, failures included, releases the appointment; an id
            // left in the set would block its send button for the life of the screen.
            _sending.remove(id);
            if (!outcome.ok()) {
                HV_DEBUG("[TodaysAppointments] ", QStringLiteral("send failed: ") + HalvyraError::typeNameOf(outcome.failure));
                ClinicalSnackbar::show(this, opened->load() ? kHistoryNotRefreshed : kNotPrepared, ClinicalStatusTone::warning);
                Q_EMIT settled();
                return;
            }
            switch (outcome.value->end) {
            case SendEnd::opened:
                // The reload picks up the new log entry, so the card shows the updated message
                // state. It passes true so that a failed read is explained as a history problem.
                load(true);
                return;  // the reload settles
            case SendEnd::setupRequired:
                showSetupRequired();
                break;
            case SendEnd::refused:
                ClinicalSnackbar::show(this, WhatsAppLauncher::outcomeMessage(outcome.value->outcome), ClinicalStatusTone::danger);
                break;
            }
            Q_EMIT settled();
        });
}

// Generates the same message as a send and puts it on the clipboard. No phone number is needed,
// and no log entry is written here, so a copy does not count as sent.
void TodaysAppointmentsScreen::copyNextVisit(const JsonObject& row)
{
    const std::optional<QString> dateText = dateTextFor(row);
    if (!dateText) {
        showSetupRequired();
        Q_EMIT settled();
        return;
    }
    // Dereferencing is valid because dateTextFor() gives a date only when _profile is set. The
    // copy keeps the work lambda off the member, which a profile reload may replace meanwhile.
    const DoctorProfile profile = *_profile;
    const QString name = Day::patientName(row);
    auto templates = _env.templates;
    UiTask::run(
        this,
        [=] { return templates().generateMessage(name, profile, kTemplateKey, *dateText); },
        [this](UiTask::Outcome<QString> outcome) {
            // A failed generation and an empty text are both reported as missing setup. A missing
            // copyText function falls through to the clipboard error at the end.
            if (!outcome.ok() || outcome.value->isEmpty())
                showSetupRequired();
            else if (_env.copyText && _env.copyText(*outcome.value))
                ClinicalSnackbar::show(this, QStringLiteral("Next appointment message copied."), ClinicalStatusTone::success);
            else
                ClinicalSnackbar::show(this, QStringLiteral("The message could not be copied to the clipboard."), ClinicalStatusTone::danger);
            Q_EMIT settled();
        });
}

void TodaysAppointmentsScreen::copyFirstMessage()
{
    if (const auto first = firstRowWithNext())
        copyNextVisit(*first);
}

void TodaysAppointmentsScreen::previewMessage()
{
    // Looked up at the time of the press, not when the toolbar was built; if no row qualifies any
    // more, nothing happens.
    const auto first = firstRowWithNext();
    if (!first)
        return;
    const std::optional<QString> dateText = dateTextFor(*first);
    if (!dateText) {
        showSetupRequired();
        Q_EMIT settled();
        return;
    }
    const DoctorProfile profile = *_profile;
    const QString name = Day::patientName(*first);
    auto templates = _env.templates;
    UiTask::run(
        this,
        [=] { return templates().generateMessage(name, profile, kTemplateKey, *dateText); },
        [this](UiTask::Outcome<QString> outcome) {
            if (!outcome.ok() || outcome.value->isEmpty())
                showSetupRequired();
            else
                MessagingScreenParts::showText(this, QStringLiteral("Preview next appointment message"), *outcome.value);
            Q_EMIT settled();
        });
}

// Sends the message of the first patient with a next visit to the doctor's own WhatsApp number,
// not to the patient. No log entry is written and no reload follows, so the cards keep their
// message state.
void TodaysAppointmentsScreen::sendTest()
{
    // Both the profile and a non-blank number in it are required; the number is the destination of
    // the test.
    if (!_profile || TextUtils::trim(_profile->value(DoctorProfile::Field::whatsappNumber)).isEmpty()) {
        showSetupRequired();
        Q_EMIT settled();
        return;
    }
    const auto first = firstRowWithNext();
    if (!first)
        return;
    const QString dateText = *dateTextFor(*first);
    const DoctorProfile profile = *_profile;
    const QString name = Day::patientName(*first);
    const QString number = TextUtils::trim(profile.value(DoctorProfile::Field::whatsappNumber));
    auto templates = _env.templates;
    auto launcher = _env.launcher;
    UiTask::run(
        this,
        [=] {
            const QString message =
                templates().generateMessage(name, profile, kTemplateKey, dateText);
            return launcher().launchWithResult(message, number);
        },
        [this](UiTask::Outcome<WhatsAppLaunchResult> outcome) {
            if (!outcome.ok())
                ClinicalSnackbar::show(this, kNotPrepared, ClinicalStatusTone::warning);
            else if (outcome.value->outcome == WhatsAppLaunchOutcome::opened)
                ClinicalSnackbar::show(this, QStringLiteral("WhatsApp opened with the test message."), ClinicalStatusTone::success);
            else
                ClinicalSnackbar::show(this, WhatsAppLauncher::outcomeMessage(outcome.value->outcome), ClinicalStatusTone::danger);
            Q_EMIT settled();
        });
}

// Works in two chained tasks: the first builds the calendar text, and its completion lambda starts
// the second, which saves the bytes. settled() is emitted once, after the save or after a failed
// preparation.
void TodaysAppointmentsScreen::saveCalendar()
{
    LocalDbService* db = _env.db;
    std::shared_ptr<const Clock> clockRef = _env.clock;
    struct Calendar {
        QString text;
        QString fileName;
    };
    UiTask::run(
        this,
        [db, clockRef]() -> Calendar {
            if (!db || !db->database())
                throw StateError(QStringLiteral("Local database is unavailable."));
            const Clock& c = clockRef ? *clockRef : Clock::system();
            // Read afresh from the database, so the export does not depend on _profile, which
            // belongs to the UI thread and may not have been loaded.
            const DoctorProfile profile = db->getDoctorProfile();
            // Today now, not the day the screen was opened on.
            const ClinicDateTime today = ClinicDateTime::localMidnight(ClinicDateTime::now(c).toLocal().date());
            // The full address is preferred; if it is blank after trimming, the plain clinic
            // address is used.
            const QString location =
                TextUtils::trim(profile.clinicFullAddress()).isEmpty() ? profile.clinicAddress() : profile.clinicFullAddress();
            Calendar out;
            out.text = AppointmentSeries::exportRange(db->records().appointments(), profile.clinicName(), today, location, today, c,
                                                          true);
            // For 5 March 2024 the suggested name is clinic-2024-03-05.ics.
            out.fileName = QStringLiteral("clinic-") + today.date().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".ics");
            return out;
        },
        [this](UiTask::Outcome<Calendar> outcome) {
            if (!outcome.ok()) {
                ClinicalSnackbar::show(this, QStringLiteral("The calendar file could not be prepared. Try again."), ClinicalStatusTone::danger);
                Q_EMIT settled();
                return;
            }
            auto save = _env.saveFile;
            const QByteArray bytes = outcome.value->text.toUtf8();
            const QString name = outcome.value->fileName;
            UiTask::run(
                this,
                [save, bytes, name] {
                    // Without a saveFile function a failed result is made up here, so its text
                    // reaches the user through the same branch as a real save failure.
                    return save ? save(bytes, kCalendarTitle, name, {QStringLiteral("ics")})
                                : ClinicalFileSaveResult::failed(QStringLiteral("Saving files is not available on this device."));
                },
                [this](UiTask::Outcome<ClinicalFileSaveResult> saved) {
                    if (!saved.ok())
                        ClinicalSnackbar::show(this, QStringLiteral("The calendar file could not be saved."), ClinicalStatusTone::danger);
                    else if (saved.value->status() == ClinicalFileSaveStatus::saved)
                        ClinicalSnackbar::show(this, QStringLiteral("Saved. Open it in any calendar."), ClinicalStatusTone::success);
                    else if (saved.value->status() == ClinicalFileSaveStatus::failed)
                        ClinicalSnackbar::show(this, saved.value->message().value_or(QString()), ClinicalStatusTone::danger);
                    Q_EMIT settled();
                });
        });
}
