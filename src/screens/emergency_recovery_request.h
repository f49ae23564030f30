#pragma once

#include "services/registry/registry_emergency_recovery_preparation.h"
#include "widgets/clinical/clinical_dialog.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

class ClinicalButton;

// "Request emergency recovery": a quiet button, disabled while its dialog is open, whose dialog
// takes the clinic's 43-character emergency recovery code, hands it to the prepare operation
// (off the UI thread) and shows the request id and expiry a recovery operator needs. The code
// never stays on screen: the field is cleared as soon as it is submitted, and when the dialog
// goes. While a request is being prepared the dialog cannot be left. Preparing a request does
// not restore access.
class EmergencyRecoveryRequestButton : public QWidget {
    Q_OBJECT
public:
    using Prepare = std::function<RegistryEmergencyRecoveryPreparation(const QString& code)>;
    static constexpr int MaxFieldLength = 128;

    explicit EmergencyRecoveryRequestButton(Prepare prepare, QWidget* parent = nullptr);

    // 43 characters of A–Z, a–z, 0–9, "_" and "-" after trimming.
    static bool isRecoveryCode(const QString& text);
    static QString invalidCode() { return QStringLiteral("Enter the 43-character emergency recovery code."); }
    static QString failed()
    {
        return QStringLiteral("Could not confirm the recovery request. Check your connection and try again when ready.");
    }
    static QString formMessage()
    {
        return QStringLiteral("Use this only when no administrator device is available. A recovery operator must hold your "
                              "clinic’s offline recovery kit.\n\nCompleting recovery revokes the other devices and requires "
                              "you to sign in again. Creating this request does not restore access.");
    }
    static QString resultMessage() { return QStringLiteral("Give this request ID to your recovery operator."); }
    static QString resultText(const RegistryEmergencyRecoveryPreparation& preparation);

    bool isOpen() const { return _open; }
    ClinicalButton* button() const { return _button; }
    // The dialog while it is shown.
    ClinicalDialog* dialog() const { return _dialog; }
    // Opens the dialog; answers it (null when it could not be shown, or one is open).
    QWidget* openDialog();

private:
    void arm();

    Prepare _prepare;
    ClinicalButton* _button;
    QPointer<ClinicalDialog> _dialog;
    bool _open = false;
};
