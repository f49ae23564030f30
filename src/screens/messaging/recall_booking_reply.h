#pragma once

#include "services/local_record_context.h"
#include "services/outreach/whatsapp_launcher.h"

#include <QDate>
#include <QString>

class AppointmentService;
class LocalDbService;

// The booking confirmation a recall campaign's quick reply sends, in the order that never
// announces what was not booked: the guardrails are asked first (a refusal books nothing),
// then the day is booked under the captured binding (a failed booking opens no chat), then
// the "Appointment Confirmed" chat is opened, and only an opened chat is written to the
// message log. Synchronous; call it off the UI thread.
class RecallBookingReply {
public:
    RecallBookingReply() = delete;

    enum class End {
        saved,          // booked, chat opened, log rows written
        refused,        // the guardrails refused: nothing booked, nothing opened
        bookingFailed,  // the booking failed: nothing opened, nothing logged
        chatFailed,     // booked, but the chat did not open: nothing logged
        historyFailed,  // booked and opened, a log row could not be written
    };
    struct Request {
        QString patientNumber;
        QString name;
        QString phone;
        QDate day;
        QString message;
        // A second row written after "appointment_confirmation" (the mass recall's
        // "whatsapp_recall_all"), or empty.
        QString alsoLogType;
    };
    struct Result {
        End end = End::refused;
        WhatsAppLaunchOutcome outcome = WhatsAppLaunchOutcome::openFailed;
        QString error;  // the booking's failure text
    };

    static constexpr const char* kNotes = "Confirmed via WhatsApp recall reply";

    static Result run(LocalDbService& db, WhatsAppLauncher& launcher, AppointmentService& appointments,
                      const LocalWriteBinding& binding, const Request& request);
    // The notice of a result for the patient's name (the saved and refused texts aside).
    static QString notice(const Result& result, const QString& name);
};
