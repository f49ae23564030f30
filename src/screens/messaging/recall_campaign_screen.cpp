/*
 * Shows a campaign's patient queue and lets the user open a WhatsApp message, confirm an
 * appointment, send a reply or remove a patient. The queue query, the modes and much of the
 * wording come from the config. loadData() reads in a background task, its completion stores rows,
 * profile and templates in members, and render() rebuilds the workspace from those members. A
 * patient action marks the patient in _inFlight, works in a task, and ends in finish(), which
 * clears the mark and either reloads or redraws.
 */
#include "screens/messaging/recall_campaign_screen.h"

#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "runtime/ui_task.h"
#include "screens/messaging/messaging_screen_parts.h"
#include "screens/messaging/recall_booking_reply.h"
#include "screens/shell_widgets.h"
#include "services/app_event_bus.h"
#include "services/appointments/appointment_service.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/outreach/message_log_store.h"
#include "services/outreach/message_template_service.h"
#include "services/outreach/whatsapp_launcher.h"
#include "services/outreach/whatsapp_recall_service.h"
#include "services/visits/appointment_database_rebound.h"
#include "services/visits/appointment_records.h"
#include "utils/clinic_date_time.h"
#include "widgets/clinical/clinical_action_sheet.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_messaging_workspace.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"

#include <QStackedLayout>

namespace {

const QString kLog = QStringLiteral("Messaging: ");

// Carries one load back from the task as a single value, so the screen replaces rows, profile and
// templates together, or keeps the old ones together when the load fails.
struct Loaded {
    QList<RecallCampaignScreen::Row> rows;
    // Rows left out of the list above because their phone is blank; the two counts add up to what
    // the query returned.
    int withoutPhone = 0;
    DoctorProfile profile;
    // Keyed by template key, holding the English and the Hindi text of each mode.
    QHash<QString, QString> templates;
};

// The write binding and the days offered under it. reply() later writes with this same binding and
// finds the chosen day by its index in this list, so the two must travel together.
struct Bound {
    LocalWriteBinding binding;
    QList<QDate> days;
};

// historyFailed is kept apart from refused because the chat did open: the queue is then reloaded
// and the user is told to check before sending again. refused stands for any launch outcome other
// than opened.
enum class OpenEnd { opened, refused, historyFailed };
struct OpenResult {
    OpenEnd end = OpenEnd::refused;
    WhatsAppLaunchOutcome outcome = WhatsAppLaunchOutcome::openFailed;
};

}  // namespace

RecallCampaignScreen::RecallCampaignScreen(Config config, MessagingScreensEnvironment env, QWidget* parent)
    : QWidget(parent), _config(std::move(config)), _env(std::move(env))
{
    setObjectName(_config.objectName);
    _mode = _config.modes.isEmpty() ? QString() : _config.modes.first().id;
    // render() picks the page by number: the loading view is added first and is index 0, the
    // scaffold is index 1. Changing the order of the addWidget calls would swap them.
    _stack = new QStackedLayout(this);
    auto* loadingView = new ClinicalStateView(ClinicalStateKind::loading, _config.loadingTitle);
    loadingView->setMessage(_config.loadingMessage);
    _stack->addWidget(ShellWidgets::page(loadingView, 1180, _config.objectName + QStringLiteral("-loading")));

    // Starts with empty options; render() supplies the content and the callbacks.
    _workspace = new ClinicalMessagingWorkspace(ClinicalMessagingWorkspace::Options{});
    auto* scaffold = new ClinicalScaffold(_workspace);
    auto* header = new ClinicalPageHeader(_config.title);
    header->setEyebrow(_config.eyebrow);
    header->setSubtitle(_config.subtitle);
    _chip = new ClinicalStatusChip(QString(), _config.countTone);
    header->setStatus(_chip);
    header->setShowBackControl(true);
    if (_config.setupScreen) {
        auto* setup = new ClinicalButton(_config.setupLabel, ClinicalButtonVariant::secondary, [this] {
            // The navigator is looked up when the button is pressed, not at construction; without
            // one the press does nothing.
            if (ClinicalNavigator* nav = ClinicalNavigator::of(this))
                nav->push(_config.setupScreen(_env));
        });
        setup->setObjectName(QStringLiteral("campaign-message-setup"));
        header->setActions({setup});
    }
    scaffold->setHeader(header);
    scaffold->setMaxContentWidth(1440);
    scaffold->setScrollable(false);
    _workspace->setMeasuredFrom(scaffold);  // its header stands above the workspace
    _stack->addWidget(scaffold);

    // An event from the configured set triggers a full reload and its content is not read. Without
    // a bus the queue is refreshed only by the user or after an action.
    if (AppEventBus* bus = _env.bus)
        _subscription = bus->onAny(_config.events, [this](const AppEvent&) { loadData(); }, this);
    render();
    loadData();
}

