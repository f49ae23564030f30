/*
 * Lets the clinic pick one of seven messaging workflows, edit its Hindi and English templates, and
 * open WhatsApp for the patients in its queue one at a time. Database, template and launch work
 * goes through UiTask, whose first lambda does the work on copies and whose second brings the
 * outcome back to the widget. A page load fetches the profile and templates first and then the
 * queue; switching workflow loads templates first, then the queue. Late results are checked
 * against _selected, and queue loads also against _generation, before they touch the screen. The
 * widgets hold no state of their own that matters: render() rebuilds the workspace's options from
 * the members, mostly by way of scheduleRender().
 */
#include "screens/messaging/central_messaging_dashboard_screen.h"
#include "services/outreach/messaging_limits_store.h"
#include "services/phone_identity.h"

#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/json_reader.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "runtime/ui_task.h"
#include "screens/messaging/messaging_screen_parts.h"
#include "services/app_event_bus.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/outreach/message_log_store.h"
#include "services/outreach/message_template_service.h"
#include "services/outreach/outreach_lists.h"
#include "services/outreach/whatsapp_launcher.h"
#include "services/patient_number.h"
#include "services/visits/appointment_records.h"
#include "utils/clinic_date_time.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_messaging_workspace.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_plain_text_edit.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"
#include "screens/shell_widgets.h"
#include "storage/database.h"
#include "storage/database_worker.h"

#include <QFile>
#include <QHash>
#include <QStackedLayout>
#include <QTextCursor>
#include <QVBoxLayout>

// Q_INIT_RESOURCE has to be used outside any namespace, which is why this wrapper stands above the
// anonymous namespace. presets() calls it before opening the resource file, so the file is
// registered by then.
static void initPresetAssets() { Q_INIT_RESOURCE(halvyra_assets); }

namespace {

using MessagingScreenParts::firstPresent;
using MessagingScreenParts::text;

// One hour in microseconds, the unit of plusMicros(). It needs 64 bits: even a single hour is
// above the 32-bit integer limit of about 2.1 billion.
constexpr std::int64_t kHourMicros = 3'600'000'000LL;

// Turns a stored row into the JSON form that the rest of the screen works on. Blob members are
// left out, so a missing key here can mean a blob column and not only an absent one.
JsonObject toJson(const SyncStoredRow& row)
{
    JsonObject out;
    for (const auto& [key, value] : row.members())
        if (!value.isBlob())
            out.insert(key, value.json());
    return out;
}

QList<JsonObject> toJson(const QList<SyncStoredRow>& rows)
{
    QList<JsonObject> out;
    out.reserve(rows.size());
    for (const SyncStoredRow& row : rows)
        out.append(toJson(row));
    return out;
}

// The workflows whose rows are appointments. logTargetOf() uses this to decide whether a row's
// "id" names the thing the message is logged against.
bool isAppointmentWorkflow(const QString& key)
{
    return key == QLatin1String("Reminder") || key == QLatin1String("NextAppt") || key == QLatin1String("Reschedule");
}

// Keys without a case of their own get the chat icon; in the present table that is "MassRecall".
ClinicalIcon iconFor(const QString& key)
{
    if (key == QLatin1String("Reminder"))
        return ClinicalIcon::calendarToday;
    if (key == QLatin1String("NextAppt"))
        return ClinicalIcon::eventRepeat;
    if (key == QLatin1String("Reschedule"))
        return ClinicalIcon::restart;
    if (key == QLatin1String("Birthday"))
        return ClinicalIcon::person;
    if (key == QLatin1String("Review"))
        return ClinicalIcon::taskAlt;
    if (key == QLatin1String("Referral"))
        return ClinicalIcon::send;
    return ClinicalIcon::chat;
}

// Gives the failure's type only, not its text. Log lines and the page error are built from this,
// so the details of an exception do not reach either.
QString typeName(const std::exception_ptr& failure) { return HalvyraError::typeNameOf(failure); }

}  // namespace

// The one table that ties a workflow to its queue key, message type and template keys. Its order
// is the order of the modes on screen, and its first entry is what workflow() falls back to. The
// last flag decides whether clearing the queue is permanent or for today.
const QList<CentralMessagingDashboardScreen::Workflow>& CentralMessagingDashboardScreen::workflows()
{
    static const QList<Workflow> list{
        {QStringLiteral("Reminder"), QStringLiteral("Appointment reminders"), QStringLiteral("Visits due in two days"),
         QStringLiteral("reminder"), QStringLiteral("template_reminder_en"), QStringLiteral("template_reminder_hi"), false},
        {QStringLiteral("NextAppt"), QStringLiteral("Next appointments"), QStringLiteral("Next visits after today"),
         QStringLiteral("next_appointment"), QStringLiteral("template_next_appt_en"), QStringLiteral("template_next_appt_hi"), false},
        {QStringLiteral("Reschedule"), QStringLiteral("Reschedule notices"), QStringLiteral("Tomorrow\u2019s affected visits"),
         QStringLiteral("reschedule"), QStringLiteral("template_reschedule_en"), QStringLiteral("template_reschedule_hi"), false},
        {QStringLiteral("Birthday"), QStringLiteral("Birthday wishes"), QStringLiteral("Patients celebrating today"),
         QStringLiteral("birthday"), QStringLiteral("template_birthday_en"), QStringLiteral("template_birthday_hi"), false},
        {QStringLiteral("Review"), QStringLiteral("Review requests"), QStringLiteral("5-star review candidates"),
         QStringLiteral("review_request"), QStringLiteral("template_review_en"), QStringLiteral("template_review_hi"), true},
        {QStringLiteral("Referral"), QStringLiteral("Referral messages"), QStringLiteral("5-star referral candidates"),
         QStringLiteral("referral"), QStringLiteral("template_referral_en"), QStringLiteral("template_referral_hi"), true},
        {QStringLiteral("MassRecall"), QStringLiteral("Patient recall"), QStringLiteral("Patients due for follow-up"),
         QStringLiteral("whatsapp_recall_all"), QStringLiteral("template_mass_recall_en"), QStringLiteral("template_mass_recall_hi"), true},
    };
    return list;
}

// An unknown key gives the first workflow instead of failing, so callers need no check. The
// reference points into a static list and stays valid for the life of the program.
const CentralMessagingDashboardScreen::Workflow& CentralMessagingDashboardScreen::workflow(const QString& key)
{
    for (const Workflow& w : workflows())
        if (w.key == key)
            return w;
    return workflows().first();
}

