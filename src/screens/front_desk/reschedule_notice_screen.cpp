#include "screens/front_desk/reschedule_notice_screen.h"

#include "runtime/clock.h"
#include "runtime/halvyra_error.h"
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
#include "widgets/clinical/clinical_choice_field.h"
#include "widgets/clinical/clinical_date_control.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_messaging_workspace.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_pull_to_sync.h"
#include "widgets/clinical/clinical_queue_cards.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_script_text.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QFuture>
#include <QLocale>
#include <QVBoxLayout>

namespace {

using MessagingScreenParts::firstPresent;

const QString kRescheduleType = QStringLiteral("reschedule");

QString appointmentId(const JsonObject& a) { return firstPresent(a, {QStringLiteral("id")}).value_or(QString()); }
QString nameOf(const JsonObject& a)
{
    return firstPresent(a, {QStringLiteral("patient_name"), QStringLiteral("patientName")}).value_or(QStringLiteral("Patient"));
}
QString patientId(const JsonObject& a)
{
    return firstPresent(a, {QStringLiteral("patient_id"), QStringLiteral("patientId")}).value_or(QString());
}
QString mobileOf(const JsonObject& a)
{
    return firstPresent(a, {QStringLiteral("patient_mobile"), QStringLiteral("patientMobile")}).value_or(QString());
}
int noticeCount(const JsonObject& a)
{
    bool ok = false;
    const int n = TextUtils::trim(MessagingScreenParts::text(a, QStringLiteral("message_sent_count"))).toInt(&ok);
    return ok ? n : 0;
}

struct Loaded {
    DoctorProfile profile;
    QList<JsonObject> rows;
};

}  // namespace

RescheduleNoticeScreen::RescheduleNoticeScreen(MessagingScreensEnvironment env, QWidget* parent)
    : QWidget(parent), _env(std::move(env))
{
    setObjectName(QStringLiteral("reschedule-notice-screen"));
    _selectedDate = today();

    auto* body = new QWidget;
    _bodyLayout = new QVBoxLayout(body);
    _bodyLayout->setContentsMargins(0, 0, 0, 0);
    _bodyLayout->setSpacing(16);

    auto* page = new ClinicalScaffold(body);
    _header = new ClinicalPageHeader(QStringLiteral("Reschedule notices"));
    _header->setEyebrow(QStringLiteral("Appointments"));
    _header->setSubtitle(QStringLiteral("Notify patients affected by an unavailable date."));
    _chip = new ClinicalStatusChip(QString());
    _header->setStatus(_chip);
    _header->setShowBackControl(true);
    page->setHeader(_header);
    page->setMaxContentWidth(980);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* pull = new ClinicalPullToSync(page, [this] {
        reload();
        return QtFuture::makeReadyFuture();
    });
    pull->setObjectName(QStringLiteral("reschedule-pull-to-refresh"));
    outer->addWidget(pull);

    rebuild();
    reload();
    if (AppEventBus* bus = _env.bus) {
        _subscription = bus->onAny(
            {QStringLiteral("patient_updated"), QStringLiteral("patient_deleted"), QStringLiteral("appointment_added"),
             QStringLiteral("appointment_updated"), QStringLiteral("appointment_deleted"), QStringLiteral("message_log_updated"),
             QStringLiteral("shared_setting_updated"), QStringLiteral("cloud_sync_change")},
            [this](const AppEvent&) { reload(); }, this);
    }
}

RescheduleNoticeScreen::~RescheduleNoticeScreen() { _subscription.cancel(); }

QDate RescheduleNoticeScreen::today() const
{
    const Clock& clock = _env.clock ? *_env.clock : Clock::system();
    return ClinicDateTime::now(clock).toLocal().date();
}

QString RescheduleNoticeScreen::headerCount() const
{
    const qsizetype n = _appointments.size();
    return QString::number(n) + (n == 1 ? QStringLiteral(" patient") : QStringLiteral(" patients"));
}

