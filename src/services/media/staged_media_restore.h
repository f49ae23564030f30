#pragma once

#include "services/media/local_media_file_note.h"

#include <QString>
#include <memory>
#include <optional>

class IncomingMediaFile;

// A Drive restore downloaded, checked against the hash it must have and written (not yet
// flushed) beside its final path, waiting to be published with others in one transaction
// (EncryptedMediaBackupService::publishStagedRestores). Dropping it removes the written file.
struct StagedMediaRestore {
    QString relativePath;
    QString finalFile;
    std::shared_ptr<IncomingMediaFile> incoming;
    std::optional<QString> sealedHash;
    // The local file as it was when the copy was staged (none: not staged by the service, never published).
    std::optional<LocalMediaFileNote> localNote;
};