// Returns the preset texts for a language and workflow, or an empty list when the file, the
// language or the key is missing. applyPreset() and presetFooter() both read this list, so chip
// numbers and indexes agree.
QStringList CentralMessagingDashboardScreen::presets(const QString& language, const QString& key)
{
    // Read and parsed once, at the first call, then kept. A failed read is kept as well: the table
    // then stays empty until the program restarts.
    static const JsonObject table = [] {
        initPresetAssets();
        QFile file(QStringLiteral(":/halvyra/assets/data/messaging_hub_presets.json"));
        if (!file.open(QIODevice::ReadOnly))
            return JsonObject();
        // objectPtr() points into this result, so the object is copied out before the lambda
        // returns and the result is destroyed.
        const auto read = JsonReader::read(file.readAll());
        const JsonObject* object = read ? read.value.objectPtr() : nullptr;
        return object ? *object : JsonObject();
    }();
    QStringList out;
    // Each level is checked through a pointer, so a language or key of the wrong JSON type counts
    // as having no presets.
    const JsonObject* byKey = table.value(language).objectPtr();
    const JsonArray* list = byKey ? byKey->value(key).arrayPtr() : nullptr;
    if (list)
        for (const JsonValue& v : *list)
            out.append(v.toString());
    return out;
}

// The order of the names matters. readQueue() stores its own "_patient_id", so that comes first;
// plain "id" comes last because on an appointment row it is the appointment's id, not the
// patient's.
QString CentralMessagingDashboardScreen::patientIdOf(const JsonObject& entry)
{
    return firstPresent(entry, {QStringLiteral("_patient_id"), QStringLiteral("patient_number"), QStringLiteral("patient_id"),
                                QStringLiteral("id")})
        .value_or(QString());
}

// Names what a send is recorded and counted against. An appointment row with id "41" gives "41",
// so two visits of one patient have separate attempts; a birthday row gives the target stored
// earlier by readQueue(), or the patient id on the first pass.
QString CentralMessagingDashboardScreen::logTargetOf(const QString& key, const JsonObject& entry)
{
    if (isAppointmentWorkflow(key)) {
        const QString id = text(entry, QStringLiteral("id"));
        if (entry.contains(QStringLiteral("id")) && !id.isEmpty())
            return id;
    }
    if (const auto target = firstPresent(entry, {QStringLiteral("_log_target_id")}))
        return *target;
    return patientIdOf(entry);
}

QString CentralMessagingDashboardScreen::nameOf(const JsonObject& entry)
{
    return firstPresent(entry, {QStringLiteral("patient_name"), QStringLiteral("name")}).value_or(QStringLiteral("Patient"));
}

// "patient_mobile" is tried first because readQueue() writes the number from the patient's contact
// record there.
QString CentralMessagingDashboardScreen::mobileOf(const JsonObject& entry)
{
    return firstPresent(entry, {QStringLiteral("patient_mobile"), QStringLiteral("patient_phone"), QStringLiteral("mobile_number"),
                                QStringLiteral("phone")})
        .value_or(QString());
}

// Turns the row's date into the text used in both the message and the list. A row without a date
// shows today in the short form, a readable date shows in the long form, and text that is not an
// ISO date is shown as it stands.
QString CentralMessagingDashboardScreen::dateLabelOf(const JsonObject& entry, const Clock& clock)
{
    const QString raw = firstPresent(entry, {QStringLiteral("appointment_date"), QStringLiteral("next_appointment_date"),
                                             QStringLiteral("date")})
                            .value_or(QString());
    if (raw.isEmpty())
        return MessagingScreenParts::shortDay(ClinicDateTime::now(clock).toLocal().date());
    // The format with milliseconds is tried first and the plain ISO format second, since stored
    // values may come in either form.
    QDateTime parsed = QDateTime::fromString(raw, Qt::ISODateWithMs);
    if (!parsed.isValid())
        parsed = QDateTime::fromString(raw, Qt::ISODate);
    if (!parsed.isValid())
        return raw;
    return MessagingScreenParts::longDay(parsed.toLocalTime().date());
}

