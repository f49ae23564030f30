/*
 * Runs a patient queue whose wording, reading, dismissal and clearing come from a Config, so one
 * class serves several queues. The constructor builds the header once; after that, loads change
 * the state and rebuild redraws the chip, the buttons and the content from it. Database, template
 * and launcher work goes through UiTask::run in two halves: the first works on copies and does not
 * touch the screen, the second takes the outcome and updates the widgets. A send passes from
 * prepare to the launcher to the message log, and the queue is then read again, so the counts
 * shown come from the log and are not added up here.
 */
#include "screens/messaging/patient_queue_screen.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "runtime/ui_task.h"
#include "screens/messaging/messaging_screen_parts.h"
#include "screens/shell_widgets.h"
#include "services/app_event_bus.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/outreach/message_log_store.h"
#include "services/outreach/message_template_service.h"
#include "services/outreach/whatsapp_launcher.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_queue_cards.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"

#include <QVBoxLayout>

namespace {

const QString kLog = QStringLiteral("Messaging: ");
const QString kPrepareFailed = QStringLiteral("The message could not be prepared. Refresh this screen and try again.");
const QString kHistoryFailed = QStringLiteral("WhatsApp opened, but history could not be refreshed. Check before trying again.");

// How a send ended when nothing was thrown; a thrown failure arrives as an outcome that is not ok.
// With recordFailed WhatsApp did open, but the log entry could not be written.
enum class SendEnd { opened, noPhone, profileRequired, setupIssue, refused, recordFailed };
struct SendResult {
    // The defaults describe a refusal, so a result built without arguments cannot pass for a
    // success. The screen reads the issue only for setupIssue and the launch outcome only for
    // refused.
    SendResult(SendEnd e = SendEnd::refused, WhatsAppLaunchOutcome o = WhatsAppLaunchOutcome::openFailed, QString i = {})
        : end(e), outcome(o), issue(std::move(i))
    {
    }
    SendEnd end;
    WhatsAppLaunchOutcome outcome;
    QString issue;
};

}  // namespace

PatientQueueScreen::PatientQueueScreen(Config config, MessagingScreensEnvironment env, QWidget* parent)
    : QWidget(parent), _config(std::move(config)), _env(std::move(env))
{
    setObjectName(_config.objectName);
    auto* body = new QWidget;
    _body = new QVBoxLayout(body);
    _body->setContentsMargins(0, 0, 0, 0);
    _body->setSpacing(12);
    auto* page = new ClinicalScaffold(body);
    _header = new ClinicalPageHeader(_config.title);
    _header->setEyebrow(QStringLiteral("Patient queue"));
    _chip = new ClinicalStatusChip(QString());
    _header->setStatus(_chip);
    _header->setShowBackControl(true);
    _preview = new ClinicalButton(QStringLiteral("Preview"), ClinicalButtonVariant::quiet, [this] { previewMessage(); });
    _preview->setIcon(ClinicalIcon::visibility);
    _copy = new ClinicalButton(QStringLiteral("Copy template"), ClinicalButtonVariant::quiet, [this] { copyTemplate(); });
    _copy->setIcon(ClinicalIcon::copy);
    auto* test = new ClinicalButton(QStringLiteral("Send test"), ClinicalButtonVariant::secondary, [this] { sendTest(); });
    test->setIcon(ClinicalIcon::phone);
    QList<QWidget*> actions{_preview, _copy, test};
    if (_config.clear) {
        auto* clear = new ClinicalButton(QStringLiteral("Clear queue"), ClinicalButtonVariant::quiet, [this] { clearQueue(); });
        clear->setIcon(ClinicalIcon::clearAll);
        clear->setObjectName(_config.objectName + QStringLiteral("-clear"));
        actions << clear;
    }
    _header->setActions(actions);
    page->setHeader(_header);
    page->setMaxContentWidth(920);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(page);

    // rebuild uses the header, chip, buttons and body layout without checking them, so it must
    // come after they are made. It shows the loading view first, as _loading starts true. The two
    // reads that follow are independent, so the cards may appear before the profile is known.
    rebuild();
    load();
    loadProfile();
    if (AppEventBus* bus = _env.bus)
        _subscription = bus->onAny(
            _config.events,
            [this](const AppEvent& event) {
                // The profile is read again only when the doctor profile setting changed; the
                // queue is read again for each event delivered here, that one included.
                if (event.type == QLatin1String("shared_setting_updated")
                    && event.payload.value(QStringLiteral("key")).toString() == QLatin1String("doctor_profile"))
                    loadProfile();
                load();
            },
            this);
}