// Cancelled first, so that the bus cannot call the handler with a destroyed screen.
RecallCampaignScreen::~RecallCampaignScreen() { _subscription.cancel(); }

// The local calendar day, from the injected clock when there is one. The offered days and the date
// in the message both start from it.
QDate RecallCampaignScreen::today() const
{
    const Clock& clock = _env.clock ? *_env.clock : Clock::system();
    return ClinicDateTime::now(clock).toLocal().date();
}

// Returns a reference into _config, so it holds as long as the screen does. The mode list must
// have at least one entry, because an unmatched id falls back to the first.
const RecallCampaignScreen::Mode& RecallCampaignScreen::currentMode() const
{
    for (const Mode& m : _config.modes)
        if (m.id == _mode)
            return m;
    return _config.modes.first();
}

// Returns a copy, which a task can keep while a reload replaces _rows. The result is empty when
// the patient has left the queue or was dropped for a blank phone.
std::optional<RecallCampaignScreen::Row> RecallCampaignScreen::rowOf(const QString& patientNumber) const
{
    for (const Row& r : _rows)
        if (r.patientNumber == patientNumber)
            return r;
    return std::nullopt;
}

void RecallCampaignScreen::loadData()
{
    // Numbers the loads so that a slow one cannot overwrite a newer one. If loads 4 and 5 are both
    // running, the completion of load 4 finds _generation at 5 and returns without storing,
    // rendering or emitting settled().
    const quint64 generation = ++_generation;
    _loading = true;
    _loadError.reset();
    render();
    // What the task needs is copied here, so the reading code does not touch the screen's members
    // while the UI may be changing them.
    LocalDbService* db = _env.db;
    auto read = _config.read;
    auto templates = _env.templates;
    QStringList keys;
    QStringList types;
    for (const Mode& m : _config.modes) {
        // Both languages of each mode are read at once, two modes giving four keys, so switching
        // mode or language later needs no database read.
        keys << m.englishKey << m.hindiKey;
        types << m.logType;
    }
    UiTask::run(
        this,
        [db, read, templates, keys, types]() -> Loaded {
            // Throwing makes the outcome a failure, which the completion turns into the configured
            // load error.
            if (!db || !db->database())
                throw StateError(QStringLiteral("Local database is unavailable."));
            Loaded out;
            QList<Row> rows = read(*db);
            out.profile = db->getDoctorProfile();
            MessageTemplateService& service = templates();
            for (const QString& key : keys)
                out.templates.insert(key, service.getTemplate(key));
            QStringList numbers;
            for (const Row& r : rows)
                numbers << r.patientNumber;
            QHash<QString, QHash<QString, qint64>> counts;
            // One call per log type covers the whole patient list: two types and 50 patients take
            // 2 calls instead of 100.
            for (const QString& type : types)
                counts.insert(type, db->records().messageLogs().getMessageSentCounts(numbers, type));
            for (Row& r : rows) {
                // A patient without a phone is counted but not listed. If 12 rows are read and 2
                // have blank phones, the queue shows 10 and the chip says "2 without phone".
                if (TextUtils::trim(r.phone).isEmpty()) {
                    ++out.withoutPhone;
                    continue;
                }
                // Counts are stored for every mode's log type, so displayPatients() can change
                // mode without reading again. The lookup uses the trimmed number, and a patient
                // missing from the counts gets 0.
                for (const QString& type : types)
                    r.attempts.insert(type, int(counts.value(type).value(TextUtils::trim(r.patientNumber), 0)));
                out.rows.append(r);
            }
            return out;
        },
        [this, generation](UiTask::Outcome<Loaded> outcome) {
            if (generation != _generation)
                return;
            _loading = false;
            if (outcome.ok()) {
                // These members are replaced only on success. After a failed load the previous
                // queue stays in place, with _loadError shown beside it.
                _rows = outcome.value->rows;
                _withoutPhone = outcome.value->withoutPhone;
                _profile = outcome.value->profile;
                _templates = outcome.value->templates;
            } else {
                // Logs the kind of failure but not its message text.
                DebugLog::print(kLog, QString(_config.loadLogName + QStringLiteral(" load failed (")
                                              + HalvyraError::typeNameOf(outcome.failure) + QStringLiteral(").")));
                _loadError = _config.loadError;
            }
            render();
            Q_EMIT settled();
        });
}