// Builds one workflow's queue: read the source rows, drop dismissed patients, refresh name and
// phone from the contact records, then attach log target and send count. It blocks while reading
// and throws StateError when the database is not available, so call it from a worker, as both
// loaders here do.
QList<JsonObject> CentralMessagingDashboardScreen::readQueue(LocalDbService& db, const QString& key, const Clock& clock)
{
    // Taken before the first read and checked again after the last one, so the whole queue is
    // known to come from one database scope.
    const auto binding = db.database() ? db.records().captureBinding() : std::nullopt;
    if (!binding)
        throw StateError(QStringLiteral("appointments_read_unavailable"));
    // Captures by reference, which is sound because both ways of running it finish before
    // readQueue() returns.
    const auto read = [&] {
        AppointmentRecords& appointments = db.records().appointments();
        OutreachLists& lists = db.records().outreachLists();
        const ClinicDateTime now = ClinicDateTime::now(clock).toLocal();
        QList<JsonObject> source;
        if (key == QLatin1String("Reminder")) {
            // Counts from local midnight, not from the current time: on a Monday afternoon this
            // asks for Wednesday 00:00, the day two days ahead.
            source = appointments.getAppointmentsForDate(ClinicDateTime::localMidnight(now.date()).plusMicros(48 * kHourMicros));
        } else if (key == QLatin1String("NextAppt")) {
            // These two lists grow together. A row without a patient id is skipped in both, so
            // request i and today's row i are the same visit when the answers come back by index.
            QList<AppointmentRecords::NextVisitRequest> requests;
            QList<JsonObject> todays;
            for (const JsonObject& row : appointments.getTodaysAppointments()) {
                const QString patient = text(row, QStringLiteral("patient_id"));
                if (patient.isEmpty())
                    continue;
                todays.append(row);
                requests.append({patient, text(row, QStringLiteral("id"))});
            }
            const auto next = appointments.getNextAppointmentsForVisits(requests, *binding);
            // An empty answer means that visit has no later appointment, and it adds nothing to
            // the queue. The double bound keeps the index inside both lists.
            for (qsizetype i = 0; i < next.size() && i < todays.size(); ++i) {
                if (!next[i])
                    continue;
                // The row is the next appointment, with its own id and date, but the name and
                // phone are taken from today's row for the same patient.
                JsonObject row = *next[i];
                row.insert(QStringLiteral("patient_name"), todays[i].value(QStringLiteral("patient_name")));
                row.insert(QStringLiteral("patient_mobile"), todays[i].value(QStringLiteral("patient_mobile")));
                source.append(row);
            }
        } else if (key == QLatin1String("Reschedule")) {
            // Here the time of day stays in: Monday 15:30 asks with Tuesday 15:30, and only the
            // day is meant to matter.
            source = appointments.getAppointmentsForDate(now.plusMicros(24 * kHourMicros));
        } else if (key == QLatin1String("Birthday")) {
            source = lists.getPatientsBornToday();
        } else if (key == QLatin1String("Review") || key == QLatin1String("Referral")) {
            // Both workflows start from the same patients. Their queues differ through the
            // dismissals stored under each key and the send counts of each message type.
            source = toJson(lists.getFiveStarPatients());
        } else {
            // Recall is also what an unknown key reads, while workflow() would take such a key for
            // the first entry. A new workflow therefore needs its own branch here as well as a
            // table row.
            source = toJson(lists.getRecallPatients());
        }

        // Dismissals are stored under the canonical number ("P12"), while the rows carry the
        // number as it was stored ("12", "x9"): both sides are compared in canonical form.
        QSet<QString> dismissed;
        for (const QString& number : lists.dismissedPatientIds(key))
            dismissed.insert(PatientNumber::canonical(number));
        const auto isDismissed = [&dismissed](const QString& id) { return dismissed.contains(PatientNumber::canonical(id)); };
        // A first pass gathers the ids so that the contacts of the whole queue are fetched in one
        // call instead of one per row. The second pass repeats the same two tests and so keeps the
        // same rows.
        QStringList ids;
        for (const JsonObject& row : source) {
            const QString id = patientIdOf(row);
            if (!id.isEmpty() && !isDismissed(id))
                ids.append(id);
        }
        const QHash<QString, SyncStoredRow> contacts = lists.getPatientContactsByNumber(ids);
        QList<JsonObject> entries;
        QStringList targets;
        for (JsonObject& row : source) {
            const QString id = patientIdOf(row);
            if (id.isEmpty() || isDismissed(id))
                continue;
            JsonObject entry = std::move(row);  // the source row is not read again: no copy to detach from
            // The lookup uses the trimmed, upper-case id: " p12" is looked up as "P12". A patient
            // without a match keeps the name and phone the row came with.
            const auto contact = contacts.constFind(TextUtils::trim(id).toUpper());
            if (contact != contacts.constEnd()) {
                // The contact record's name replaces the row's, which may be older, but an empty
                // one does not wipe out a name the row already has.
                const QString liveName = contact->value(QStringLiteral("patient_name")).json().toString();
                if (!liveName.isEmpty())
                    entry.insert(QStringLiteral("patient_name"), liveName);
                // The contact's number wins. Only when it is empty does the row's own number stand
                // in, and the result is written even if that is empty too.
                QString mobile = contact->value(QStringLiteral("mobile_number")).json().toString();
                if (mobile.isEmpty())
                    mobile = firstPresent(entry, {QStringLiteral("patient_mobile"), QStringLiteral("patient_phone")}).value_or(QString());
                entry.insert(QStringLiteral("patient_mobile"), mobile);
            }
            // Worked out once and stored on the row, so that sending, counting and matching a
            // clicked row later all use the same target.
            const QString target = logTargetOf(key, entry);
            entry.insert(QStringLiteral("_log_target_id"), target);
            entry.insert(QStringLiteral("_patient_id"), id);
            targets.append(target);
            entries.append(entry);
        }
        // One call counts the sends for the whole queue, limited to this workflow's message type.
        // A reminder already sent for a visit does not count as a reschedule notice for it.
        const QHash<QString, qint64> counts = db.records().messageLogs().getMessageSentCounts(targets, workflow(key).messageType);
        // The counts are looked up by trimmed target, and sendIndividualMessage() trims the target
        // before logging it. Both must keep doing so or attempts would show as 0.
        for (JsonObject& entry : entries)
            entry.insert(QStringLiteral("_send_count"), counts.value(TextUtils::trim(text(entry, QStringLiteral("_log_target_id"))), 0));
        // If the scope changed during the reads, the rows may belong to data no longer open. The
        // queue is given up as a failure rather than shown; a binding without an isCurrent
        // function skips this test.
        if (binding->isCurrent && !binding->isCurrent())
            throw StateError(QStringLiteral("messaging_queue_scope_changed"));
        return entries;
    };
    // The appointment queues are plain reads: they run on the database's own thread, one hand-off
    // for the whole queue instead of one per read. The other lists can wait for the sync set-up,
    // which itself needs that thread, so they read from here.
    if (key == QLatin1String("Reminder") || key == QLatin1String("Reschedule"))
        return binding->database->worker().run(read);
    return read();
}

// Builds both pages of the stack, subscribes to events and starts the first loads. The loading
// view must be added first, because render() finds it by index 0.
CentralMessagingDashboardScreen::CentralMessagingDashboardScreen(MessagingScreensEnvironment env, QWidget* parent)
    : QWidget(parent), _env(std::move(env))
{
    setObjectName(QStringLiteral("messaging-hub"));
    _stack = new QStackedLayout(this);
    _loadingView = new ClinicalStateView(ClinicalStateKind::loading, QStringLiteral("Loading messaging hub"));
    _loadingView->setMessage(QStringLiteral("Preparing templates and patient queues."));
    _stack->addWidget(ShellWidgets::page(_loadingView, 1180, QStringLiteral("messaging-hub-loading")));

    _workspace = new ClinicalMessagingWorkspace(ClinicalMessagingWorkspace::Options{});
    auto* scaffold = new ClinicalScaffold(_workspace);
    auto* header = new ClinicalPageHeader(QStringLiteral("Messaging hub"));
    header->setEyebrow(QStringLiteral("COMMUNICATIONS"));
    header->setSubtitle(QStringLiteral("Choose a workflow, review its queue, and open WhatsApp one patient at a time."));
    _chip = new ClinicalStatusChip(QStringLiteral("0 ready"), ClinicalStatusTone::info);
    header->setStatus(_chip);
    auto* refresh = new ClinicalButton(QStringLiteral("Refresh"), ClinicalButtonVariant::quiet, [this] { loadData(); });
    refresh->setIcon(ClinicalIcon::refresh);
    header->setActions({refresh});
    header->setShowBackControl(true);
    scaffold->setHeader(header);
    scaffold->setMaxContentWidth(1440);
    scaffold->setScrollable(false);  // the workspace takes the height below the header
    _workspace->setMeasuredFrom(scaffold);  // its header stands above the workspace
    _page = scaffold;
    _stack->addWidget(_page);

    // Without a bus the screen still works but refreshes only by hand. Dismissals and templates
    // changed elsewhere arrive as "shared_setting_updated", whose payload key handleEvent() needs
    // to tell them apart.
    if (AppEventBus* bus = _env.bus) {
        _subscription = bus->onAny(
            {QStringLiteral("patient_created"), QStringLiteral("patient_updated"), QStringLiteral("patient_deleted"),
             QStringLiteral("appointment_added"), QStringLiteral("appointment_updated"), QStringLiteral("appointment_deleted"),
             QStringLiteral("rating_added"), QStringLiteral("rating_deleted"), QStringLiteral("message_log_updated"),
             QStringLiteral("shared_setting_updated"), QStringLiteral("cloud_sync_change")},
            [this](const AppEvent& event) { handleEvent(event.type, event.payload.value(QStringLiteral("key")).toString()); }, this);
    }
    render();
    loadData();
    // Runs beside loadData(), not after it. The counts of the other workflows appear when they are
    // ready and do not hold up the selected queue.
    loadModeCounts();
}

