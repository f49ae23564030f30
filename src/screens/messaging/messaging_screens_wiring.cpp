/*
 * Fills the messaging screens' environment from services that are passed in by reference. The
 * environment owns none of them, since its functions capture references and its clock pointer
 * deletes nothing, so the services must outlive all copies of it.
 */
#include "screens/messaging/messaging_screens_wiring.h"

#include "screens/front_desk/reschedule_notice_screen.h"
#include "screens/messaging/messaging_date_picker.h"
#include "screens/patients/patient_routes.h"
#include "services/local_db/local_db_service.h"

#include <QClipboard>
#include <QGuiApplication>

MessagingScreensEnvironment MessagingScreensWiring::forLocalDb(LocalDbService& db, WhatsAppLauncher& launcher,
                                                               MessageTemplateService& templates,
                                                               AppointmentService& appointments)
{
    MessagingScreensEnvironment env;
    env.db = &db;
    env.launcher = [&launcher]() -> WhatsAppLauncher& { return launcher; };
    env.templates = [&templates]() -> MessageTemplateService& { return templates; };
    env.appointments = [&appointments]() -> AppointmentService& { return appointments; };
    env.bus = db.eventBus();
    // The clock is borrowed from the database service, so the deleter does nothing; the default
    // one would delete an object this pointer does not own.
    env.clock = std::shared_ptr<const Clock>(&db.clock(), [](const Clock*) {});
    env.openPatient = [](QWidget* context, const QString& patientNumber) {
        PatientRoutes::openPatient(context, patientNumber, PatientScreensEnvironment::current());
    };
    env.copyText = [](const QString& text) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (!clipboard)
            return false;
        clipboard->setText(text);
        // setText reports nothing, so reading the text back is what tells whether the clipboard
        // took it.
        return clipboard->text() == text;
    };
    env.pickDate = [](QWidget* parent, const QString& help, QDate initial, QDate first, QDate last) {
        return MessagingDatePicker::pick(parent, help, initial, first, last);
    };
    // The reminder workspace's "I'm unavailable on a date" opens the reschedule notices.
    env.rescheduleScreen = [base = env]() -> QWidget* { return new RescheduleNoticeScreen(base); };
    // The copy held by rescheduleScreen was taken before that field was set, so it is null inside
    // the copy.
    return env;
}