// Missing phones take precedence over the queue size, since they are patients the user would
// otherwise not notice are absent.
QString RecallCampaignScreen::chipText() const
{
    if (_withoutPhone > 0)
        return QString::number(_withoutPhone) + QStringLiteral(" without phone");
    return QString::number(_rows.size()) + _config.countSuffix;
}

// Gives an empty string when the key has not been loaded, as in the renders before the first load
// completes.
QString RecallCampaignScreen::activeTemplate() const
{
    const Mode& m = currentMode();
    return _templates.value(_language == QLatin1String("hi") ? m.hindiKey : m.englishKey);
}

// An empty result means that nothing blocks the message. Campaigns with checksSetup off skip the
// check altogether.
std::optional<QString> RecallCampaignScreen::setupIssue() const
{
    if (!_config.checksSetup)
        return std::nullopt;
    return MessageTemplateService::messageSetupIssue(activeTemplate(), _profile ? &*_profile : nullptr);
}

// The gate before a message is shown, copied or sent. It sets the notice itself, so a caller that
// gets false just has to stop and, where it holds a mark on the patient, call finish().
bool RecallCampaignScreen::canPrepareMessage()
{
    if (const auto issue = setupIssue()) {
        setNotice(*issue, ClinicalStatusTone::warning);
        return false;
    }
    return true;
}

// The WhatsApp number is used only when the clinic phone is empty. A number that formatPhone()
// reduces to nothing gives no link, so the placeholder is filled with empty text.
QString RecallCampaignScreen::bookingLink() const
{
    if (!_profile)
        return QString();
    QString number = _profile->value(DoctorProfile::Field::clinicPhone);
    if (number.isEmpty())
        number = _profile->value(DoctorProfile::Field::whatsappNumber);
    if (WhatsAppLauncher::formatPhone(number).isEmpty())
        return QString();
    return _env.launcher().bookingLink(number);
}

// Fills the active template for one patient. A setup issue is returned in place of the message so
// that the live preview shows what is missing; code that sends calls canPrepareMessage() first, so
// that text does not go out.
QString RecallCampaignScreen::messageFor(const QString& name) const
{
    if (const auto issue = setupIssue())
        return *issue;
    if (!_profile)
        return QStringLiteral("Complete Doctor Setup to preview this message.");
    const DoctorProfile& p = *_profile;
    const bool hindi = _language == QLatin1String("hi");
    // Falls back field by field, not for the whole message: in Hindi, with doctorNameHindi blank
    // and clinicNameHindi filled, the doctor's name is the English one and the clinic's name the
    // Hindi one.
    const auto pick = [&](DoctorProfile::Field hi, DoctorProfile::Field en) {
        return hindi && !p.value(hi).isEmpty() ? p.value(hi) : p.value(en);
    };
    QString phone = p.value(DoctorProfile::Field::clinicPhone);
    if (phone.isEmpty())
        phone = p.value(DoctorProfile::Field::whatsappNumber);
    const QString review = _config.checksSetup ? TextUtils::trim(p.value(DoctorProfile::Field::googleReviewLink))
                                               : p.value(DoctorProfile::Field::googleReviewLink);
    return MessageTemplateService::parseTemplate(
        activeTemplate(), {{QStringLiteral("patient_name"), name},
                           {QStringLiteral("doctor_name"), pick(DoctorProfile::Field::doctorNameHindi, DoctorProfile::Field::doctorName)},
                           {QStringLiteral("clinic_name"), pick(DoctorProfile::Field::clinicNameHindi, DoctorProfile::Field::clinicName)},
                           {QStringLiteral("clinic_phone"), phone},
                           {QStringLiteral("google_review_link"), review},
                           {QStringLiteral("booking_link"), bookingLink()},
                           {QStringLiteral("date"), MessagingScreenParts::shortDay(today())}});
}

