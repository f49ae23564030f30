#pragma once

#include "services/clinical_file_save_status.h"

#include <QString>
#include <optional>

// What a save ended with: the path written (saved only) or a sentence for the user
// (failed only). The cancelled result is one shared constant.
class ClinicalFileSaveResult {
public:
    static const ClinicalFileSaveResult& cancelled()
    {
        static const ClinicalFileSaveResult result(ClinicalFileSaveStatus::cancelled, std::nullopt, std::nullopt);
        return result;
    }
    static ClinicalFileSaveResult saved(QString path)
    {
        return ClinicalFileSaveResult(ClinicalFileSaveStatus::saved, std::move(path), std::nullopt);
    }
    static ClinicalFileSaveResult failed(QString message)
    {
        return ClinicalFileSaveResult(ClinicalFileSaveStatus::failed, std::nullopt, std::move(message));
    }

    ClinicalFileSaveStatus status() const { return _status; }
    const std::optional<QString>& path() const { return _path; }
    const std::optional<QString>& message() const { return _message; }

private:
    ClinicalFileSaveResult(ClinicalFileSaveStatus status, std::optional<QString> path, std::optional<QString> message)
        : _status(status), _path(std::move(path)), _message(std::move(message))
    {
    }
    ClinicalFileSaveStatus _status;
    std::optional<QString> _path;
    std::optional<QString> _message;
};