// The event handler uses this, so it is cancelled while the members are still alive.
PatientQueueScreen::~PatientQueueScreen() { _subscription.cancel(); }

// Counts the patients without a logged send: sent counts of 0, 2 and 0 give "2 ready to send".
// When all have been sent to, it reads "0 ready to send"; the empty chip is kept for a queue
// without rows.
QString PatientQueueScreen::chipText() const
{
    if (_rows.isEmpty())
        return _config.emptyChip;
    int ready = 0;
    for (const Row& r : _rows)
        ready += r.sentCount == 0 ? 1 : 0;
    return QString::number(ready) + QStringLiteral(" ready to send");
}

QString PatientQueueScreen::subtitleText() const { return _config.subtitle(int(_rows.size())); }

// A failed read leaves the profile as it was, so an earlier good one stays in use. No rebuild
// follows, because nothing drawn depends on the profile; the actions look at it when pressed.
void PatientQueueScreen::loadProfile()
{
    LocalDbService* db = _env.db;
    UiTask::run(
        this, [db] { return db ? db->getDoctorProfile() : DoctorProfile(); },
        [this](UiTask::Outcome<DoctorProfile> outcome) {
            if (outcome.ok())
                _profile = *outcome.value;
        });
}

// Reads the queue and its sent counts, then redraws. It does not set _loading, so a reload after
// an event or a send leaves the present cards up until the new rows arrive; retryLoad is the one
// that brings back the loading view.
void PatientQueueScreen::load()
{
    // Only the newest load may write its result. If loads 4 and 5 overlap and 4 ends last, it
    // finds _generation at 5 and is dropped without a redraw or a settled signal; load 5 gives
    // both.
    const quint64 generation = ++_generation;
    LocalDbService* db = _env.db;
    // Copied here so that the work does not reach into the screen from another thread.
    auto read = _config.read;
    const QString type = _config.logType;
    UiTask::run(
        this,
        [db, read, type] {
            if (!db || !db->database())
                throw StateError(QStringLiteral("Local database is unavailable."));
            QList<Row> rows = read(*db);
            QStringList ids;
            for (const Row& r : rows)
                ids << r.id;
            const QHash<QString, qint64> counts = db->records().messageLogs().getMessageSentCounts(ids, type);
            // Counts are looked up under the trimmed id, and a patient without an entry gets 0.
            for (Row& r : rows)
                r.sentCount = int(counts.value(TextUtils::trim(r.id), 0));
            return rows;
        },
        [this, generation](UiTask::Outcome<QList<Row>> outcome) {
            if (generation != _generation)
                return;
            _loading = false;
            if (outcome.ok()) {
                _rows = *outcome.value;
                _error.reset();
            } else {
                // Only the failure's type name goes to the log and the screen, not its message.
                // The rows of the last good load stay in _rows, so the chip and subtitle go on
                // describing them beside the error.
                const QString typeName = HalvyraError::typeNameOf(outcome.failure);
                DebugLog::print(kLog, QString(_config.logName + QStringLiteral(" load failed (") + typeName + QStringLiteral(").")));
                _error = _config.errorText + QStringLiteral(" (") + typeName + QStringLiteral(").") + _config.errorTail;
            }
            rebuild();
            Q_EMIT settled();
        });
}