// Finds each mode's count by reading its full queue and taking the size, so a count follows the
// same dismissal rules as the list. This is seven queue reads per call, and the result goes only
// into _modeCounts.
void CentralMessagingDashboardScreen::loadModeCounts()
{
    // The worker gets copies of what it needs and does not touch the widget's members, which
    // belong to the UI thread. The shared pointer also keeps the clock alive until the task ends.
    LocalDbService* db = _env.db;
    std::shared_ptr<const Clock> clock = _env.clock;
    UiTask::run(
        this,
        [db, clock] {
            QHash<QString, int> counts;
            if (!db)
                return counts;
            for (const Workflow& w : workflows()) {
                try {
                    counts.insert(w.key, int(readQueue(*db, w.key, clock ? *clock : Clock::system()).size()));
                } catch (const std::exception&) {
                    // A list that cannot be read now keeps no count; picking it shows why.
                }
            }
            return counts;
        },
        [this](UiTask::Outcome<QHash<QString, int>> outcome) {
            if (!outcome.ok())
                return;
            // When the selected queue is already loaded, its count is left alone:
            // loadPatientsForType() set it from the rows on show, and this background figure may
            // be older.
            for (auto it = outcome.value->cbegin(); it != outcome.value->cend(); ++it)
                if (it.key() != _selected || _queueLoading)
                    _modeCounts.insert(it.key(), it.value());
            scheduleRender();
        });
}

// The subscription ends before the members are destroyed, so no event can call handleEvent() on a
// screen that is being taken down.
CentralMessagingDashboardScreen::~CentralMessagingDashboardScreen() { _subscription.cancel(); }

void CentralMessagingDashboardScreen::handleEvent(const QString& type, const QString& key)
{
    // Patient, appointment, rating, log and sync events can change any queue, so the list and all
    // counts are read again. Templates are not affected, and the editors keep their text.
    if (type != QLatin1String("shared_setting_updated")) {
        loadPatientsForType(_selected);
        loadModeCounts();
        return;
    }
    // A shared setting changed here or on another device. The editors reload only for the
    // selected workflow's own templates and never over edits not yet saved; the profile and
    // the queue (dismissals are shared settings too) always reload.
    const Workflow& w = workflow(_selected);
    if ((key == w.englishKey || key == w.hindiKey) && !_unsaved)
        loadTemplatesForType(_selected, nullptr);
    // An event without a key does not say which setting changed, so the profile is read again to
    // be sure. If that read fails, the earlier profile stays in use.
    if (key == QLatin1String("doctor_profile") || key.isEmpty()) {
        LocalDbService* db = _env.db;
        UiTask::run(
            this, [db] { return db->getDoctorProfile(); },
            [this](UiTask::Outcome<DoctorProfile> outcome) {
                if (outcome.ok()) {
                    _profile = *outcome.value;
                    scheduleRender();
                }
            });
    }
    loadPatientsForType(_selected);
}

// Sets the status line and leaves the drawing to the queued render, so several state changes in a
// row cost one rebuild.
void CentralMessagingDashboardScreen::setStatus(std::optional<QString> text, ClinicalStatusTone tone)
{
    _status = std::move(text);
    _tone = tone;
    scheduleRender();
}

// The full load behind the first display and the Refresh button. The page switches to the loading
// view, profile and templates are read together, and the queue follows once they are in place.
void CentralMessagingDashboardScreen::loadData()
{
    _pageLoading = true;
    _queueLoading = true;
    _error.reset();
    render();
    LocalDbService* db = _env.db;
    auto templates = _env.templates;
    const Workflow w = workflow(_selected);
    const QString key = w.key;
    struct Loaded {
        DoctorProfile profile;
        QString english;
        QString hindi;
    };
    UiTask::run(
        this,
        [db, templates, w] {
            // An exception thrown in this lambda arrives in the next one as a failed outcome,
            // where its type is shown in the page error.
            if (!db)
                throw StateError(QStringLiteral("Local database is unavailable."));
            MessageTemplateService& t = templates();
            return Loaded{db->getDoctorProfile(), t.getTemplate(w.englishKey), t.getTemplate(w.hindiKey)};
        },
        [this, key](UiTask::Outcome<Loaded> outcome) {
            // The queue load is not started on this path, so both loading flags are cleared and
            // settled() is sent here; otherwise the screen would wait forever on a load that never
            // began.
            if (!outcome.ok()) {
                HV_DEBUG("CentralMessaging: ", QStringLiteral("load failed (") + typeName(outcome.failure) + QStringLiteral(")."));
                _error = QStringLiteral("This dashboard could not be loaded (") + typeName(outcome.failure) + QStringLiteral(").");
                _pageLoading = false;
                _queueLoading = false;
                render();
                Q_EMIT settled();
                return;
            }
            _profile = outcome.value->profile;
            // The user may have picked another workflow meanwhile. The profile is valid for all of
            // them, but these two texts are not and must not land in another workflow's editors.
            if (key == _selected) {
                _english = outcome.value->english;
                _hindi = outcome.value->hindi;
                _editorsWorkflow = key;
                _unsaved = false;
                _status = QStringLiteral("Template ready for review");
                _tone = ClinicalStatusTone::success;
            }
            _pageLoading = false;
            render();
            // Uses the current selection and not the key the load began with. This call also sends
            // settled() when the queue is done.
            loadPatientsForType(_selected);
        });
}

// Replaces both editor texts with the stored templates of one workflow. The continuation runs on
// the UI thread after success and after failure, but not when the selection has moved on.
void CentralMessagingDashboardScreen::loadTemplatesForType(const QString& key, std::function<void()> then)
{
    auto templates = _env.templates;
    const Workflow w = workflow(key);
    UiTask::run(
        this,
        [templates, w] {
            MessageTemplateService& t = templates();
            return std::make_pair(t.getTemplate(w.englishKey), t.getTemplate(w.hindiKey));
        },
        [this, key, then](UiTask::Outcome<std::pair<QString, QString>> outcome) {
            // A slow answer for a workflow already left is dropped together with its continuation;
            // the later selection has its own load under way.
            if (key != _selected)
                return;
            if (!outcome.ok()) {
                // The editors still hold another workflow's texts: Save and the message actions
                // stay off until a reload brings this workflow's.
                HV_DEBUG("CentralMessaging: ", QStringLiteral("template load failed (") + typeName(outcome.failure) + QStringLiteral(")."));
                setStatus(QStringLiteral("This workflow's templates could not be loaded. Refresh to try again."),
                          ClinicalStatusTone::danger);
            } else {
                _english = outcome.value->first;
                _hindi = outcome.value->second;
                // Records whose texts the editors now hold. This is what makes canSave() true
                // again after a switch.
                _editorsWorkflow = key;
                _unsaved = false;
                setStatus(QStringLiteral("Template ready for review"), ClinicalStatusTone::success);
            }
            // Also reached after a failed template load, so the patient queue still appears even
            // though messages cannot be prepared yet.
            if (then)
                then();
        });
}

