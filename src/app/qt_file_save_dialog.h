#pragma once

#include "services/clinical_file_save_dialog.h"

// The desktop's file save dialog (QFileDialog). Asked from a worker thread it runs
// on the UI thread and the caller waits for the answer.
class QtFileSaveDialog final : public ClinicalFileSaveDialog {
public:
    std::optional<QString> pickSavePath(const QString& dialogTitle, const QString& suggestedFileName,
                                        FileType fileType, const QStringList& allowedExtensions,
                                        const QByteArray* bytes) override;

    // The name filter the dialog shows: "*.zip *.csv" for custom types, none for any.
    static QString nameFilter(FileType fileType, const QStringList& allowedExtensions);
};
