#pragma once

#include "presence_prompt.h"

#include <QDialog>

#include <optional>

class ClinicalButton;
class ClinicalDialog;
class ClinicalTextField;
class ClinicalTextLabel;

namespace tessaro::security {

// The dialog that asks for the presence key's PIN: twice when the PIN is chosen on
// first use, once to confirm an action. A PIN has 4 to 64 characters. The dialog never
// judges a PIN it is given to confirm: the TPM does, and a refused PIN brings the
// dialog back with a note. To confirm, it says what is confirmed (the action's own
// sentence), which PIN is asked (the security chip's, set when this computer was set up,
// not a staff sign-in PIN) and how many wrong PINs the chip still takes before it locks.
//
// It is a window of its own drawn with the design system (a ClinicalDialog with masked
// ClinicalTextFields and ClinicalButtons) in the palette the user chose. Enter accepts
// when the PIN is acceptable, Escape and "Cancel" reject.
class PinDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMinimumPinLength = 4;
    static constexpr int kMaximumPinLength = 64;

    // `dark` picks the palette; without it the stored theme mode decides.
    PinDialog(PresencePrompt::Purpose purpose, bool previousPinRefused, QWidget* parent = nullptr,
              std::optional<bool> dark = std::nullopt, const PresencePrompt::Details& details = {});

    // The texts of a confirmation: the message above the field and the note under it.
    static QString confirmMessage(const PresencePrompt::Details& details);
    static QString refusalNote(bool previousPinRefused, const PresencePrompt::Details& details);
    ~PinDialog() override;

    // The entered PIN as UTF-8, taken once; the fields are cleared.
    SecureBuffer takePin();

    ClinicalButton* acceptButton() const { return _ok; }
    ClinicalButton* cancelButton() const { return _cancel; }
    ClinicalDialog* surface() const { return _surface; }
    ClinicalTextLabel* note() const { return _note; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool acceptable() const;
    void updateAcceptable();
    void submit();
    QString pinText() const;
    QString repeatText() const;

    PresencePrompt::Purpose _purpose;
    ClinicalDialog* _surface = nullptr;
    ClinicalTextField* _pin = nullptr;
    ClinicalTextField* _repeat = nullptr;
    ClinicalTextLabel* _note = nullptr;
    ClinicalButton* _ok = nullptr;
    ClinicalButton* _cancel = nullptr;
};

}  // namespace tessaro::security