// The label and tone come from the attempts logged under the current mode's type, so the same
// patient can show a different status in another mode.
QList<ClinicalMessagePatient> RecallCampaignScreen::displayPatients() const
{
    QList<ClinicalMessagePatient> out;
    const QString type = currentMode().logType;
    for (const Row& r : _rows) {
        const auto [label, tone] = _config.status(r.attempts.value(type, 0));
        out.append({r.patientNumber, r.name, r.phone, _config.detail(r), label, tone});
    }
    return out;
}

// For callers that do not go on to finish(). Completions that do set _notice and _tone directly,
// because finish() leads to a render anyway.
void RecallCampaignScreen::setNotice(std::optional<QString> text, ClinicalStatusTone tone)
{
    _notice = std::move(text);
    _tone = tone;
    render();
}

// Unknown ids and the mode already selected are ignored. A real change drops the notice, which
// spoke of something done in the previous mode.
void RecallCampaignScreen::selectMode(const QString& id)
{
    bool known = false;
    for (const Mode& m : _config.modes)
        known = known || m.id == id;
    if (!known || id == _mode)
        return;
    _mode = id;
    _notice.reset();
    _tone = ClinicalStatusTone::neutral;
    render();
}

// Other codes are ignored, so _language changes only to "en" or "hi". The notice is kept, unlike
// in selectMode().
void RecallCampaignScreen::setLanguage(const QString& language)
{
    if (language != QLatin1String("en") && language != QLatin1String("hi"))
        return;
    _language = language;
    render();
}

// The common end of the patient actions. The mark must be cleared on each way out, or later
// actions on this patient would be ignored. A notice set beforehand survives the reload, because
// loadData() leaves it alone.
void RecallCampaignScreen::finish(const QString& patientNumber, bool reload)
{
    _inFlight.remove(patientNumber);
    if (reload) {
        // Emitting settled() here as well would announce the end before the new rows are in place.
        loadData();  // settles when the queue is read again
        return;
    }
    render();
    Q_EMIT settled();
}