RescheduleNoticeScreen::Status RescheduleNoticeScreen::statusFor(const JsonObject& appointment)
{
    const int n = noticeCount(appointment);
    if (n >= 1)
        return {QString::number(n) + QStringLiteral(" notice ") + (n == 1 ? QStringLiteral("attempt") : QStringLiteral("attempts"))
                    + QStringLiteral(" recorded"),
                ClinicalStatusTone::info};
    return {QStringLiteral("Notice ready"), ClinicalStatusTone::warning};
}

QString RescheduleNoticeScreen::templateKey(const QString& language)
{
    return language == QLatin1String("hi") ? QStringLiteral("template_reschedule_hi") : QStringLiteral("template_reschedule_en");
}

QString RescheduleNoticeScreen::noticeDate(QDate date) { return MessagingScreenParts::longDay(date); }

QDate RescheduleNoticeScreen::firstSelectableDate() { return QDate(2020, 1, 1); }

QDate RescheduleNoticeScreen::lastSelectableDate() const { return today().addDays(3650); }

void RescheduleNoticeScreen::setLanguage(const QString& language)
{
    const QString chosen = language == QLatin1String("hi") ? QStringLiteral("hi") : QStringLiteral("en");
    if (chosen == _language)
        return;
    _language = chosen;
    rebuild();
}

void RescheduleNoticeScreen::reload()
{
    _loading = true;
    _error.reset();
    rebuild();
    const std::uint64_t number = ++_issued;
    LocalDbService* db = _env.db;
    const QDate day = _selectedDate;
    UiTask::run(
        this,
        [db, day] {
            if (!db || !db->database())
                throw StateError(QStringLiteral("The clinic database is not open."));
            Loaded loaded;
            loaded.profile = db->getDoctorProfile();
            loaded.rows = db->records().appointments().getAppointmentsForDate(ClinicDateTime::localMidnight(day));
            QStringList ids;
            for (const JsonObject& row : loaded.rows)
                ids.append(appointmentId(row));
            // Counted over today, whatever the date chosen: the notices already sent.
            const QHash<QString, qint64> counts = db->records().messageLogs().getMessageSentCounts(ids, kRescheduleType);
            for (JsonObject& row : loaded.rows)
                row.insert(QStringLiteral("message_sent_count"), counts.value(TextUtils::trim(appointmentId(row)), 0));
            return loaded;
        },
        [this, number](UiTask::Outcome<Loaded> outcome) {
            // Loads overlap (events, a pull, a new date): a load older than the one shown is dropped.
            if (number < _shown)
                return;
            _shown = number;
            _loading = false;
            if (outcome.ok()) {
                _profile = outcome.value->profile;
                _appointments = std::move(outcome.value->rows);
            } else {
                _error = QStringLiteral("Reschedule notices could not be loaded (") + HalvyraError::typeNameOf(outcome.failure)
                         + QStringLiteral(").");
            }
            rebuild();
            Q_EMIT settled();
        });
}

