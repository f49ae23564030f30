#pragma once

#include "services/sync/sync_stored_row.h"

#include <QString>
#include <functional>

class Database;
class SyncMutationBatch;
class SyncVersion;

// One shared setting written inside a local commit: the value computed inside the
// transaction (where the stored value is read), the device_settings row, and its
// sharedSetting upsert event {key, value} in the same batch.
class SharedSettingCommit {
public:
    SharedSettingCommit() = delete;

    using Value = std::function<QString(Database& tx, const SyncVersion& version)>;
    static SyncStoredRow append(SyncMutationBatch& batch, const QString& key, const Value& value);
};