// Opens the current mode's message for one patient and logs it. The _inFlight test makes a second
// press do nothing until the first has finished.
void RecallCampaignScreen::openPatient(const QString& patientNumber)
{
    if (_inFlight.contains(patientNumber))
        return;
    if (!canPrepareMessage()) {
        Q_EMIT settled();
        return;
    }
    const std::optional<Row> row = rowOf(patientNumber);
    const QString message = messageFor(row ? row->name : QStringLiteral("Patient"));
    const QString phone = row ? row->phone : QString();
    const QString type = currentMode().logType;
    // Marked after the setup check, so the early return above has no mark to clear.
    _inFlight.insert(patientNumber);
    LocalDbService* db = _env.db;
    auto launcher = _env.launcher;
    UiTask::run(
        this,
        [db, launcher, patientNumber, message, phone, type]() -> OpenResult {
            // The binding is captured before the chat is opened: when the history could not be
            // written at all, no message goes out unrecorded.
            const auto binding = db ? db->records().captureBinding() : std::nullopt;
            if (!binding || TextUtils::trim(patientNumber).isEmpty())
                throw StateError(QStringLiteral("message_history_unavailable"));
            const WhatsAppLaunchResult result = launcher().launchWithResult(message, phone);
            if (result.outcome != WhatsAppLaunchOutcome::opened)
                return {OpenEnd::refused, result.outcome};
            try {
                // A failure from here on must not escape as an exception, since the completion
                // would then say the message could not be prepared although the chat is already
                // open.
                db->records().messageLogs().logMessageOpened(patientNumber, type, binding);
            } catch (...) {
                return {OpenEnd::historyFailed, result.outcome};
            }
            return {OpenEnd::opened, result.outcome};
        },
        [this, patientNumber](UiTask::Outcome<OpenResult> outcome) {
            // A plain success has no branch: the notice stays as it was and the reloaded row shows
            // the new attempt count.
            if (!outcome.ok()) {
                _notice = QStringLiteral("The message could not be prepared. Refresh this queue and try again.");
                _tone = ClinicalStatusTone::warning;
            } else if (outcome.value->end == OpenEnd::refused) {
                _notice = WhatsAppLauncher::outcomeMessage(outcome.value->outcome);
                _tone = ClinicalStatusTone::danger;
            } else if (outcome.value->end == OpenEnd::historyFailed) {
                _notice = QStringLiteral("WhatsApp opened, but history could not be refreshed. Check before trying again.");
                _tone = ClinicalStatusTone::warning;
            }
            // Reloads whenever the chat opened, even if logging failed, because a new attempt may
            // have been stored. A refusal or an exception just redraws.
            finish(patientNumber, outcome.ok() && outcome.value->end != OpenEnd::refused);
        });
}

// Reads the free days, then offers them in a sheet together with the configured reply. The patient
// stays marked from here until the sheet is dismissed or reply() has finished, so no other action
// on them can start in between.
void RecallCampaignScreen::showQuickReply(const QString& patientNumber)
{
    if (_inFlight.contains(patientNumber))
        return;
    const std::optional<Row> row = rowOf(patientNumber);
    if (!row) {
        setNotice(QStringLiteral("The reply could not be completed. Check the appointment and message history before retrying."),
                  ClinicalStatusTone::warning);
        Q_EMIT settled();
        return;
    }
    // From this point each way out has to reach finish(), including the sheet's callback.
    _inFlight.insert(patientNumber);
    LocalDbService* db = _env.db;
    const QDate day = today();
    UiTask::run(
        this,
        [db, day]() -> Bound {
            // Captured together with the days and kept while the sheet is open, so a later write
            // can tell whether the database has been changed underneath it.
            const auto binding = db ? db->records().captureBinding() : std::nullopt;
            if (!binding)
                throw StateError(QStringLiteral("appointment_database_unavailable"));
            // The clinic's holidays in the weeks ahead are skipped like Sundays.
            const QSet<QDate> holidays = db->records().appointments().clinicHolidays(day.addDays(1), day.addDays(367));
            return {*binding, WhatsAppRecallService::getNextAvailableDays(day, holidays)};
        },
        [this, row = *row](UiTask::Outcome<Bound> outcome) {
            if (!outcome.ok()) {
                _notice = QStringLiteral("The reply could not be completed. Check the appointment and message history before retrying.");
                _tone = ClinicalStatusTone::warning;
                finish(row.patientNumber, false);
                return;
            }
            QList<ClinicalSheetAction> actions{{_config.replyValue, _config.replyLabel, _config.replyDescription, ClinicalIcon::chat}};
            const QList<QDate> days = outcome.value->days;
            // The value carries the index into days: the third day is "day:2", which reply() turns
            // back into 2. The configured replyValue must not begin with "day:", or it would be
            // taken for a day.
            for (int i = 0; i < days.size(); ++i)
                actions.append({QStringLiteral("day:") + QString::number(i),
                                QStringLiteral("Confirm ") + WhatsAppRecallService::dayLabel(days[i]), QString(),
                                ClinicalIcon::calendarMonth});
            const LocalWriteBinding binding = outcome.value->binding;
            // The user may answer after the screen has been destroyed, so the callback holds a
            // guarded pointer and checks it before use.
            QPointer<RecallCampaignScreen> self(this);
            showClinicalActionSheet(this, QStringLiteral("Appointment options"), _config.replyPrompt + row.name + u'.', actions,
                                    [self, row, binding, days](std::optional<QVariant> choice) {
                                        if (!self)
                                            return;
                                        // The sheet was dismissed: nothing was written, so
                                        // clearing the mark is enough and no reload is needed.
                                        if (!choice) {
                                            self->finish(row.patientNumber, false);
                                            return;
                                        }
                                        self->reply(row, choice->toString(), binding, days);
                                    });
        });
}