// Reloads the selected workflow's rows and marks patients who opted out. Events, Refresh, a
// finished send and a finished clear all end up here, so overlapping calls are normal and the
// generation number sorts them out.
void CentralMessagingDashboardScreen::loadPatientsForType(const QString& key)
{
    // Each call takes a new number and only the latest may apply its result. With two reloads of
    // "Reminder" numbered 4 and 5, answer 4 is dropped even if it arrives last, although its key
    // still matches.
    const quint64 generation = ++_generation;
    // A reload of a queue on show keeps its rows in place until the new ones are read (the
    // workspace is rebuilt once, with them); an empty or failed queue shows the progress.
    const bool showProgress = _queue.isEmpty() || _error.has_value();
    // The error is cleared only after showProgress has looked at it; the other way round, retrying
    // a failed queue with rows would show no progress.
    _queueLoading = true;
    _error.reset();
    if (showProgress)
        scheduleRender();
    LocalDbService* db = _env.db;
    std::shared_ptr<const Clock> clock = _env.clock;
    UiTask::run(
        this,
        [db, key, clock] {
            if (!db)
                throw StateError(QStringLiteral("appointments_read_unavailable"));
            QList<JsonObject> rows = readQueue(*db, key, clock ? *clock : Clock::system());
            // A patient who asked not to be messaged is listed as such, never as ready (the
            // hand-off refuses them as well); an unreadable list leaves the rows unmarked.
            try {
                const QSet<QString> optedOut = db->records().messagingLimits().optedOutPhones();
                if (!optedOut.isEmpty())
                    for (JsonObject& row : rows) {
                        // Both sides are compared in canonical form, so the way a number was typed
                        // does not hide an opt-out. A number with no canonical form is left
                        // unmarked.
                        const QString phone = PhoneIdentity::canonical(mobileOf(row));
                        if (!phone.isEmpty() && optedOut.contains(phone))
                            row.insert(QStringLiteral("_opted_out"), JsonValue(true));
                    }
            } catch (const HalvyraError&) {
            }
            return rows;
        },
        [this, key, generation](UiTask::Outcome<QList<JsonObject>> outcome) {
            // A dropped answer leaves _queueLoading set and sends no settled(), since the newer
            // load will do both.
            if (generation != _generation || key != _selected)
                return;
            _queueLoading = false;
            if (outcome.ok()) {
                _queue = *outcome.value;
                _modeCounts.insert(key, int(_queue.size()));
            } else {
                HV_DEBUG("CentralMessaging: ",
                         QStringLiteral("Central messaging patient load failed (") + typeName(outcome.failure) + QStringLiteral(")."));
                // The earlier rows stay in _queue beside the error, and the mode's count is
                // unchanged.
                _error = QStringLiteral("This patient queue could not be loaded. Refresh to try again.");
            }
            render();
            Q_EMIT settled();
        });
}

// Switches workflow, asking first when the editors hold unsaved text. Choosing the workflow
// already on show does nothing, so it cannot discard edits.
void CentralMessagingDashboardScreen::selectType(const QString& key)
{
    if (key == _selected)
        return;
    // _selected has to change first, because both loads compare their answers with it. The queue
    // is emptied at once: its rows belong to the old workflow, and their log targets would be
    // worked out under the wrong key.
    const auto go = [this, key] {
        _selected = key;
        _unsaved = false;
        _status.reset();
        _queue.clear();
        render();
        loadTemplatesForType(key, [this, key] { loadPatientsForType(key); });
    };
    if (!_unsaved) {
        go();
        return;
    }
    const QString title = workflow(_selected).title;
    // The answer may come after the screen has been closed, so the callback checks this pointer
    // before it runs the switch.
    QPointer<CentralMessagingDashboardScreen> self(this);
    MessagingScreenParts::ask(this, QStringLiteral("Discard unsaved template changes?"),
                              QStringLiteral("The ") + title
                                  + QStringLiteral(" template has edits that have not been saved. Switching workflow replaces them."),
                              QStringLiteral("Keep editing"), QStringLiteral("Discard changes"), [self, go](bool discard) {
                                  if (self && discard)
                                      go();
                              });
}

// Accepts only "en" as English and treats every other value as Hindi, so _language holds one of
// exactly two values and the tests elsewhere need no third case.
void CentralMessagingDashboardScreen::setLanguage(const QString& language)
{
    _language = language == QLatin1String("en") ? QStringLiteral("en") : QStringLiteral("hi");
    scheduleRender();
}

// Takes the editor's text into the member for the current language. Text that equals the member is
// ignored, so an echo of what render() just put into the editor neither marks it unsaved nor
// starts another render.
void CentralMessagingDashboardScreen::editActiveTemplate(const QString& text)
{
    QString& editor = _language == QLatin1String("hi") ? _hindi : _english;
    if (editor == text)
        return;
    editor = text;
    if (!_suppress) {
        _unsaved = true;
        _status = QStringLiteral("Template has unsaved changes");
        _tone = ClinicalStatusTone::warning;
    }
    scheduleRender();
}

// Replaces the current language's text with a preset, without saving it. The index starts at 0
// while the chips count from 1: index 1 in Hindi reports "Hindi preset 2 applied".
void CentralMessagingDashboardScreen::applyPreset(int index)
{
    const QStringList list = presets(_language, _selected);
    // The list is read again for the current language and workflow, so a chip made for a longer
    // list cannot reach past the end.
    if (index < 0 || index >= list.size())
        return;
    _suppress = true;
    (_language == QLatin1String("hi") ? _hindi : _english) = list[index];
    _suppress = false;
    // A preset counts as an edit: switching workflow asks before dropping it, and a template event
    // does not reload over it.
    _unsaved = true;
    setStatus((_language == QLatin1String("hi") ? QStringLiteral("Hindi") : QStringLiteral("English")) + QStringLiteral(" preset ")
                  + QString::number(index + 1) + QStringLiteral(" applied \u2014 press Save to keep it"),
              ClinicalStatusTone::info);
}

// True only when the editor texts belong to the selected workflow. After a switch from "Reminder"
// to "Birthday" it is false until the birthday templates arrive; saving in between would store
// reminder text under the birthday keys. It is also false before the first load.
bool CentralMessagingDashboardScreen::canSave() const { return !_editorsWorkflow.isEmpty() && _editorsWorkflow == _selected; }

// Stores both languages together, whichever is on show. If it fails, _unsaved keeps its value and
// the texts stay in the editors for another try.
void CentralMessagingDashboardScreen::saveTemplates()
{
    if (!canSave())
        return;
    // Copied on the UI thread, so a switch of workflow while the task runs cannot change what is
    // written or under which key.
    const Workflow w = workflow(_selected);
    const QString english = _english;
    const QString hindi = _hindi;
    auto templates = _env.templates;
    UiTask::run(
        this,
        [templates, w, english, hindi] {
            MessageTemplateService& t = templates();
            t.saveTemplate(w.englishKey, english);
            t.saveTemplate(w.hindiKey, hindi);
        },
        [this, w](UiTask::Outcome<void> outcome) {
            if (outcome.ok()) {
                _unsaved = false;
                setStatus(w.title + QStringLiteral(" template saved"), ClinicalStatusTone::success);
            } else {
                HV_DEBUG("Messaging: ", QStringLiteral("template save failed (") + typeName(outcome.failure) + QStringLiteral(")."));
                setStatus(QStringLiteral("That template was not saved. Your edits are still here -- try again."), ClinicalStatusTone::danger);
            }
            Q_EMIT settled();
        });
}

