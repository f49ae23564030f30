#pragma once

#include <QString>
#include <functional>
#include <optional>

// A media file a full-archive restore installs: the staged file and the path, relative to the
// clinical data root, where it belongs.
struct ClinicRestoreMediaCandidate {
    QString encryptedFile;
    QString relativePath;
};

// Hands out candidates one at a time; nothing when there are no more. It may throw, which ends
// the restore's preparation.
using ClinicRestoreMediaCandidates = std::function<std::optional<ClinicRestoreMediaCandidate>()>;
