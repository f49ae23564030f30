#include "screens/messaging/messaging_screens_wiring.h"

#include "screens/front_desk/reschedule_notice_screen.h"
#include "screens/messaging/messaging_date_picker.h"
#include "screens/patients/patient_routes.h"
#include "services/appointments/appointment_service.h"
#include "services/local_db/local_db_service.h"
#include "services/outreach/message_template_service.h"
#include "services/outreach/whatsapp_launcher.h"

#include <QClipboard>
#include <QGuiApplication>

MessagingScreensEnvironment MessagingScreensWiring::forLocalDb(LocalDbService& db)
{
    MessagingScreensEnvironment env;
    env.db = &db;
    env.launcher = []() -> WhatsAppLauncher& { return WhatsAppLauncher::instance(); };
    env.templates = []() -> MessageTemplateService& { return MessageTemplateService::instance(); };
    env.appointments = []() -> AppointmentService& { return AppointmentService::instance(); };
    env.bus = db.eventBus();
    env.clock = std::shared_ptr<const Clock>(&db.clock(), [](const Clock*) {});
    env.openPatient = [](QWidget* context, const QString& patientNumber) {
        PatientRoutes::openPatient(context, patientNumber, PatientScreensEnvironment::current());
    };
    env.copyText = [](const QString& text) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (!clipboard)
            return false;
        clipboard->setText(text);
        return clipboard->text() == text;
    };
    env.pickDate = [](QWidget* parent, const QString& help, QDate initial, QDate first, QDate last) {
        return MessagingDatePicker::pick(parent, help, initial, first, last);
    };
    // The reminder workspace's "I'm unavailable on a date" opens the reschedule notices.
    env.rescheduleScreen = [base = env]() -> QWidget* { return new RescheduleNoticeScreen(base); };
    return env;
}