// Gives the chosen language's text, or the other language's when the chosen one is blank. With
// Hindi selected and only spaces in it, the English text is sent. Trimming is for the test only;
// the text itself is returned untouched.
QString CentralMessagingDashboardScreen::activeTemplate() const
{
    if (_language == QLatin1String("hi"))
        return TextUtils::trim(_hindi).isEmpty() ? _english : _hindi;
    return TextUtils::trim(_english).isEmpty() ? _hindi : _english;
}

// Returns why a message cannot be built yet, or nothing when it can. buildMessageFor()
// dereferences _profile once this is empty, so it relies on a missing profile being reported here
// as an issue.
std::optional<QString> CentralMessagingDashboardScreen::setupIssue() const
{
    return MessageTemplateService::messageSetupIssue(activeTemplate(), _profile ? &*_profile : nullptr);
}

// The gate in front of preview, copy, test and send. It is not a pure test: on refusal it also
// puts the reason in the status line, so callers just return.
bool CentralMessagingDashboardScreen::canPrepareMessage()
{
    if (const auto issue = setupIssue()) {
        setStatus(*issue, ClinicalStatusTone::warning);
        return false;
    }
    if (!canSave()) {
        setStatus(QStringLiteral("This workflow's templates could not be loaded. Refresh to try again."), ClinicalStatusTone::danger);
        return false;
    }
    return true;
}

// Uses the clinic's phone, or the WhatsApp number when that is empty. An unloaded profile or a
// number that cannot be formatted gives an empty link.
QString CentralMessagingDashboardScreen::bookingLink() const
{
    if (!_profile)
        return QString();
    const QString clinicPhone = _profile->value(DoctorProfile::Field::clinicPhone);
    const QString phone = clinicPhone.isEmpty() ? _profile->value(DoctorProfile::Field::whatsappNumber) : clinicPhone;
    if (WhatsAppLauncher::formatPhone(phone).isEmpty())
        return QString();
    return _env.launcher().bookingLink(phone);
}

// Fills the active template for one row. When setup is incomplete it returns the issue's text
// instead, which the live preview then shows; the actions that send or copy must call
// canPrepareMessage() first so that this text is not taken for a message.
QString CentralMessagingDashboardScreen::buildMessageFor(const JsonObject& entry) const
{
    if (const auto issue = setupIssue())
        return *issue;
    using F = DoctorProfile::Field;
    const DoctorProfile& p = *_profile;
    const bool hindi = _language == QLatin1String("hi");
    const QString doctorHi = p.value(F::doctorNameHindi);
    const QString clinicHi = p.value(F::clinicNameHindi);
    const QString clinicPhone = p.value(F::clinicPhone);
    const Clock& clock = _env.clock ? *_env.clock : Clock::system();
    // The Hindi names are chosen one by one. With a Hindi doctor name but no Hindi clinic name, a
    // Hindi message carries the first in Hindi and the second from the ordinary clinic field.
    const MessageTemplateService::Values values{
        {QStringLiteral("patient_name"), nameOf(entry)},
        {QStringLiteral("doctor_name"), hindi && !doctorHi.isEmpty() ? doctorHi : p.value(F::doctorName)},
        {QStringLiteral("clinic_name"), hindi && !clinicHi.isEmpty() ? clinicHi : p.value(F::clinicName)},
        {QStringLiteral("clinic_phone"), clinicPhone.isEmpty() ? p.value(F::whatsappNumber) : clinicPhone},
        {QStringLiteral("google_review_link"), TextUtils::trim(p.value(F::googleReviewLink))},
        {QStringLiteral("booking_link"), bookingLink()},
        {QStringLiteral("date"), dateLabelOf(entry, clock)},
    };
    return MessageTemplateService::parseTemplate(activeTemplate(), values);
}

// Supplies a row for preview, copy and test: the first of the queue, or a blank one, with the gaps
// filled. The given number is used only where the row has none; it does not replace a patient's
// number.
JsonObject CentralMessagingDashboardScreen::previewPatient(const std::optional<QString>& mobileOverride) const
{
    JsonObject entry = _queue.isEmpty() ? JsonObject() : _queue.first();
    if (entry.value(QStringLiteral("patient_name")).isNull())
        entry.insert(QStringLiteral("patient_name"), QStringLiteral("Patient"));
    if (entry.value(QStringLiteral("patient_mobile")).isNull())
        entry.insert(QStringLiteral("patient_mobile"),
                     mobileOverride.value_or(_profile ? _profile->value(DoctorProfile::Field::whatsappNumber) : QString()));
    if (entry.value(QStringLiteral("appointment_date")).isNull()) {
        const Clock& clock = _env.clock ? *_env.clock : Clock::system();
        // A row without an appointment date gets one 48 hours ahead, so a preview made on Monday
        // names Wednesday.
        entry.insert(QStringLiteral("appointment_date"), ClinicDateTime::now(clock).toLocal().plusMicros(48 * kHourMicros).toIsoString());
    }
    return entry;
}

QString CentralMessagingDashboardScreen::previewText() const { return buildMessageFor(previewPatient()); }

void CentralMessagingDashboardScreen::previewMessage()
{
    if (!canPrepareMessage())
        return;
    MessagingScreenParts::showText(this, workflow(_selected).title + QStringLiteral(" preview"), previewText());
}

// Copies the message for the preview row, so with a filled queue it carries the first patient's
// name. The success status appears only if the copy function exists and reports success.
void CentralMessagingDashboardScreen::copyMessage()
{
    if (!canPrepareMessage())
        return;
    if (_env.copyText && _env.copyText(previewText()))
        setStatus(QStringLiteral("Message copied and ready to paste"), ClinicalStatusTone::success);
}

// Opens WhatsApp on the clinic's own number with the preview message. Nothing is written to the
// message log, so the attempts shown for the first patient do not change.
void CentralMessagingDashboardScreen::sendTest()
{
    if (!canPrepareMessage())
        return;
    const QString number = _profile ? _profile->value(DoctorProfile::Field::whatsappNumber) : QString();
    if (number.isEmpty()) {
        setStatus(QStringLiteral("Add a WhatsApp number in Doctor Setup first"), ClinicalStatusTone::danger);
        return;
    }
    const QString message = buildMessageFor(previewPatient(number));
    auto launcher = _env.launcher;
    UiTask::run(
        this, [launcher, message, number] { return launcher().launchWithResult(message, number); },
        [this](UiTask::Outcome<WhatsAppLaunchResult> outcome) {
            // A task that failed has no launch outcome to explain, so it is reported with the text
            // for consentUnavailable.
            if (outcome.ok() && outcome.value->outcome == WhatsAppLaunchOutcome::opened)
                setStatus(QStringLiteral("WhatsApp opened for the clinic test number"), ClinicalStatusTone::success);
            else
                setStatus(WhatsAppLauncher::outcomeMessage(outcome.ok() ? outcome.value->outcome : WhatsAppLaunchOutcome::consentUnavailable),
                          ClinicalStatusTone::danger);
            Q_EMIT settled();
        });
}

