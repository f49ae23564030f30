#pragma once

#include "services/sync/sync_admission_authority_floor.h"

#include <memory>
#include <optional>

class Database;

// The admission authority floor over one database handle (its only state): each accepted
// snapshot raises its row of sync_admission_authority_floor, inside one transaction, and
// never lowers it. A write the table's rule refuses fails with "invalid authority floor".
class SqliteSyncAdmissionAuthorityFloorStore {
public:
    explicit SqliteSyncAdmissionAuthorityFloorStore(std::shared_ptr<Database> db);

    const std::shared_ptr<Database>& database() const { return _db; }

    // True when the snapshot was at least the stored floor and is now the stored floor; inside
    // the caller's transaction when given one.
    bool accept(const SyncAdmissionAuthorityFloor& floor, std::int64_t observedAtUtcMs, Database* tx = nullptr);
    // Marks the snapshot's row terminally stale (inserting it when absent), inside the caller's
    // transaction when given one; a newer stored floor is left as it is.
    void persistTerminal(const SyncAdmissionAuthorityFloor& floor, std::int64_t observedAtUtcMs, Database* tx = nullptr);
    std::optional<SyncAdmissionAuthorityFloor> load(const SyncAdmissionAuthorityFloor& key, Database* tx = nullptr) const;

private:
    void write(Database& tx, const SyncAdmissionAuthorityFloor& floor, std::int64_t observedAtUtcMs);

    std::shared_ptr<Database> _db;
};
