#pragma once

#include "services/clinical_file_save_dialog.h"
#include "services/clinical_file_save_result.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

// Lets the user choose where a file goes and writes it there atomically: the
// content is written into a private folder beside the destination (a name
// beginning ".tessaro-save-", holding "next" and, while the old file is kept,
// "original"), flushed to disk, then renamed into place. The destination always
// holds either the old file or the whole new one; a failure, an abandoned save or
// a crash never leaves it half written, and a failure puts the old file back.
//
// Calls are synchronous and do file I/O: run them off the UI thread (the dialog
// gets itself onto the UI thread).
class ClinicalFileSave {
public:
    using Writer = std::function<void(const QString& path)>;
    using IsCurrent = std::function<bool()>;

    ClinicalFileSave() = delete;

    // The dialog every save asks; the UI installs the platform's at start.
    static void setDialog(std::shared_ptr<ClinicalFileSaveDialog> dialog);

    // Writes `bytes` where the user chooses. Never fails: every failure is a failed
    // result with a sentence for the user.
    static ClinicalFileSaveResult bytes(const QByteArray& bytes, const QString& dialogTitle,
                                        const QString& suggestedFileName, const QStringList& allowedExtensions = {});
    // The caller's writer creates the file at the path it is given. A choice, a
    // cancel or a dialog failure is a result; failures of the write reach the caller
    // (the state errors "save_invalidated", "save_output_missing",
    // "save_destination_not_file", "save_io_failed", or the writer's own).
    static ClinicalFileSaveResult viaPath(const QString& dialogTitle, const QString& suggestedFileName,
                                          const Writer& writer, const QStringList& allowedExtensions = {},
                                          const IsCurrent& isCurrent = {});

private:
    static void _writeDesktop(const QString& destination, const Writer& writer, const IsCurrent& isCurrent);
    static QString _withExtension(const QString& path, const QStringList& allowedExtensions);
    static std::optional<QString> _pick(const QStringList& allowedExtensions, const QByteArray* bytes,
                                        const QString& dialogTitle, const QString& suggestedFileName);
    static ClinicalFileSaveResult _pickerFailure(const QString& code);
    static QString _unexpected(std::exception_ptr error);
};
