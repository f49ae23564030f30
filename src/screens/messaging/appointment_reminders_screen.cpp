/*
 * Shows two appointment queues behind tabs, reminders for a chosen date and future visits booked
 * today, and sends, copies or previews a templated message for them. Each queue has its own rows,
 * loading flag and error; loadQueue fills them in a UiTask, and rebuild then recreates the widgets
 * below the tabs from that state. Sending goes through the profile, the template, WhatsApp and the
 * message log, in that order, and a recorded send reloads its queue so the attempt count is
 * current. Bus events also reload both queues.
 */
#include "screens/messaging/appointment_reminders_screen.h"

#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "runtime/ui_task.h"
#include "screens/messaging/messaging_screen_parts.h"
#include "services/app_event_bus.h"
#include "services/appointments/appointment_schedule.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/outreach/message_log_store.h"
#include "services/outreach/message_template_service.h"
#include "services/outreach/whatsapp_launcher.h"
#include "services/visits/appointment_records.h"
#include "utils/clinic_date_time.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_date_control.h"
#include "widgets/clinical/clinical_messaging_workspace.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_pull_to_sync.h"
#include "widgets/clinical/clinical_queue_cards.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"

#include <QLocale>
#include <QFuture>
#include <QTabBar>
#include <QVBoxLayout>

namespace {

using MessagingScreenParts::firstPresent;

// These types are used both to log an opened message and to count earlier ones. Each queue must
// log and count under the same type, or its cards would not show its own attempts.
const QString kReminderType = QStringLiteral("reminder");
const QString kFollowUpType = QStringLiteral("next_appointment");

QString appointmentId(const JsonObject& a) { return firstPresent(a, {QStringLiteral("id")}).value_or(QString()); }
// Rows may spell their keys in snake case or camel case, so the lookups here accept both. A
// missing patient link gives an empty string, which the card checks before opening a patient.
QString patientId(const JsonObject& a)
{
    return firstPresent(a, {QStringLiteral("patient_id"), QStringLiteral("patientId")}).value_or(QString());
}
// The fallback word also reaches the message template, so a nameless row is addressed as "Patient"
// there as well as on its card.
QString nameOf(const JsonObject& a)
{
    return firstPresent(a, {QStringLiteral("patient_name"), QStringLiteral("patientName"), QStringLiteral("name")})
        .value_or(QStringLiteral("Patient"));
}
QString mobileOf(const JsonObject& a)
{
    return firstPresent(a, {QStringLiteral("patient_mobile"), QStringLiteral("patientMobile")}).value_or(QString());
}
// Gives the local calendar day of the appointment, or nothing when the field is missing or
// unreadable. The conversion to local time matters for stored UTC times: 2024-05-03T20:00:00Z is 4
// May at UTC+05:30.
std::optional<QDate> dayOf(const JsonObject& a)
{
    const auto text = firstPresent(a, {QStringLiteral("appointment_date"), QStringLiteral("appointmentDate")});
    if (!text)
        return std::nullopt;
    QDateTime parsed = QDateTime::fromString(TextUtils::trim(*text), Qt::ISODateWithMs);
    if (!parsed.isValid())
        parsed = QDateTime::fromString(TextUtils::trim(*text), Qt::ISODate);
    if (!parsed.isValid())
        return std::nullopt;
    return parsed.toLocalTime().date();
}

// The ways a send can finish without an exception. recordFailed is kept apart from refused because
// WhatsApp has already opened by then, so the user needs a different warning.
enum class SendEnd { opened, profileRequired, noPhone, refused, recordFailed };
// The launch outcome is read only for refused; the early returns that never reach the launcher
// leave it at its default.
struct SendResult {
    SendEnd end = SendEnd::refused;
    WhatsAppLaunchOutcome outcome = WhatsAppLaunchOutcome::openFailed;
};

}  // namespace