// Carries out the choice from the sheet. A "day:" value books that day and sends the confirmation;
// any other value sends the campaign's reply text. The patient is still marked by
// showQuickReply(), so each return here goes through finish() or a task that ends in it.
void RecallCampaignScreen::reply(const Row& row, const QString& choice, const LocalWriteBinding& binding, const QList<QDate>& days)
{
    LocalDbService* db = _env.db;
    auto launcher = _env.launcher;
    if (choice.startsWith(QLatin1String("day:"))) {
        bool ok = false;
        // mid(4) drops the "day:" prefix. Text that is not a number leaves ok false, and with 3
        // days an index of 3 is out of range; both end without booking.
        const int index = choice.mid(4).toInt(&ok);
        if (!ok || index < 0 || index >= days.size()) {
            finish(row.patientNumber, false);
            return;
        }
        // The confirmation text is built from the profile, which is empty until a load has
        // succeeded.
        if (!_profile) {
            _notice = QStringLiteral("Complete Doctor Setup before confirming appointments.");
            _tone = ClinicalStatusTone::warning;
            finish(row.patientNumber, false);
            return;
        }
        // The message is built here, before the task starts, because _profile belongs to the UI
        // side. The task works on its own copy of the request.
        RecallBookingReply::Request request{row.patientNumber, row.name, row.phone, days[index],
                                            WhatsAppRecallService::generateBookingConfirmation(*_profile, days[index]),
                                            _config.alsoLogType};
        auto appointments = _env.appointments;
        UiTask::run(
            this,
            [db, launcher, appointments, binding, request]() {
                // Time has passed while the sheet was open, so the binding is tested again before
                // anything is booked or opened. A binding without an isCurrent function skips this
                // test. db needs no null check, as the binding was captured through it.
                if (binding.isCurrent && !binding.isCurrent())
                    throw AppointmentDatabaseRebound();
                return RecallBookingReply::run(*db, launcher(),
                                               appointments(), binding, request);
            },
            [this, row](UiTask::Outcome<RecallBookingReply::Result> outcome) {
                if (!outcome.ok()) {
                    _notice = QStringLiteral("The reply could not be completed. Check the appointment and message history before retrying.");
                    _tone = ClinicalStatusTone::warning;
                    finish(row.patientNumber, false);
                    return;
                }
                const RecallBookingReply::Result& r = *outcome.value;
                _notice = RecallBookingReply::notice(r, row.name);
                // The tone follows how much was done: success for the whole chain, danger when
                // nothing was booked, warning when the appointment exists but a later step failed.
                switch (r.end) {
                case RecallBookingReply::End::saved:
                    _tone = ClinicalStatusTone::success;
                    break;
                case RecallBookingReply::End::refused:
                case RecallBookingReply::End::bookingFailed:
                    _tone = ClinicalStatusTone::danger;
                    break;
                case RecallBookingReply::End::chatFailed:
                case RecallBookingReply::End::historyFailed:
                    _tone = ClinicalStatusTone::warning;
                    break;
                }
                // chatFailed and historyFailed count as booked, so the queue is read again for
                // them too.
                const bool booked = r.end != RecallBookingReply::End::refused && r.end != RecallBookingReply::End::bookingFailed;
                finish(row.patientNumber, booked);
            });
        return;
    }
    if (!canPrepareMessage()) {
        finish(row.patientNumber, false);
        return;
    }
    const QString message = messageFor(row.name);
    // Without a log type of its own, the reply is counted as an attempt of the current mode.
    const QString type = _config.replyLogType.isEmpty() ? currentMode().logType : _config.replyLogType;
    const QString also = _config.alsoLogType;
    UiTask::run(
        this,
        [db, launcher, binding, row, message, type, also]() -> OpenResult {
            if (binding.isCurrent && !binding.isCurrent())
                throw AppointmentDatabaseRebound();
            const WhatsAppLaunchResult result = launcher().launchWithResult(message, row.phone);
            if (result.outcome != WhatsAppLaunchOutcome::opened)
                return {OpenEnd::refused, result.outcome};
            try {
                // This row keeps the message text, while the optional second one records only its
                // type. If the second write throws, the first may already be stored, and the
                // result is historyFailed.
                db->records().messageLogs().logMessageSent(row.patientNumber, type, binding, message);
                if (!also.isEmpty())
                    db->records().messageLogs().logMessageOpened(row.patientNumber, also, binding);
            } catch (...) {
                return {OpenEnd::historyFailed, result.outcome};
            }
            return {OpenEnd::opened, result.outcome};
        },
        [this, row](UiTask::Outcome<OpenResult> outcome) {
            // An exception and a failed log write share one notice, but only the failed log write
            // leads to a reload below, because there the chat did open.
            if (!outcome.ok() || outcome.value->end == OpenEnd::historyFailed) {
                _notice = QStringLiteral("The reply could not be completed. Check the appointment and message history before retrying.");
                _tone = ClinicalStatusTone::warning;
            } else if (outcome.value->end == OpenEnd::refused) {
                _notice = WhatsAppLauncher::outcomeMessage(outcome.value->outcome);
                _tone = ClinicalStatusTone::danger;
            } else {
                _notice = _config.replyOpenedNotice + row.name;
                _tone = ClinicalStatusTone::success;
            }
            finish(row.patientNumber, outcome.ok() && outcome.value->end != OpenEnd::refused);
        });
}

