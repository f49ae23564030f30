#pragma once

#include <QString>
#include <optional>

// One file that a live record references and that is missing here (or holds other content),
// found by the start-up scan of the media recovery queue.
struct SyncMediaRecoveryCandidate {
    QString eventId;
    QString path;
    std::optional<QString> expectedContentHash;
};