// Builds the fixed frame first, then the first content, then starts the reads. The chip and body
// layout must exist before rebuild runs, and the load calls run it too.
AppointmentRemindersScreen::AppointmentRemindersScreen(MessagingScreensEnvironment env, QWidget* parent)
    : QWidget(parent), _env(std::move(env))
{
    setObjectName(QStringLiteral("appointment-reminders"));
    // The default is two days ahead: opened on 10 March, the reminder tab lists 12 March.
    // resetDate must use the same offset, since the date control describes it in words.
    _selectedDate = today().addDays(2);

    _tabs = new QTabBar;
    _tabs->addTab(QStringLiteral("Upcoming reminders"));
    _tabs->addTab(QStringLiteral("Today\u2019s follow-ups"));
    _tabs->setExpanding(false);
    // Connected after the tabs are added, because adding the first tab already changes the current
    // index, at a time when the chip and body layout do not exist yet.
    connect(_tabs, &QTabBar::currentChanged, this, [this](int index) { setCurrentTab(index); });
    auto* tabCard = new ClinicalCard(_tabs);

    auto* body = new QWidget;
    _bodyLayout = new QVBoxLayout(body);
    _bodyLayout->setContentsMargins(0, 0, 0, 0);
    _bodyLayout->setSpacing(16);
    _bodyLayout->addWidget(tabCard);

    auto* page = new ClinicalScaffold(body);
    _header = new ClinicalPageHeader(QStringLiteral("Reminder workspace"));
    _header->setEyebrow(QStringLiteral("Appointments"));
    _header->setSubtitle(QStringLiteral("Send upcoming reminders and today\u2019s follow-ups."));
    _chip = new ClinicalStatusChip(QString());
    _header->setStatus(_chip);
    _header->setShowBackControl(true);
    page->setHeader(_header);
    page->setMaxContentWidth(1180);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // Either tab can be pulled down past its top to read its queue again.
    auto* pull = new ClinicalPullToSync(page, [this] {
        _tab == 0 ? loadReminders() : loadFollowUps();
        // The future is already finished, so the pull gesture does not wait for the read; the
        // queue's own loading view shows the progress.
        return QtFuture::makeReadyFuture();
    });
    pull->setObjectName(QStringLiteral("reminders-pull-to-refresh"));
    outer->addWidget(pull);

    rebuild();
    loadProfile();
    loadReminders();
    loadFollowUps();
    if (AppEventBus* bus = _env.bus) {
        // An event reloads both queues whichever tab is showing, since a booking or a logged
        // message can change either list. The profile is read again only when the changed setting
        // is the doctor profile.
        _subscription = bus->onAny(
            {QStringLiteral("patient_updated"), QStringLiteral("patient_deleted"), QStringLiteral("appointment_added"),
             QStringLiteral("appointment_updated"), QStringLiteral("appointment_deleted"), QStringLiteral("message_log_updated"),
             QStringLiteral("shared_setting_updated"), QStringLiteral("cloud_sync_change")},
            [this](const AppEvent& event) {
                if (event.type == QLatin1String("shared_setting_updated")
                    && event.payload.value(QStringLiteral("key")).toString() == QLatin1String("doctor_profile"))
                    loadProfile();
                loadReminders();
                loadFollowUps();
            },
            this);
    }
}

// The handler captures this object, so the subscription is cancelled before the members it uses
// are destroyed.
AppointmentRemindersScreen::~AppointmentRemindersScreen() { _subscription.cancel(); }

QDate AppointmentRemindersScreen::today() const
{
    const Clock& clock = _env.clock ? *_env.clock : Clock::system();
    return ClinicDateTime::now(clock).toLocal().date();
}

// Reports only the visible tab; the other queue may still be loading when this returns false.
bool AppointmentRemindersScreen::isLoading() const { return _tab == 0 ? _loadingReminders : _loadingFollowUps; }

// Reads the number that withSentCounts placed in the row. A row without it, or with a value that
// is not an integer, counts as no attempts.
int AppointmentRemindersScreen::sentCount(const JsonObject& appointment)
{
    const JsonValue& v = appointment.value(QStringLiteral("message_sent_count"));
    return v.isInteger() ? int(v.toInteger()) : 0;
}

QString AppointmentRemindersScreen::attemptText(int count) { return ClinicalPatientQueueCard::attemptText(count); }

// Counts the rows held for the visible tab. Because loadQueue replaces rows only on success, this
// is the earlier count while a reload is running.
QString AppointmentRemindersScreen::headerCount() const
{
    const qsizetype n = _tab == 0 ? _reminders.size() : _followUps.size();
    return QString::number(n) + (n == 1 ? QStringLiteral(" patient") : QStringLiteral(" patients"));
}