// Asks first and marks the patient only after a yes, so a cancelled dialog leaves nothing to
// clear.
void RecallCampaignScreen::removePatient(const QString& patientNumber)
{
    const std::optional<Row> row = rowOf(patientNumber);
    if (!row || _inFlight.contains(patientNumber))
        return;
    QPointer<RecallCampaignScreen> self(this);
    MessagingScreenParts::ask(this, _config.removeTitle(row->name), _config.removeMessage, QStringLiteral("Cancel"),
                              QStringLiteral("Remove"), [self, patientNumber](bool yes) {
                                  if (!self || !yes)
                                      return;
                                  // Copied out of the screen now, since the task must not reach
                                  // through self while it runs.
                                  LocalDbService* db = self->_env.db;
                                  auto remove = self->_config.remove;
                                  self->_inFlight.insert(patientNumber);
                                  UiTask::run(
                                      self.data(),
                                      [db, remove, patientNumber] {
                                          if (!db || !db->database())
                                              throw StateError(QStringLiteral("Local database is unavailable."));
                                          remove(*db, patientNumber);
                                      },
                                      [self, patientNumber](UiTask::Outcome<void>) {
                                          // Reloads whatever the outcome, so the list shows what
                                          // the database now holds.
                                          if (self)
                                              self->finish(patientNumber, true);
                                      });
                              });
}

// Uses the first queued patient's name as a sample, or "Patient" when the queue is empty.
void RecallCampaignScreen::showPreview()
{
    if (!canPrepareMessage())
        return;
    MessagingScreenParts::showText(this, currentMode().previewTitle,
                                   messageFor(_rows.isEmpty() ? QStringLiteral("Patient") : _rows.first().name));
}

