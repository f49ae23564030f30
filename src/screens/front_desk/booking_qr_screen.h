#pragma once

#include "models/doctor_profile.h"
#include "screens/messaging/messaging_screens_environment.h"
#include "services/appointments/booking_request.h"

#include <QPointer>
#include <QWidget>
#include <optional>

class ClinicalButton;
class ClinicalDialog;
class QVBoxLayout;

// "Requests by WhatsApp": the booking poster (a QR code that opens a chat with the clinic and a
// short form filled in) saved as a PDF, and the reading of a request a patient sent, pasted in by
// the desk, with the reply to copy into the chat once the slot is booked. Nothing here reads the
// WhatsApp inbox, books or stores anything.
class BookingQrScreen : public QWidget {
    Q_OBJECT
public:
    explicit BookingQrScreen(MessagingScreensEnvironment env, QWidget* parent = nullptr);

    bool isLoaded() const { return _loaded; }
    bool isSaving() const { return _saving; }
    // The poster's link (empty without a clinic WhatsApp number or phone).
    QString link() const { return _link; }

    void savePoster();
    // The first dialog, for the pasted message.
    ClinicalDialog* askForPastedRequest();
    // "Read it": the request of the pasted text, and its dialog (none when nothing was readable).
    ClinicalDialog* readPasted(const QString& pasted);
    // "Copy the reply": the confirmation for the slot booked (trimmed; "the agreed time" when blank).
    void copyReply(const BookingRequest& request, const QString& slot);

    // The reply dialog's message and its slot field's first value.
    static QString requestSummary(const BookingRequest& request);
    static QString suggestedSlot(const BookingRequest& request);

Q_SIGNALS:
    void settled();

private:
    void rebuild();

    MessagingScreensEnvironment _env;
    std::optional<DoctorProfile> _profile;
    QString _link;
    bool _loaded = false;
    bool _saving = false;
    QVBoxLayout* _bodyLayout = nullptr;
    QPointer<QWidget> _content;
};