// Handles both a click on the tab bar and a call from code. It switches without a new read, as
// both queues are loaded independently of the visible tab.
void AppointmentRemindersScreen::setCurrentTab(int index)
{
    if (index == _tab || index < 0 || index > 1)
        return;
    _tab = index;
    // Moving the bar emits currentChanged and enters this method again. The tab was stored first,
    // so the nested call finds nothing to change and returns.
    if (_tabs->currentIndex() != index)
        _tabs->setCurrentIndex(index);
    rebuild();
}

// A failed read keeps the profile already held. Without a database the result is a default
// profile, so a filled _profile does not prove that setup is complete; sendOne, copyOne and
// previewCurrent also treat an empty generated message as missing setup.
void AppointmentRemindersScreen::loadProfile()
{
    LocalDbService* db = _env.db;
    UiTask::run(
        this, [db] { return db ? db->getDoctorProfile() : DoctorProfile(); },
        [this](UiTask::Outcome<DoctorProfile> outcome) {
            if (outcome.ok())
                _profile = *outcome.value;
        });
}

namespace {

// Fetches the counts for the whole list in one call and stores each in its row, where sentCount
// finds it. An appointment absent from the result gets 0. The lookup trims the id, so spaces
// around a stored id do not hide its count.
QList<JsonObject> withSentCounts(LocalDbService& db, QList<JsonObject> rows, const QString& type)
{
    QStringList ids;
    for (const JsonObject& row : rows)
        ids.append(appointmentId(row));
    const QHash<QString, qint64> counts = db.records().messageLogs().getMessageSentCounts(ids, type);
    for (JsonObject& row : rows)
        row.insert(QStringLiteral("message_sent_count"), counts.value(TextUtils::trim(appointmentId(row)), 0));
    return rows;
}

}  // namespace

void AppointmentRemindersScreen::loadReminders()
{
    // The day is copied here so that the read works on a fixed value, even if the user picks
    // another date meanwhile.
    const QDate day = _selectedDate;
    loadQueue(
        [day](LocalDbService& db) {
            return db.records().appointments().getAppointmentsForDate(ClinicDateTime::localMidnight(day));
        },
        kReminderType, _loadingReminders, _reminders, _reminderError,
        QStringLiteral("Appointment queue could not be loaded."));
}

// Takes no date: the service picks the future appointments created today, so the date control has
// no effect on this queue.
void AppointmentRemindersScreen::loadFollowUps()
{
    loadQueue([](LocalDbService& db) { return db.records().appointments().getFutureAppointmentsCreatedToday(); },
              kFollowUpType, _loadingFollowUps, _followUps, _followUpError,
              QStringLiteral("Follow-up queue could not be loaded."));
}

// Common path for both queues. The three references are written again by the completion handler,
// which can run after this method has returned, so callers must pass members of this screen and
// not local variables.
void AppointmentRemindersScreen::loadQueue(std::function<QList<JsonObject>(LocalDbService&)> read,
                                           const QString& messageType, bool& loading, QList<JsonObject>& rows,
                                           std::optional<QString>& error, const QString& failure)
{
    // The flag is set and the old error cleared before the rebuild, so the loading view replaces a
    // previous error or list at once.
    loading = true;
    error.reset();
    rebuild();
    LocalDbService* db = _env.db;
    UiTask::run(
        this,
        [db, read = std::move(read), messageType] {
            // Throwing makes the outcome fail, which leads to the queue's error view. Returning an
            // empty list instead would look like a day without appointments.
            if (!db || !db->database())
                throw StateError(QStringLiteral("Local database is unavailable."));
            return withSentCounts(*db, read(*db), messageType);
        },
        [this, &loading, &rows, &error, failure](UiTask::Outcome<QList<JsonObject>> outcome) {
            // Rows change only on success. After a failure the earlier ones stay in memory, but
            // buildQueue tests the error first and does not show them.
            loading = false;
            if (outcome.ok())
                rows = *outcome.value;
            else
                error = failure;
            rebuild();
            // Emitted after the rebuild on success and failure alike, so a listener finds the
            // widgets already in their final state.
            Q_EMIT settled();
        });
}

