#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

// The platform's file save dialog. It answers the chosen full path, or nothing when
// the user cancelled, and fails with a SaveDialogPlatformError carrying a code. It
// may be asked from any thread; an implementation that must run on the UI thread
// gets itself there.
class ClinicalFileSaveDialog {
public:
    enum class FileType { any, custom };

    virtual ~ClinicalFileSaveDialog() = default;
    // `bytes` is what the save will write (null for a save through a writer); what
    // the dialog does with it is its own affair: the file left at the chosen path is
    // always the one the atomic write produced.
    virtual std::optional<QString> pickSavePath(const QString& dialogTitle, const QString& suggestedFileName,
                                                FileType fileType, const QStringList& allowedExtensions,
                                                const QByteArray* bytes) = 0;
};