void RescheduleNoticeScreen::rebuild()
{
    const qsizetype n = _appointments.size();
    _chip->setLabel(headerCount());
    _chip->setTone(n >= 1 ? ClinicalStatusTone::warning : ClinicalStatusTone::neutral);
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
    layout->setSpacing(16);

    auto* date = new ClinicalDateControl(QStringLiteral("Unavailable date"),
                                         QLocale(QLocale::English).toString(_selectedDate, QStringLiteral("dd MMM yyyy \u00b7 dddd")),
                                         QStringLiteral("Select unavailable date"), [this] { pickDate(); },
                                         QStringLiteral("Choose date"));
    date->setObjectName(QStringLiteral("unavailable-date"));
    date->setDetail(QStringLiteral("Every appointment on this date will be included in the notice queue."));
    layout->addWidget(date);

    if (_loading) {
        auto* view = new ClinicalStateView(ClinicalStateKind::loading, QStringLiteral("Loading affected appointments"));
        view->setBoundedHeight(false);
        layout->addWidget(view);
    } else if (_error) {
        auto* view = new ClinicalStateView(ClinicalStateKind::recoverableError, QStringLiteral("Reschedule queue needs a refresh"));
        view->setBoundedHeight(false);
        view->setMessage(*_error);
        view->setPrimaryAction(new ClinicalButton(QStringLiteral("Try again"), ClinicalButtonVariant::primary, [this] { reload(); }));
        layout->addWidget(view);
    } else if (_appointments.isEmpty()) {
        auto* view = new ClinicalStateView(ClinicalStateKind::empty, QStringLiteral("No appointments on this date"));
        view->setBoundedHeight(false);
        view->setMessage(QStringLiteral("Choose another date; affected patients will appear here."));
        layout->addWidget(view);
    } else {
        for (const JsonObject& appointment : _appointments)
            layout->addWidget(card(appointment));
        auto* language = new ClinicalChoiceField(QStringLiteral("Notice language"),
                                                 {{QStringLiteral("en"), QStringLiteral("English"), QString(), ClinicalIcon::textFields},
                                                  {QStringLiteral("hi"), QStringLiteral("Hindi"), QString(), ClinicalIcon::translate}},
                                                 ClinicalChoicePresentation::segmented);
        language->setObjectName(QStringLiteral("notice-language"));
        language->setValue(QVariant(_language));
        language->setOnChanged([this](std::optional<QVariant> v) {
            if (v)
                setLanguage(v->toString());
        });
        layout->addWidget(language);
        layout->addWidget(new ClinicalMessageToolbar(QStringLiteral("Preview or copy the notice before sending the affected queue."),
                                                     [this] { previewMessage(); }, [this] { copyCurrent(); }, [this] { sendTest(); }));
    }
    layout->addStretch(1);
    _content = content;
    _bodyLayout->addWidget(content, 1);
}

QWidget* RescheduleNoticeScreen::card(const JsonObject& appointment)
{
    const QString name = nameOf(appointment);
    const Status status = statusFor(appointment);
    ClinicalAppointmentQueueCard::Options o;
    o.patientId = patientId(appointment);
    o.patientName = name;
    o.contactLine = TextUtils::trim(mobileOf(appointment));
    o.scheduleLine = AppointmentSchedule::label(appointment, _env.clock.get());
    o.statusLabel = status.text;
    o.statusTone = status.tone;
    o.copySemanticLabel = QStringLiteral("Copy reschedule notice for ") + name;
    o.onCopy = [this, appointment] { copyOne(appointment); };
    o.openSemanticLabel = QStringLiteral("Open patient ") + name;
    o.onOpenPatient = [this, appointment] { openPatient(appointment); };
    auto* card = new ClinicalAppointmentQueueCard(o);
    card->setObjectName(QStringLiteral("reschedule-card-") + appointmentId(appointment));
    return card;
}

void RescheduleNoticeScreen::showProfileRequired()
{
    ClinicalSnackbar::show(this, QStringLiteral("Complete Doctor Setup before preparing reschedule notices."), ClinicalStatusTone::warning);
}

void RescheduleNoticeScreen::withNotice(const JsonObject& appointment, std::function<void(const QString&)> done)
{
    if (!_profile) {
        done(QString());
        return;
    }
    const DoctorProfile profile = *_profile;
    const QString name = nameOf(appointment);
    const QString key = templateKey(_language);
    const QString date = noticeDate(_selectedDate);
    auto templates = _env.templates;
    UiTask::run(
        this, [=] { return templates().generateMessage(name, profile, key, date); },
        [done = std::move(done)](UiTask::Outcome<QString> outcome) { done(outcome.ok() ? *outcome.value : QString()); });
}

void RescheduleNoticeScreen::copyText(const QString& text, const QString& refusal)
{
    if (_env.copyText && _env.copyText(text))
        ClinicalSnackbar::show(this, QStringLiteral("Reschedule notice copied."), ClinicalStatusTone::success);
    else
        ClinicalSnackbar::show(this, refusal, ClinicalStatusTone::danger);
}

void RescheduleNoticeScreen::copyOne(const JsonObject& appointment)
{
    withNotice(appointment, [this](const QString& text) {
        if (text.isEmpty())
            showProfileRequired();
        else
            copyText(text, QStringLiteral("The message could not be copied to the clipboard."));
        Q_EMIT settled();
    });
}