// Recreates everything below the tabs from the current state instead of updating widgets in place.
// Any code that changes the tab, date, rows, loading flag or error has to end up here for the
// change to be seen.
void AppointmentRemindersScreen::rebuild()
{
    const qsizetype n = _tab == 0 ? _reminders.size() : _followUps.size();
    _chip->setLabel(headerCount());
    _chip->setTone(n != 0 ? ClinicalStatusTone::info : ClinicalStatusTone::neutral);
    // Deletion is deferred because a rebuild can start inside a click on one of these widgets.
    // "Try again", for example, calls a load that rebuilds at once, and deleting the button
    // immediately would destroy it during its own signal.
    if (_content)
        _content->deleteLater();
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    if (_tab == 0) {
        auto* date = new ClinicalDateControl(QStringLiteral("Appointment date"),
                                             QLocale(QLocale::English).toString(_selectedDate, QStringLiteral("dd MMM yyyy \u00b7 dddd")),
                                             QStringLiteral("Select appointment date"), [this] { pickDate(); },
                                             QStringLiteral("Change date"));
        date->setObjectName(QStringLiteral("reminder-date"));
        date->setDetail(_customDate ? QStringLiteral("Custom date selected") : QStringLiteral("Defaults to two days from today"));
        // Reset is offered only after the user has chosen a date; with the default in place there
        // is nothing to go back to.
        if (_customDate)
            date->setOnReset([this] { resetDate(); });
        layout->addWidget(date);
        auto* unavailable = new ClinicalButton(QStringLiteral("I\u2019m unavailable on a date"), ClinicalButtonVariant::secondary, [this] {
            ClinicalNavigator* nav = ClinicalNavigator::of(this);
            QWidget* screen = _env.rescheduleScreen ? _env.rescheduleScreen() : nullptr;
            if (nav && screen)
                nav->push(screen);
        });
        layout->addWidget(unavailable, 0, Qt::AlignLeft);
    }
    layout->addWidget(buildQueue(_tab == 1));
    layout->addStretch(1);
    _content = content;
    _bodyLayout->addWidget(content, 1);
}

// The order of the checks decides what is shown: loading hides an old error, and an error hides
// old rows. The empty message therefore appears only when no read is running and the last one did
// not fail.
QWidget* AppointmentRemindersScreen::buildQueue(bool followUp)
{
    const bool loading = followUp ? _loadingFollowUps : _loadingReminders;
    const std::optional<QString>& error = followUp ? _followUpError : _reminderError;
    const QList<JsonObject>& list = followUp ? _followUps : _reminders;
    if (loading)
        return new ClinicalStateView(ClinicalStateKind::loading, QStringLiteral("Loading appointment queue"));
    if (error) {
        auto* view = new ClinicalStateView(ClinicalStateKind::recoverableError, QStringLiteral("Appointments need a refresh"));
        view->setMessage(*error);
        view->setPrimaryAction(new ClinicalButton(QStringLiteral("Try again"), ClinicalButtonVariant::primary, [this, followUp] {
            followUp ? loadFollowUps() : loadReminders();
        }));
        return view;
    }
    if (list.isEmpty()) {
        auto* view = new ClinicalStateView(ClinicalStateKind::empty, followUp ? QStringLiteral("No follow-ups created today")
                                                                              : QStringLiteral("No appointments on this date"));
        view->setMessage(followUp ? QStringLiteral("Future appointments booked today will appear here automatically.")
                                  : QStringLiteral("Choose another date or pull down to refresh the reminder queue."));
        return view;
    }
    auto* queue = new QWidget;
    auto* layout = new QVBoxLayout(queue);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    for (const JsonObject& appointment : list)
        layout->addWidget(card(appointment, followUp));
    layout->addWidget(new ClinicalMessageToolbar(
        followUp ? QStringLiteral("These patients had a future appointment booked today.")
                 : QStringLiteral("Preview or copy the reminder template before sending this queue."),
        [this] { previewCurrent(); },
        [this] {
            // The toolbar acts on the first row of the queue as a sample. Row and tab are looked
            // up at the click, not when the toolbar is built.
            if (const auto first = firstCurrent())
                copyOne(*first, _tab == 1);
        },
        [this] { sendTest(); }));
    return queue;
}