// The state is reset and drawn before the new read starts, so the error view gives way to the
// loading view at once. The profile is read again too, as its own read may have failed with the
// queue's.
void PatientQueueScreen::retryLoad()
{
    _loading = true;
    _error.reset();
    rebuild();
    load();
    loadProfile();
}

// Replaces the whole content instead of updating cards in place. Loading takes precedence over an
// error, and an error over the empty view, so a failed first load is not shown as an empty queue.
void PatientQueueScreen::rebuild()
{
    _header->setSubtitle(subtitleText());
    _chip->setLabel(chipText());
    _chip->setTone(_rows.isEmpty() ? ClinicalStatusTone::neutral : ClinicalStatusTone::info);
    _preview->setEnabled(!_loading && !_rows.isEmpty());
    _copy->setEnabled(!_loading && !_rows.isEmpty());
    // Deletion is deferred because rebuild can run from a press inside this very content, such as
    // "Try again" or a card's send button, and that button must live until its handler returns.
    if (_content)
        _content->deleteLater();
    QWidget* content = nullptr;
    if (_loading) {
        content = new ClinicalStateView(ClinicalStateKind::loading, _config.loadingTitle);
    } else if (_error) {
        auto* view = new ClinicalStateView(ClinicalStateKind::recoverableError, _config.errorTitle);
        view->setMessage(*_error);
        auto* retry = new ClinicalButton(QStringLiteral("Try again"), ClinicalButtonVariant::primary, [this] { retryLoad(); });
        retry->setIcon(ClinicalIcon::refresh);
        view->setPrimaryAction(retry);
        content = view;
    } else if (_rows.isEmpty()) {
        auto* view = new ClinicalStateView(ClinicalStateKind::empty, _config.emptyTitle);
        view->setMessage(_config.emptyMessage);
        view->setIcon(_config.emptyIcon);
        content = view;
    } else {
        QList<QWidget*> cards;
        for (const Row& r : _rows)
            cards << card(r);
        content = ShellWidgets::column(cards, 12);
    }
    _content = content;
    _body->addWidget(content);
}

QWidget* PatientQueueScreen::card(const Row& row)
{
    const QString name = cardName(row);
    ClinicalPatientQueueCard::Options o;
    o.patientId = row.id;
    o.patientName = name;
    o.contactLine = row.phone;
    o.detailLine = _config.detail(row);
    o.profilePhotoPath = row.photo;
    o.attemptCount = row.sentCount;
    o.sendLabel = _config.sendLabel;
    o.sendSemanticLabel = _config.sendSemanticPrefix + name;
    o.copySemanticLabel = _config.copySemanticPrefix + name;
    o.openSemanticLabel = QStringLiteral("Open patient ") + name;
    // The handlers keep their own copy of the row, since a later load replaces _rows and would
    // leave a reference dangling.
    o.onSend = [this, row] { sendPatient(row); };
    o.onCopy = [this, row] { copyPatient(row); };
    o.onOpenPatient = [this, row] { openPatient(row); };
    o.onDismiss = [this, row] { dismissPatient(row); };
    // Read once, when the card is made, so a change to _sending shows only after the next rebuild.
    o.sending = _sending.contains(row.id);
    auto* c = new ClinicalPatientQueueCard(o);
    c->setObjectName(_config.objectName + QStringLiteral("-card-") + row.id);
    return c;
}

void PatientQueueScreen::showProfileRequired() { ClinicalSnackbar::show(this, _config.profilePrompt, ClinicalStatusTone::warning); }

// Static and fed by its arguments alone, so the work half of a task can call it without touching
// the screen. The setup check, for queues that ask for it, comes before the text is generated, so
// an issue comes back with no text.
PatientQueueScreen::Prepared PatientQueueScreen::prepare(const MessagingScreensEnvironment& env, const Config& config,
                                                         const DoctorProfile& profile, const QString& name)
{
    MessageTemplateService& templates = env.templates();
    if (config.checksSetup)
        if (auto issue = MessageTemplateService::messageSetupIssue(templates.getTemplate(config.templateKey), &profile))
            return {QString(), issue};
    return {templates.generateMessage(name, profile, config.templateKey), std::nullopt};
}

