#pragma once

#include "presence_prompt.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace tessaro::security {

// The dialog that asks for the presence key's PIN: twice when the PIN is chosen on
// first use, once to confirm an action. A PIN has 4 to 64 characters. The dialog never
// judges a PIN it is given to confirm: the TPM does, and a refused PIN brings the
// dialog back with a note.
class PinDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMinimumPinLength = 4;
    static constexpr int kMaximumPinLength = 64;

    PinDialog(PresencePrompt::Purpose purpose, bool previousPinRefused, QWidget* parent = nullptr);
    ~PinDialog() override;

    // The entered PIN as UTF-8, taken once; the fields are cleared.
    SecureBuffer takePin();

private:
    void updateAcceptable();

    PresencePrompt::Purpose _purpose;
    QLineEdit* _pin = nullptr;
    QLineEdit* _repeat = nullptr;
    QLabel* _note = nullptr;
    QPushButton* _ok = nullptr;
};

}  // namespace tessaro::security
