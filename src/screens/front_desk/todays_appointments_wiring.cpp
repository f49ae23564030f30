/*
 * Fills one TodaysAppointmentsEnvironment with the program's long-lived services, wrapping each as
 * a pointer or a small callable that a front-desk screen can keep. The services are captured by
 * address and not copied, so each has to outlive every copy of the environment made from here.
 */
#include "screens/front_desk/todays_appointments_wiring.h"

#include "screens/patients/patient_routes.h"
#include "services/clinical_file_save.h"
#include "services/local_db/local_db_service.h"
#include "services/outreach/message_template_service.h"
#include "services/outreach/whatsapp_launcher.h"

#include <QClipboard>
#include <QGuiApplication>

TodaysAppointmentsEnvironment TodaysAppointmentsWiring::forLocalDb(LocalDbService& db, ClinicHolidayService* holidays,
                                                                 AppointmentService& appointments,
                                                                 WhatsAppLauncher& launcher,
                                                                 MessageTemplateService& templates)
{
    TodaysAppointmentsEnvironment env;
    env.db = &db;
    env.holidays = [holidays] { return holidays; };
    env.appointments = [&appointments]() -> AppointmentService& { return appointments; };
    env.launcher = [&launcher]() -> WhatsAppLauncher& { return launcher; };
    env.templates = [&templates]() -> MessageTemplateService& { return templates; };
    env.bus = db.eventBus();
    // The clock belongs to the database service, so this shared_ptr gets an empty deleter:
    // dropping its last copy must not delete the clock.
    env.clock = std::shared_ptr<const Clock>(&db.clock(), [](const Clock*) {});
    env.patients = &PatientScreensEnvironment::current();
    env.openPatient = [](QWidget* context, const QString& patientId) {
        PatientRoutes::openPatient(context, patientId, PatientScreensEnvironment::current());
    };
    env.copyText = [](const QString& text) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (!clipboard)
            return false;
        clipboard->setText(text);
        // Reading the text back turns a write the clipboard did not take into false, so the caller
        // can tell the user.
        return clipboard->text() == text;
    };
    env.saveFile = [](const QByteArray& bytes, const QString& title, const QString& name, const QStringList& extensions) {
        return ClinicalFileSave::bytes(bytes, title, name, extensions);
    };
    return env;
}