// Builds one row's card. The callbacks capture the appointment by value because a reload can
// replace the list while the card still exists.
QWidget* AppointmentRemindersScreen::card(const JsonObject& appointment, bool followUp)
{
    const QString name = nameOf(appointment);
    const int count = sentCount(appointment);
    ClinicalAppointmentQueueCard::Options o;
    o.patientId = patientId(appointment);
    o.patientName = name;
    o.contactLine = TextUtils::trim(mobileOf(appointment));
    const QString label = AppointmentSchedule::label(appointment, _env.clock.get());
    // A follow-up card puts the next visit on a line of its own, under the note that it was booked
    // today. A reminder card uses the schedule line for the appointment and also shows notes,
    // unless they are blank.
    if (followUp) {
        o.scheduleLine = QStringLiteral("Follow-up created today");
        o.followUpLine = QStringLiteral("Next visit \u00b7 ") + label;
    } else {
        o.scheduleLine = label;
        const QString notes = MessagingScreenParts::text(appointment, QStringLiteral("notes"));
        if (!TextUtils::trim(notes).isEmpty())
            o.notes = notes;
    }
    o.statusLabel = attemptText(count);
    // The tone turns to success from the first recorded attempt; it reflects that WhatsApp was
    // opened, not that the patient received anything.
    o.statusTone = count > 0 ? ClinicalStatusTone::success : ClinicalStatusTone::info;
    o.sendLabel = followUp ? QStringLiteral("Send follow-up") : QStringLiteral("Send reminder");
    o.sendSemanticLabel = (followUp ? QStringLiteral("Send follow-up message to ") : QStringLiteral("Send appointment reminder to ")) + name;
    o.onSend = [this, appointment, followUp] { sendOne(appointment, followUp); };
    o.copySemanticLabel = (followUp ? QStringLiteral("Copy follow-up message for ") : QStringLiteral("Copy appointment reminder for ")) + name;
    o.onCopy = [this, appointment, followUp] { copyOne(appointment, followUp); };
    o.openSemanticLabel = QStringLiteral("Open patient ") + name;
    o.onOpenPatient = [this, appointment] {
        const QString number = patientId(appointment);
        // An appointment can exist without a patient link, so the user gets an explanation instead
        // of an attempt to open a record with an empty number.
        if (TextUtils::trim(number).isEmpty()) {
            ClinicalSnackbar::show(this, QStringLiteral("This appointment is not linked to a patient record."), ClinicalStatusTone::warning);
            return;
        }
        if (_env.openPatient)
            _env.openPatient(this, number);
    };
    auto* card = new ClinicalAppointmentQueueCard(o);
    card->setObjectName(QStringLiteral("reminder-card-") + appointmentId(appointment));
    return card;
}

// An empty result means only that no profile is loaded; callers rely on this and answer with the
// setup notice. A follow-up whose date is missing or unreadable still gets a text, "to be
// scheduled".
std::optional<QString> AppointmentRemindersScreen::dateTextFor(const JsonObject& appointment, bool followUp) const
{
    if (!_profile)
        return std::nullopt;
    // Reminder rows were queried for the selected date, so that date is used directly. Follow-ups
    // fall on different days, so each one's date is read from its own row.
    const std::optional<QDate> date = followUp ? dayOf(appointment) : std::optional<QDate>(_selectedDate);
    const QString dateText = date ? MessagingScreenParts::longDay(*date) : QStringLiteral("to be scheduled");
    return dateText;
}

void AppointmentRemindersScreen::showProfileRequired()
{
    ClinicalSnackbar::show(this, QStringLiteral("Complete Doctor Setup before sending appointment messages."), ClinicalStatusTone::warning);
}

