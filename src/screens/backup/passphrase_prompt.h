#pragma once

#include <QString>
#include <functional>
#include <optional>

class QWidget;

// The dialog that asks for a backup passphrase: an obscured field, "Backup passphrase", a
// quiet "Cancel" and a primary button with the caller's text. Submitting (the button or Enter)
// checks the typed text against the backup passphrase rule; a problem stays in the dialog as
// the field's error, an acceptable passphrase closes it and goes to `done` exactly as typed.
// Cancel, Escape and a tap beside the dialog close it with nothing. The field is emptied when
// the dialog closes.
class PassphrasePrompt {
public:
    PassphrasePrompt() = delete;

    static constexpr const char* kFieldName = "backup-passphrase-field";
    static constexpr const char* kSubmitName = "backup-passphrase-submit";
    static constexpr const char* kCancelName = "backup-passphrase-cancel";
    static constexpr const char* kRepeatName = "backup-passphrase-repeat";

    // Shown over the navigator of `context`; false (and `done` never called) when there is none.
    // With `chooseNew` the passphrase is a new one (a backup about to be written): a second
    // field, "Type the passphrase again", must hold the same text, since one typo would make
    // the backup unopenable by anyone; a difference stays in the dialog as that field's error.
    static bool ask(QWidget* context, const QString& confirmText, const QString& message, const QString& title,
                    std::function<void(std::optional<QString>)> done, bool chooseNew = false);
};
