#pragma once

#include <QString>
#include <functional>
#include <optional>

class QWidget;

// The dialog that asks for a backup passphrase: one obscured field, "Backup passphrase", a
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

    // Shown over the navigator of `context`; false (and `done` never called) when there is none.
    static bool ask(QWidget* context, const QString& confirmText, const QString& message, const QString& title,
                    std::function<void(std::optional<QString>)> done);
};