// Checks run in a fixed order before WhatsApp is opened: phone, database and id, profile, message,
// then the database once more. The first one to fail decides the notice, so a row lacking both
// phone and profile reports the phone.
void PatientQueueScreen::sendPatient(const Row& row)
{
    const QString id = row.id;
    if (!id.isEmpty() && _sending.contains(id))
        return;
    // The mark is set before the task starts, so a second press already finds it, and the rebuild
    // shows it on the card. An empty id is not marked; the work ends such a send before WhatsApp
    // is opened.
    if (!id.isEmpty()) {
        _sending.insert(id);
        rebuild();
    }
    // Copies for the work half, as an event may replace _profile while the send is running.
    const std::optional<DoctorProfile> profile = _profile;
    const MessagingScreensEnvironment env = _env;
    const Config config = _config;
    // This name goes into the message, so a missing one becomes "Patient", not the "Unknown
    // patient" shown on the card.
    const QString name = row.name.value_or(QStringLiteral("Patient"));
    const QString phone = TextUtils::trim(row.phone);
    UiTask::run(
        this,
        [env, config, profile, id, name, phone]() -> SendResult {
            if (phone.isEmpty())
                return {SendEnd::noPhone};
            LocalDbService* db = env.db;
            // Taken before the message is prepared and later passed to the log, so that the entry
            // is tied to the database the send began with.
            const auto binding = db ? db->records().captureBinding() : std::nullopt;
            if (!binding || TextUtils::trim(id).isEmpty())
                throw StateError(QStringLiteral("message_history_unavailable"));
            if (!profile)
                return {SendEnd::profileRequired};
            const Prepared prepared = prepare(env, config, *profile, name);
            if (prepared.issue)
                return {SendEnd::setupIssue, WhatsAppLaunchOutcome::openFailed, *prepared.issue};
            if (prepared.text.isEmpty())
                return {SendEnd::profileRequired};
            // Preparing the message takes time, and the database may have been exchanged
            // meanwhile. Stopping here comes before the launch, so WhatsApp is not opened for a
            // send whose entry belongs to another database. A binding without this function skips
            // the check.
            if (binding->isCurrent && !binding->isCurrent())
                throw StateError(QStringLiteral("message_history_database_rebound"));
            const WhatsAppLaunchResult result =
                env.launcher().launchWithResult(prepared.text, phone);
            if (result.outcome != WhatsAppLaunchOutcome::opened)
                return {SendEnd::refused, result.outcome};
            // WhatsApp is already open at this point, so a failed log write must not look like a
            // failed send. If the exception escaped, the user would read that the message could
            // not be prepared and might send it twice; recordFailed tells them to check first.
            try {
                db->records().messageLogs().logMessageOpened(id, config.logType, binding);
            } catch (...) {
                return {SendEnd::recordFailed, result.outcome};
            }
            return {SendEnd::opened, result.outcome};
        },
        [this, id](UiTask::Outcome<SendResult> outcome) {
            // Done for all endings, thrown failures included; otherwise the patient could not be
            // sent to again from this screen.
            _sending.remove(id);
            if (!outcome.ok()) {
                ClinicalSnackbar::show(this, kPrepareFailed, ClinicalStatusTone::warning);
            } else {
                switch (outcome.value->end) {
                // Leaves before the rebuild and signal below, since load brings both when it ends.
                // Until a redraw, the card goes on showing the send in progress.
                case SendEnd::opened:
                    load();  // settles when the queue is read again
                    return;
                case SendEnd::noPhone:
                    ClinicalSnackbar::show(this, QStringLiteral("No valid phone number for this patient."), ClinicalStatusTone::warning);
                    break;
                case SendEnd::profileRequired:
                    showProfileRequired();
                    break;
                case SendEnd::setupIssue:
                    ClinicalSnackbar::show(this, outcome.value->issue, ClinicalStatusTone::warning);
                    break;
                case SendEnd::refused:
                    ClinicalSnackbar::show(this, WhatsAppLauncher::outcomeMessage(outcome.value->outcome), ClinicalStatusTone::danger);
                    break;
                // The queue is read again here as well, so the count shown is what the log really
                // holds.
                case SendEnd::recordFailed:
                    ClinicalSnackbar::show(this, kHistoryFailed, ClinicalStatusTone::warning);
                    load();
                    return;
                }
            }
            rebuild();
            Q_EMIT settled();
        });
}