// Hands one patient's message to WhatsApp and records it. Checks and text are done here on the UI
// thread, launch and logging in the task. Each early end sends settled() itself; success leaves
// that to the queue reload.
void CentralMessagingDashboardScreen::sendIndividualMessage(const ClinicalMessagePatient& row)
{
    if (!canPrepareMessage())
        return;
    const QString w = _selected;
    // The row carries the entry's log target: two appointments of one patient stay apart.
    JsonObject entry;
    // A reload may have removed the row since it was drawn. The entry then stays empty, has no
    // phone, and the check below ends the send.
    for (const JsonObject& e : _queue) {
        if (logTargetOf(w, e) == row.patientId) {
            entry = e;
            break;
        }
    }
    const QString phone = TextUtils::trim(mobileOf(entry));
    if (phone.isEmpty()) {
        setStatus(QStringLiteral("This patient has no WhatsApp-ready phone number"), ClinicalStatusTone::danger);
        Q_EMIT settled();
        return;
    }
    const QString target = TextUtils::trim(logTargetOf(w, entry));
    const QString type = workflow(w).messageType;
    const QString message = buildMessageFor(entry);
    LocalDbService* db = _env.db;
    auto launcher = _env.launcher;
    struct Sent {
        bool opened = false;
        std::optional<WhatsAppLaunchOutcome> refused;
    };
    // Lets the second lambda know whether WhatsApp opened even when the first one threw and so
    // returned no Sent value. It is shared because both lambdas hold it, and atomic because they
    // run on different threads.
    auto opened = std::make_shared<std::atomic<bool>>(false);
    UiTask::run(
        this,
        [db, launcher, target, type, message, phone, opened]() -> Sent {
            // Checked before the launch: without a binding or a target the send could not be
            // recorded, so WhatsApp is not opened at all.
            const auto binding = db && db->database() ? db->records().captureBinding() : std::nullopt;
            if (!binding || target.isEmpty())
                throw StateError(QStringLiteral("message_history_unavailable"));
            const WhatsAppLaunchResult result = launcher().launchWithResult(message, phone);
            if (result.outcome != WhatsAppLaunchOutcome::opened)
                return {false, result.outcome};
            // Set before logging on purpose. If logging throws, the user is told that WhatsApp did
            // open and to check first, instead of being invited to send the message twice.
            opened->store(true);
            // Passes the binding taken before the launch, so the record is tied to the scope the
            // message was prepared in.
            db->records().messageLogs().logMessageOpened(target, type, binding);
            return {true, std::nullopt};
        },
        [this, w, opened](UiTask::Outcome<Sent> outcome) {
            // The user has moved to another workflow, whose status line should not show this
            // result. The log entry, if any, is already written.
            if (w != _selected) {
                Q_EMIT settled();
                return;
            }
            if (!outcome.ok()) {
                setStatus(opened->load() ? QStringLiteral("WhatsApp opened, but history could not be refreshed. Check before trying again.")
                                         : QStringLiteral("The message could not be prepared. Refresh this queue and try again."),
                          ClinicalStatusTone::warning);
                Q_EMIT settled();
                return;
            }
            if (outcome.value->refused) {
                setStatus(WhatsAppLauncher::outcomeMessage(*outcome.value->refused), ClinicalStatusTone::danger);
                Q_EMIT settled();
                return;
            }
            // The new attempt shows up because the counts are read again; this reload also sends
            // settled().
            loadPatientsForType(w);
        });
}

// Dismisses the patients on show from this workflow after a confirmation. The workflow's flag sets
// both wording and effect: birthdays ask "Clear Birthday wishes for today?", reviews ask
// "Permanently remove Review requests?".
void CentralMessagingDashboardScreen::clearVisibleQueue()
{
    if (_queue.isEmpty())
        return;
    const Workflow w = workflow(_selected);
    const qsizetype count = _queue.size();
    const QString title = w.clearsPermanently ? QStringLiteral("Permanently remove ") + w.title + u'?'
                                              : QStringLiteral("Clear ") + w.title + QStringLiteral(" for today?");
    const QString message =
        w.clearsPermanently
            ? QStringLiteral("These ") + QString::number(count) + QStringLiteral(" patients are removed from ") + w.title
                  + QStringLiteral(" for good and will not appear again. Patient records remain unchanged, but the follow-up is not "
                                   "recoverable from this screen.")
            : QStringLiteral("This hides the currently visible patients from this dashboard for today. Patient records remain unchanged.");
    // The ids are gathered before the question is asked, so patients who join the queue while the
    // dialog is open are not dismissed with the rest.
    QStringList patients;
    for (const JsonObject& e : _queue) {
        const QString id = patientIdOf(e);
        if (!id.isEmpty())
            patients.append(id);
    }
    QPointer<CentralMessagingDashboardScreen> self(this);
    MessagingScreenParts::ask(
        this, title, message, QStringLiteral("Cancel"), w.clearsPermanently ? QStringLiteral("Remove permanently") : QStringLiteral("Hide for today"),
        [self, w, patients](bool confirmed) {
            if (!self || !confirmed)
                return;
            LocalDbService* db = self->_env.db;
            UiTask::run(
                self.data(),
                [db, w, patients] {
                    int cleared = 0;
                    // Each patient is tried separately, so one failure does not stop the others;
                    // the return value counts only those that worked.
                    for (const QString& id : patients) {
                        try {
                            db->records().outreachLists().dismissPatientFromDashboard(w.key, id, w.clearsPermanently);
                            ++cleared;
                        } catch (const std::exception&) {
                            HV_DEBUG("Messaging: ", QStringLiteral("dismiss failed (") + HalvyraError::typeNameOf(std::current_exception())
                                                        + QStringLiteral(")."));
                        }
                    }
                    return cleared;
                },
                [self, w, total = int(patients.size())](UiTask::Outcome<int> outcome) {
                    if (!self)
                        return;
                    // A task that failed as a whole counts as nothing cleared. With 5 patients and
                    // 3 successes the status reads "3 cleared, 2 still in the queue."
                    const int cleared = outcome.ok() ? *outcome.value : 0;
                    const int remaining = total - cleared;
                    if (remaining == 0)
                        self->setStatus(QString::number(cleared) + (w.clearsPermanently ? QStringLiteral(" removed permanently")
                                                                                         : QStringLiteral(" hidden for today")),
                                        ClinicalStatusTone::neutral);
                    else if (cleared > 0)
                        self->setStatus(QString::number(cleared) + QStringLiteral(" cleared, ") + QString::number(remaining)
                                            + QStringLiteral(" still in the queue."),
                                        ClinicalStatusTone::warning);
                    else
                        self->setStatus(QStringLiteral("Nothing was cleared. All ") + QString::number(remaining)
                                            + QStringLiteral(" are still in the queue."),
                                        ClinicalStatusTone::danger);
                    // Done after full, partial and failed clears alike, so the list shows what was
                    // really stored.
                    self->loadPatientsForType(w.key);
                });
        });
}

