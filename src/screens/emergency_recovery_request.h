#pragma once

#include "runtime/instant.h"

#include <QString>
#include <QWidget>
#include <functional>

class ClinicalButton;

// The registry's answer to a prepared emergency recovery request.
struct EmergencyRecoveryPreparation {
    QString requestId;
    Instant expiresAt;
};

// "Request emergency recovery": a quiet button, disabled while its dialog is open, whose dialog
// takes the clinic's 43-character emergency recovery code, hands it to the prepare operation
// (off the UI thread) and shows the request id and expiry a recovery operator needs. The code
// never stays on screen: the field is cleared as soon as it is submitted. Preparing a request
// does not restore access.
class EmergencyRecoveryRequestButton : public QWidget {
    Q_OBJECT
public:
    using Prepare = std::function<EmergencyRecoveryPreparation(const QString& code)>;

    explicit EmergencyRecoveryRequestButton(Prepare prepare, QWidget* parent = nullptr);

    // 43 characters of A–Z, a–z, 0–9, "_" and "-" after trimming.
    static bool isRecoveryCode(const QString& text);
    static QString invalidCode() { return QStringLiteral("Enter the 43-character emergency recovery code."); }
    static QString failed()
    {
        return QStringLiteral("Could not confirm the recovery request. Check your connection and try again when ready.");
    }

    bool isOpen() const { return _open; }
    ClinicalButton* button() const { return _button; }
    // Opens the dialog; answers it (null when it could not be shown).
    QWidget* openDialog();

private:
    Prepare _prepare;
    ClinicalButton* _button;
    bool _open = false;
};