// Serves both the card's copy button and the header's. Unlike a send, it wants the profile before
// any work starts, and it writes nothing to the log, so the patient's count stays as it is.
void PatientQueueScreen::copyPatient(const Row& row)
{
    if (!_profile) {
        showProfileRequired();
        Q_EMIT settled();
        return;
    }
    const DoctorProfile profile = *_profile;
    const MessagingScreensEnvironment env = _env;
    const Config config = _config;
    const QString name = row.name.value_or(QStringLiteral("Patient"));
    UiTask::run(
        this, [env, config, profile, name] { return prepare(env, config, profile, name); },
        [this](UiTask::Outcome<Prepared> outcome) {
            // ok must be tested before the value is read, as a failed task has no prepared message
            // to look at.
            if (outcome.ok() && outcome.value->issue) {
                ClinicalSnackbar::show(this, *outcome.value->issue, ClinicalStatusTone::warning);
            } else if (!outcome.ok() || outcome.value->text.isEmpty()) {
                showProfileRequired();
            } else if (_env.copyText && _env.copyText(outcome.value->text)) {
                ClinicalSnackbar::show(this, _config.copiedNotice, ClinicalStatusTone::success);
            }
            Q_EMIT settled();
        });
}

// Nothing is taken out of _rows here: the queue is read again after the work, whatever its
// outcome, so the list shows what the database holds.
void PatientQueueScreen::dismissPatient(const Row& row)
{
    const QString id = row.id;
    // The question dialog keeps the function below until it is answered, which may be after the
    // screen is gone, so it holds a guarded pointer and not this.
    QPointer<PatientQueueScreen> self(this);
    const auto run = [self, id] {
        if (!self)
            return;
        LocalDbService* db = self->_env.db;
        auto dismiss = self->_config.dismiss;
        UiTask::run(
            self.data(),
            [db, dismiss, id] {
                if (!db || !db->database())
                    throw StateError(QStringLiteral("Local database is unavailable."));
                dismiss(*db, id);
            },
            [self](UiTask::Outcome<void>) {
                if (self)
                    self->load();
            });
    };
    // dismissQuestion alone decides whether to ask; the title is just the dialog's heading.
    if (!_config.dismissQuestion) {
        run();
        return;
    }
    MessagingScreenParts::ask(this, _config.dismissTitle, _config.dismissQuestion(row), QStringLiteral("Cancel"),
                              QStringLiteral("Remove"), [run](bool yes) {
                                  if (yes)
                                      run();
                              });
}

void PatientQueueScreen::clearQueue()
{
    // The header has no clear button without this function, but the method is public and can be
    // called directly.
    if (!_config.clear)
        return;
    QPointer<PatientQueueScreen> self(this);
    MessagingScreenParts::ask(this, _config.clearTitle, _config.clearMessage, QStringLiteral("Cancel"), QStringLiteral("Clear queue"),
                              [self](bool yes) {
                                  // The answer may come after the screen has been deleted, so self
                                  // is tested before anything is read through it.
                                  if (!self || !yes)
                                      return;
                                  LocalDbService* db = self->_env.db;
                                  // Copied on the UI thread, so the work does not go through self.
                                  auto clear = self->_config.clear;
                                  UiTask::run(
                                      self.data(),
                                      [db, clear] {
                                          if (!db || !db->database())
                                              throw StateError(QStringLiteral("Local database is unavailable."));
                                          clear(*db);
                                      },
                                      [self](UiTask::Outcome<void>) {
                                          if (self)
                                              self->load();
                                      });
                              });
}