// Turns the queue into the rows the workspace shows. The patientId field carries the log target,
// not the patient's number, and sendIndividualMessage() finds the entry again by that same value.
QList<ClinicalMessagePatient> CentralMessagingDashboardScreen::displayPatients() const
{
    QList<ClinicalMessagePatient> rows;
    const Clock& clock = _env.clock ? *_env.clock : Clock::system();
    for (const JsonObject& e : _queue) {
        const JsonValue& c = e.value(QStringLiteral("_send_count"));
        const qint64 count = c.isInteger() ? c.toInteger() : 0;
        ClinicalMessagePatient row;
        row.patientId = logTargetOf(_selected, e);
        row.name = nameOf(e);
        row.mobile = mobileOf(e);
        row.detail = dateLabelOf(e, clock);
        // An opt-out outranks the attempts: such a patient shows as "Opted out" even with earlier
        // sends. Otherwise a count of 0 reads "Ready" and 3 reads "Attempts 3".
        if (e.value(QStringLiteral("_opted_out")).toBool()) {
            row.statusLabel = QStringLiteral("Opted out");
            row.tone = ClinicalStatusTone::neutral;
        } else {
            row.statusLabel = count < 1 ? QStringLiteral("Ready") : QStringLiteral("Attempts ") + QString::number(count);
            row.tone = count < 1 ? ClinicalStatusTone::info : ClinicalStatusTone::success;
        }
        rows.append(row);
    }
    return rows;
}

// Counts the rows still to be sent. Of 10 rows with 3 attempted and 2 others opted out, 5 are
// ready, while the mode list shows the queue's full size of 10.
QString CentralMessagingDashboardScreen::readyCount() const
{
    int ready = 0;
    for (const JsonObject& e : _queue)
        if (e.value(QStringLiteral("_send_count")).toInteger() == 0 && !e.value(QStringLiteral("_opted_out")).toBool())
            ++ready;
    return QString::number(ready) + QStringLiteral(" ready");
}

// Makes a new row of chips for the current language and workflow at each call. Without presets it
// gives an empty widget, so the caller need not handle null.
QWidget* CentralMessagingDashboardScreen::presetFooter()
{
    const QStringList list = presets(_language, _selected);
    if (list.isEmpty())
        return new QWidget;
    QList<QWidget*> chips;
    for (int i = 0; i < list.size(); ++i) {
        auto* chip = new ClinicalButton(QStringLiteral("Preset ") + QString::number(i + 1), ClinicalButtonVariant::quiet,
                                        [this, i] { applyPreset(i); });
        chip->setIcon(ClinicalIcon::editNote);
        chip->setObjectName(QStringLiteral("hub-preset-") + QString::number(i + 1));
        chips.append(chip);
    }
    QWidget* label = ShellWidgets::text(QStringLiteral("Approved presets"), ShellWidgets::Role::label);
    return ShellWidgets::column({label, ShellWidgets::row(chips, 8)}, 8);
}

// Asks for one render when control returns to the event loop. Further requests before then are
// absorbed by the flag, so a burst of changes rebuilds the workspace once.
void CentralMessagingDashboardScreen::scheduleRender()
{
    if (_renderQueued)
        return;
    _renderQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before rendering, so a change made during the render can queue another one
            // instead of being lost.
            _renderQueued = false;
            render();
        },
        Qt::QueuedConnection);
}

// Rebuilds the view from the members and changes none of the queue, template or status state
// itself. It must run on the UI thread; load results call it directly, smaller changes go through
// scheduleRender().
void CentralMessagingDashboardScreen::render()
{
    _stack->setCurrentWidget(_pageLoading ? _stack->widget(0) : _page);
    _chip->setLabel(readyCount());
    // Keep the caret where it was across the rebuild of the editor pane.
    std::optional<int> caret;
    // The position is noted only if the editor has the focus, so a background refresh does not
    // pull the focus into it.
    if (ClinicalTextField* field = _workspace->templateField())
        if (ClinicalPlainTextEdit* edit = field->multilineEditor(); edit && edit->hasFocus())
            caret = edit->textCursor().position();
    ClinicalMessagingWorkspace::Options o;
    // The selected mode shows the size of the queue on display. While that queue is loading, and
    // for all other modes, the last known count is used, or 0 if none has arrived.
    for (const Workflow& w : workflows())
        o.modes.append({w.key, w.title, w.description, iconFor(w.key),
                        w.key == _selected && !_queueLoading ? int(_queue.size()) : _modeCounts.value(w.key, 0)});
    o.selectedModeId = _selected;
    o.onModeSelected = [this](const QString& key) { selectType(key); };
    o.patients = displayPatients();
    o.loading = _queueLoading;
    o.queueError = _error;
    o.language = _language;
    o.onLanguageChanged = [this](const QString& language) { setLanguage(language); };
    o.templateText = _language == QLatin1String("hi") ? _hindi : _english;
    o.onTemplateChanged = [this](const QString& text) { editActiveTemplate(text); };
    o.editorTitle = workflow(_selected).title + QStringLiteral(" template");
    o.editorDescription = QStringLiteral("Edit the selected language without changing patient data or queue rules.");
    // Called without the canPrepareMessage() gate, so before setup is complete the preview pane
    // shows what is missing.
    o.previewText = previewText();
    o.statusLabel = _status;
    o.statusTone = _tone;
    // The save callback is left unset until the editors hold the selected workflow's texts;
    // saveTemplates() makes the same check again.
    if (canSave())
        o.onSaveTemplate = [this] { saveTemplates(); };
    o.onPreview = [this] { previewMessage(); };
    o.onCopy = [this] { copyMessage(); };
    o.onSendTest = [this] { sendTest(); };
    o.onRefresh = [this] { loadPatientsForType(_selected); };
    if (!_queue.isEmpty())
        o.onClearQueue = [this] { clearVisibleQueue(); };
    o.onOpenWhatsApp = [this](const ClinicalMessagePatient& row) { sendIndividualMessage(row); };
    o.footer = [this] { return presetFooter(); };
    _workspace->setOptions(std::move(o));
    if (caret) {
        // The field is asked for again because setOptions() may have replaced the one seen above.
        if (ClinicalTextField* field = _workspace->templateField()) {
            if (ClinicalPlainTextEdit* edit = field->multilineEditor()) {
                edit->setFocus(Qt::OtherFocusReason);
                QTextCursor cursor = edit->textCursor();
                // The new text may be shorter, for instance after a preset: a caret at 120 in a
                // text of 80 characters goes to 80, the end.
                cursor.setPosition(std::min<int>(*caret, edit->toPlainText().size()));
                edit->setTextCursor(cursor);
            }
        }
    }
}