// Prepares plain copies on the calling side, then composes, launches and records inside one task.
// Expected failures come back as a SendEnd value, while exceptions mean that the message could not
// be prepared and WhatsApp was not reported as opened.
void AppointmentRemindersScreen::sendOne(const JsonObject& appointment, bool followUp)
{
    const std::optional<QString> dateText = dateTextFor(appointment, followUp);
    if (!dateText) {
        showProfileRequired();
        return;
    }
    // The task works on copies of the profile, row values and services and does not capture this
    // screen, whose members can change through a reload during the send.
    const DoctorProfile profile = *_profile;
    const QString id = appointmentId(appointment);
    const QString name = nameOf(appointment);
    const QString phone = TextUtils::trim(mobileOf(appointment));
    const QString type = followUp ? kFollowUpType : kReminderType;
    const QString key = followUp ? QStringLiteral("template_next_appt_hi") : QStringLiteral("template_reminder_hi");
    LocalDbService* db = _env.db;
    auto templates = _env.templates;
    auto launcher = _env.launcher;
    UiTask::run(
        this,
        [=]() -> SendResult {
            // The binding ties the send to the database in use at the start. It is taken before
            // the message is composed and passed on to the log call at the end.
            const auto binding = db ? db->records().captureBinding() : std::nullopt;
            // The attempt is logged under the appointment id, so a blank id or missing binding
            // stops the send before WhatsApp opens, not after it when nothing could be recorded.
            if (!binding || TextUtils::trim(id).isEmpty())
                throw StateError(QStringLiteral("message_history_unavailable"));
            const QString message = templates()
                                        .generateMessage(name, profile, key, *dateText);
            // An empty message is taken as incomplete setup. This test comes before the phone
            // test, so when both are missing the user is told about the profile first.
            if (message.isEmpty())
                return {SendEnd::profileRequired};
            // Composing takes time, and the database may have been switched meanwhile. Checking
            // again just before the launch avoids opening a message whose attempt belongs to the
            // previous database. A binding without this callback skips the check.
            if (binding->isCurrent && !binding->isCurrent())
                throw StateError(QStringLiteral("message_history_database_rebound"));
            if (phone.isEmpty())
                return {SendEnd::noPhone};
            const WhatsAppLaunchResult result =
                launcher().launchWithResult(message, phone);
            // Only an opened launch goes on to the log, so a refused one does not raise the
            // attempt count.
            if (result.outcome != WhatsAppLaunchOutcome::opened)
                return {SendEnd::refused, result.outcome};
            // Caught here because WhatsApp is already open. If the exception escaped, the user
            // would be told that the message could not be prepared and might send it twice.
            try {
                db->records().messageLogs().logMessageOpened(id, type, binding);
            } catch (...) {
                return {SendEnd::recordFailed, result.outcome};
            }
            return {SendEnd::opened, result.outcome};
        },
        [this, followUp](UiTask::Outcome<SendResult> outcome) {
            if (!outcome.ok()) {
                ClinicalSnackbar::show(this, QStringLiteral("The message could not be prepared. Refresh this screen and try again."),
                                       ClinicalStatusTone::warning);
            } else {
                switch (outcome.value->end) {
                case SendEnd::opened:
                    // Reloads the queue that was sent from, even if the user has changed tabs
                    // since, so that the card picks up the new attempt.
                    followUp ? loadFollowUps() : loadReminders();
                    break;
                case SendEnd::profileRequired:
                    showProfileRequired();
                    break;
                case SendEnd::noPhone:
                    ClinicalSnackbar::show(this, QStringLiteral("No phone number is saved for this patient."), ClinicalStatusTone::warning);
                    break;
                case SendEnd::recordFailed:
                    ClinicalSnackbar::show(this,
                                           QStringLiteral("WhatsApp opened, but the attempt could not be recorded. Check before trying again."),
                                           ClinicalStatusTone::warning);
                    break;
                case SendEnd::refused:
                    ClinicalSnackbar::show(this, WhatsAppLauncher::outcomeMessage(outcome.value->outcome), ClinicalStatusTone::danger);
                    break;
                }
            }
            // Emitted for each outcome of the task. The early return for a missing profile starts
            // no task and so does not emit it.
            Q_EMIT settled();
        });
}

// Generates the same text as sendOne but needs neither a phone number nor an appointment id.
// Nothing is logged, so copying leaves the attempt count unchanged.
void AppointmentRemindersScreen::copyOne(const JsonObject& appointment, bool followUp)
{
    const std::optional<QString> dateText = dateTextFor(appointment, followUp);
    if (!dateText) {
        showProfileRequired();
        return;
    }
    const DoctorProfile profile = *_profile;
    const QString name = nameOf(appointment);
    const QString key = followUp ? QStringLiteral("template_next_appt_hi") : QStringLiteral("template_reminder_hi");
    auto templates = _env.templates;
    UiTask::run(
        this,
        [=] { return templates().generateMessage(name, profile, key, *dateText); },
        [this](UiTask::Outcome<QString> outcome) {
            if (!outcome.ok() || outcome.value->isEmpty()) {
                showProfileRequired();
                return;
            }
            // Success is announced only when the clipboard callback exists and returns true; an
            // environment without one gives the failure notice.
            if (_env.copyText && _env.copyText(*outcome.value))
                ClinicalSnackbar::show(this, QStringLiteral("Appointment message copied."), ClinicalStatusTone::success);
            else
                ClinicalSnackbar::show(this, QStringLiteral("The message could not be copied to the clipboard."), ClinicalStatusTone::danger);
        });
}