void PatientQueueScreen::openPatient(const Row& row)
{
    if (_env.openPatient)
        _env.openPatient(this, row.id);
}

// Uses the first listed patient and the same prepare as a real send, so the text shown is what
// that patient would get while the profile and template stay unchanged.
void PatientQueueScreen::previewMessage()
{
    if (_rows.isEmpty())
        return;
    if (!_profile) {
        showProfileRequired();
        return;
    }
    const DoctorProfile profile = *_profile;
    const MessagingScreensEnvironment env = _env;
    const Config config = _config;
    const QString name = _rows.first().name.value_or(QStringLiteral("Patient"));
    UiTask::run(
        this, [env, config, profile, name] { return prepare(env, config, profile, name); },
        [this](UiTask::Outcome<Prepared> outcome) {
            if (outcome.ok() && outcome.value->issue)
                ClinicalSnackbar::show(this, *outcome.value->issue, ClinicalStatusTone::warning);
            else if (!outcome.ok() || outcome.value->text.isEmpty())
                showProfileRequired();
            else
                MessagingScreenParts::showText(this, _config.previewTitle, outcome.value->text, ClinicalButtonVariant::primary);
            Q_EMIT settled();
        });
}

// Copies the message made out with the first patient's name, not a bare template.
void PatientQueueScreen::copyTemplate()
{
    if (!_rows.isEmpty())
        copyPatient(_rows.first());
}

// Sends the first patient's message to the doctor's own number. It neither marks the patient as
// sending nor writes to the log, so a test leaves the card and its count unchanged.
void PatientQueueScreen::sendTest()
{
    // Tested before the rows, so with an empty queue and no saved number the user still gets the
    // notice about the number.
    if (!_profile || _profile->value(DoctorProfile::Field::whatsappNumber).isEmpty()) {
        ClinicalSnackbar::show(this, QStringLiteral("Save a WhatsApp number in Doctor setup first."), ClinicalStatusTone::warning);
        Q_EMIT settled();
        return;
    }
    if (_rows.isEmpty())
        return;
    const DoctorProfile profile = *_profile;
    const MessagingScreensEnvironment env = _env;
    const Config config = _config;
    const QString name = _rows.first().name.value_or(QStringLiteral("Patient"));
    const QString number = profile.value(DoctorProfile::Field::whatsappNumber);
    UiTask::run(
        this,
        [env, config, profile, name, number]() -> SendResult {
            const Prepared prepared = prepare(env, config, profile, name);
            if (prepared.issue)
                return {SendEnd::setupIssue, WhatsAppLaunchOutcome::openFailed, *prepared.issue};
            const WhatsAppLaunchResult r =
                env.launcher().launchWithResult(prepared.text, number);
            // All launch outcomes other than opened become refused, and the outcome itself is kept
            // to choose the wording of the notice.
            return {r.outcome == WhatsAppLaunchOutcome::opened ? SendEnd::opened : SendEnd::refused, r.outcome};
        },
        [this](UiTask::Outcome<SendResult> outcome) {
            if (!outcome.ok())
                ClinicalSnackbar::show(this, kPrepareFailed, ClinicalStatusTone::warning);
            else if (outcome.value->end == SendEnd::setupIssue)
                ClinicalSnackbar::show(this, outcome.value->issue, ClinicalStatusTone::warning);
            else if (outcome.value->end == SendEnd::opened)
                ClinicalSnackbar::show(this, QStringLiteral("WhatsApp opened with the test message."), ClinicalStatusTone::success);
            else
                ClinicalSnackbar::show(this, WhatsAppLauncher::outcomeMessage(outcome.value->outcome), ClinicalStatusTone::danger);
            Q_EMIT settled();
        });
}