void RecallCampaignScreen::copyMessage()
{
    if (!canPrepareMessage())
        return;
    // The copied text uses the placeholder name "Patient", so no real name reaches the clipboard.
    // A missing copyText function and one that returns false lead to the same failure notice.
    if (_env.copyText && _env.copyText(messageFor(QStringLiteral("Patient"))))
        setNotice(currentMode().copiedNotice, ClinicalStatusTone::success);
    else
        setNotice(QStringLiteral("The message could not be copied to the clipboard."), ClinicalStatusTone::danger);
}

// Sends the sample message to the clinic's own WhatsApp number. No log row is written and no
// patient is marked, so a test does not change the attempt counts.
void RecallCampaignScreen::sendTest()
{
    if (!canPrepareMessage()) {
        Q_EMIT settled();
        return;
    }
    // Unlike the message text, the test does not swap in another number: the WhatsApp field itself
    // must be filled.
    if (!_profile || _profile->value(DoctorProfile::Field::whatsappNumber).isEmpty()) {
        setNotice(QStringLiteral("Add the clinic WhatsApp number in Doctor Setup first"), ClinicalStatusTone::danger);
        Q_EMIT settled();
        return;
    }
    const QString message = messageFor(_rows.isEmpty() ? QStringLiteral("Patient") : _rows.first().name);
    const QString number = _profile->value(DoctorProfile::Field::whatsappNumber);
    auto launcher = _env.launcher;
    UiTask::run(
        this, [launcher, message, number] { return launcher().launchWithResult(message, number); },
        [this](UiTask::Outcome<WhatsAppLaunchResult> outcome) {
            // If the task threw there is no launch outcome to read, so openFailed supplies the
            // text.
            if (outcome.ok() && outcome.value->outcome == WhatsAppLaunchOutcome::opened)
                setNotice(QStringLiteral("WhatsApp opened for the clinic test number"), ClinicalStatusTone::success);
            else
                setNotice(WhatsAppLauncher::outcomeMessage(outcome.ok() ? outcome.value->outcome : WhatsAppLaunchOutcome::openFailed),
                          ClinicalStatusTone::danger);
            Q_EMIT settled();
        });
}

// Rebuilds the chip and the workspace options from the members. Code that changes those members
// must lead here, or the screen keeps showing the old state.
void RecallCampaignScreen::render()
{
    _stack->setCurrentIndex(_loading ? 0 : 1);
    _chip->setLabel(chipText());
    _chip->setTone(_withoutPhone > 0 ? ClinicalStatusTone::warning : _config.countTone);
    ClinicalMessagingWorkspace::Options o;
    // The modes share one queue, so each shows the same count; what differs is the template and
    // the status labels.
    for (const Mode& m : _config.modes)
        o.modes.append({m.id, m.title, m.description, ClinicalIcon::chat, int(_rows.size())});
    o.selectedModeId = _mode;
    o.onModeSelected = [this](const QString& id) { selectMode(id); };
    o.patients = displayPatients();
    // Loading is shown by the separate page at index 0, so the workspace itself does not need to
    // show it.
    o.loading = false;
    o.queueError = _loadError;
    o.language = _language;
    o.onLanguageChanged = [this](const QString& language) { setLanguage(language); };
    o.templateText = activeTemplate();
    o.templateReadOnly = true;
    o.editorTitle = currentMode().editorTitle;
    o.editorDescription = _config.editorHint;
    // Recomputed on each render, so a change of mode, language or first patient appears in the
    // preview at once.
    o.previewText = messageFor(_rows.isEmpty() ? QStringLiteral("Patient") : _rows.first().name);
    o.statusLabel = _notice;
    o.statusTone = _tone;
    o.onPreview = [this] { showPreview(); };
    o.onCopy = [this] { copyMessage(); };
    o.onSendTest = [this] { sendTest(); };
    o.onRefresh = [this] { loadData(); };
    o.onOpenWhatsApp = [this](const ClinicalMessagePatient& p) { openPatient(p.patientId); };
    o.onAppointmentOptions = [this](const ClinicalMessagePatient& p) { showQuickReply(p.patientId); };
    o.onRemovePatient = [this](const ClinicalMessagePatient& p) { removePatient(p.patientId); };
    _workspace->setOptions(std::move(o));
}