void RescheduleNoticeScreen::copyCurrent()
{
    if (!_appointments.isEmpty())
        copyOne(_appointments.first());
}

void RescheduleNoticeScreen::previewMessage()
{
    if (_appointments.isEmpty())
        return;
    withNotice(_appointments.first(), [this](const QString& text) {
        if (text.isEmpty()) {
            showProfileRequired();
            Q_EMIT settled();
            return;
        }
        auto* close = new ClinicalButton(QStringLiteral("Close"), ClinicalButtonVariant::secondary);
        auto* copy = new ClinicalButton(QStringLiteral("Copy notice"), ClinicalButtonVariant::primary);
        auto* content = new ClinicalScriptText(text);
        ClinicalDialog* dialog = showClinicalDialog(this, QStringLiteral("Preview reschedule notice"), ClinicalDialogKind::information,
                                                    {close, copy}, QString(), content);
        dialog->setObjectName(QStringLiteral("reschedule-preview"));
        QPointer<ClinicalDialog> d(dialog);
        const auto dismiss = [d] {
            if (d)
                if (auto* nav = ClinicalNavigator::of(d))
                    nav->popRouteOf(d, std::nullopt);
        };
        close->setOnPressed(dismiss);
        QPointer<RescheduleNoticeScreen> self(this);
        copy->setOnPressed([self, dismiss, text] {
            const bool copied = self && self->_env.copyText && self->_env.copyText(text);
            dismiss();
            if (!self)
                return;
            if (copied)
                ClinicalSnackbar::show(self, QStringLiteral("Reschedule notice copied."), ClinicalStatusTone::success);
            else
                ClinicalSnackbar::show(self, QStringLiteral("The notice could not be copied to the clipboard."), ClinicalStatusTone::danger);
        });
        Q_EMIT settled();
    });
}

void RescheduleNoticeScreen::sendTest()
{
    if (!_profile || TextUtils::trim(_profile->value(DoctorProfile::Field::whatsappNumber)).isEmpty()) {
        showProfileRequired();
        return;
    }
    if (_appointments.isEmpty())
        return;
    const DoctorProfile profile = *_profile;
    const QString name = nameOf(_appointments.first());
    const QString number = profile.value(DoctorProfile::Field::whatsappNumber);
    const QString key = templateKey(_language);
    const QString date = noticeDate(_selectedDate);
    auto templates = _env.templates;
    auto launcher = _env.launcher;
    UiTask::run(
        this,
        [=] {
            const QString message =
                templates().generateMessage(name, profile, key, date);
            // No direct-care grant: a test counts and is limited like any other send.
            return launcher().launchWithResult(message, number);
        },
        [this](UiTask::Outcome<WhatsAppLaunchResult> outcome) {
            if (outcome.ok()) {
                if (outcome.value->outcome == WhatsAppLaunchOutcome::opened)
                    ClinicalSnackbar::show(this, QStringLiteral("WhatsApp opened with the test message."), ClinicalStatusTone::success);
                else
                    ClinicalSnackbar::show(this, WhatsAppLauncher::outcomeMessage(outcome.value->outcome), ClinicalStatusTone::danger);
            }
            Q_EMIT settled();
        });
}

void RescheduleNoticeScreen::openPatient(const JsonObject& appointment)
{
    const QString number = TextUtils::trim(patientId(appointment));
    if (number.isEmpty()) {
        ClinicalSnackbar::show(this, QStringLiteral("This appointment is not linked to a patient record."), ClinicalStatusTone::warning);
        return;
    }
    if (_env.openPatient)
        _env.openPatient(this, number);
}

void RescheduleNoticeScreen::pickDate()
{
    if (!_env.pickDate)
        return;
    const std::optional<QDate> chosen =
        _env.pickDate(this, QStringLiteral("Select unavailable date"), _selectedDate, firstSelectableDate(), lastSelectableDate());
    if (chosen)
        chooseDate(*chosen);
}

void RescheduleNoticeScreen::chooseDate(QDate date)
{
    _selectedDate = date;
    reload();
}
