#pragma once

#include "services/media/media_restore_publication.h"

#include <QString>
#include <functional>
#include <optional>

class Database;

// The single record that owns a media path, when there is exactly one: a patient photo (the
// patient number) or a document (its id), with the owner's patient and last sync event.
struct MediaRecoveryOwner {
    QString ownerType;  // "patient" or "document"
    QString ownerId;
    QString patientId;
    std::optional<QString> eventId;
};

// For one relative media path, captured under the current read binding and sync lifecycle: the
// content the owners expect, a publish step that publishes only while those owners are
// unchanged (true only once its transaction has committed; never throws), the in-transaction
// currency test (absent for provider signature paths) and the single owner, when there is one.
// It goes stale when any owner row changes, the binding changes or the lifecycle is replaced.
struct MediaRestoreAuthority {
    std::optional<QString> expectedContentHash;
    std::function<bool(const MediaRestorePublication& publication)> publishIfCurrent;
    std::function<bool(Database& tx)> isCurrentInTransaction;
    std::optional<MediaRecoveryOwner> owner;
};
