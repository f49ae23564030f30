/*
 * Runs the steps of a booking reply one after another and stops at the first that fails, so the
 * End value tells the caller how far it got. Nothing is rolled back: once the appointment is
 * stored it stays, even when the chat or the log write fails after it. notice() then turns the
 * result into the text for the user.
 */
#include "screens/messaging/recall_booking_reply.h"

#include "runtime/halvyra_error.h"
#include "services/appointments/appointment_service.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/outreach/message_log_store.h"
#include "utils/clinic_date_time.h"

RecallBookingReply::Result RecallBookingReply::run(LocalDbService& db, WhatsAppLauncher& launcher,
                                                   AppointmentService& appointments, const LocalWriteBinding& binding,
                                                   const Request& request)
{
    if (const auto refusal = launcher.refusalFor(request.phone))
        return {End::refused, *refusal, {}};
    try {
        // The request carries a day without a time, so the appointment is stored at local midnight
        // of that day.
        appointments.addAppointment(ClinicDateTime::localMidnight(request.day), QString::fromLatin1(kNotes),
                                    request.patientNumber, request.phone, request.name, QString(), binding);
    } catch (const HalvyraError& e) {
        // No launch was tried at this point, so openFailed is just a filler; for this end notice()
        // shows the error text and does not read the outcome.
        return {End::bookingFailed, WhatsAppLaunchOutcome::openFailed, e.message()};
    } catch (const std::exception& e) {
        return {End::bookingFailed, WhatsAppLaunchOutcome::openFailed, QString::fromUtf8(e.what())};
    }
    const WhatsAppLaunchResult opened = launcher.launchWithResult(request.message, request.phone);
    if (opened.outcome != WhatsAppLaunchOutcome::opened)
        return {End::chatFailed, opened.outcome, {}};
    try {
        MessageLogStore& logs = db.records().messageLogs();
        // If the second write throws, this row may already be stored; both cases end as
        // historyFailed.
        logs.logMessageSent(request.patientNumber, QStringLiteral("appointment_confirmation"), binding, request.message);
        if (!request.alsoLogType.isEmpty())
            logs.logMessageOpened(request.patientNumber, request.alsoLogType, binding);
    } catch (...) {
        // The appointment and the chat already exist here, so the exception becomes a result.
        // Letting it escape would hide from the caller that the booking was made.
        return {End::historyFailed, opened.outcome, {}};
    }
    return {End::saved, opened.outcome, {}};
}

QString RecallBookingReply::notice(const Result& result, const QString& name)
{
    switch (result.end) {
    case End::saved:
        return QStringLiteral("Appointment saved for ") + name;
    case End::refused:
        return WhatsAppLauncher::outcomeMessage(result.outcome);
    case End::bookingFailed:
        return QStringLiteral("The appointment for ") + name
               + QStringLiteral(" could not be saved, so no confirmation was opened. (") + result.error + u')';
    case End::chatFailed:
        return QStringLiteral("Appointment saved for ") + name + QStringLiteral(", but WhatsApp did not open: ")
               + WhatsAppLauncher::outcomeMessage(result.outcome);
    case End::historyFailed:
        break;
    }
    return QStringLiteral("The reply could not be completed. Check the appointment and message history before retrying.");
}