// Returns a copy of the row, so the caller can go on using it after a reload replaces the list.
// Empty when the visible queue has no rows.
std::optional<JsonObject> AppointmentRemindersScreen::firstCurrent() const
{
    const QList<JsonObject>& list = _tab == 0 ? _reminders : _followUps;
    if (list.isEmpty())
        return std::nullopt;
    return list.first();
}

// Shows the text for the first row of the visible queue, with that patient's real name and date
// filled in. It neither opens WhatsApp nor logs an attempt.
void AppointmentRemindersScreen::previewCurrent()
{
    const auto first = firstCurrent();
    if (!first)
        return;
    const bool followUp = _tab == 1;
    const std::optional<QString> dateText = dateTextFor(*first, followUp);
    if (!dateText) {
        showProfileRequired();
        return;
    }
    const DoctorProfile profile = *_profile;
    const QString name = nameOf(*first);
    const QString key = followUp ? QStringLiteral("template_next_appt_hi") : QStringLiteral("template_reminder_hi");
    auto templates = _env.templates;
    UiTask::run(
        this,
        [=] { return templates().generateMessage(name, profile, key, *dateText); },
        [this](UiTask::Outcome<QString> outcome) {
            if (!outcome.ok() || outcome.value->isEmpty()) {
                showProfileRequired();
                return;
            }
            MessagingScreenParts::showText(this, QStringLiteral("Preview appointment message"), *outcome.value);
        });
}

// Sends the first row's message to the doctor's own WhatsApp number instead of the patient's. It
// does not touch the message log, so a test does not count as an attempt for that patient.
void AppointmentRemindersScreen::sendTest()
{
    if (!_profile || _profile->value(DoctorProfile::Field::whatsappNumber).isEmpty()) {
        showProfileRequired();
        return;
    }
    const auto first = firstCurrent();
    if (!first)
        return;
    const bool followUp = _tab == 1;
    // Dereferencing is valid because the profile was checked above, and a missing profile is the
    // only case in which dateTextFor returns nothing.
    const QString dateText = *dateTextFor(*first, followUp);
    const DoctorProfile profile = *_profile;
    const QString name = nameOf(*first);
    const QString number = profile.value(DoctorProfile::Field::whatsappNumber);
    const QString key = followUp ? QStringLiteral("template_next_appt_hi") : QStringLiteral("template_reminder_hi");
    auto templates = _env.templates;
    auto launcher = _env.launcher;
    UiTask::run(
        this,
        [=] {
            const QString message =
                templates().generateMessage(name, profile, key, dateText);
            return launcher().launchWithResult(message, number);
        },
        [this](UiTask::Outcome<WhatsAppLaunchResult> outcome) {
            if (!outcome.ok())
                return;
            if (outcome.value->outcome == WhatsAppLaunchOutcome::opened)
                ClinicalSnackbar::show(this, QStringLiteral("WhatsApp opened with the test message."), ClinicalStatusTone::success);
            else
                ClinicalSnackbar::show(this, WhatsAppLauncher::outcomeMessage(outcome.value->outcome), ClinicalStatusTone::danger);
        });
}

// Limits the choice to 1 January 2020 through 3650 days from today; on 2025-01-01 the last day
// offered is 2034-12-30. If the picker returns no date, the selection and the loaded queue stay as
// they are.
void AppointmentRemindersScreen::pickDate()
{
    if (!_env.pickDate)
        return;
    const QDate last = today().addDays(3650);
    const std::optional<QDate> chosen =
        _env.pickDate(this, QStringLiteral("Select appointment date"), _selectedDate, QDate(2020, 1, 1), last);
    if (chosen)
        chooseDate(*chosen);
}

// The date must be stored before the load, which copies it for the query and rebuilds the date
// control from it. Picking the default day by hand still counts as a custom date, so the reset
// control appears.
void AppointmentRemindersScreen::chooseDate(QDate date)
{
    _selectedDate = date;
    _customDate = true;
    loadReminders();
}

// Works the default out afresh, so a screen left open past midnight resets to two days from the
// new day. Only the reminder queue is read again, as follow-ups do not depend on this date.
void AppointmentRemindersScreen::resetDate()
{
    _selectedDate = today().addDays(2);
    _customDate = false;
    loadReminders();
}
