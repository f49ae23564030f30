#pragma once

#include "runtime/instant.h"

#include <QString>
#include <functional>
#include <optional>

class Database;

// Everything the inbound side of sync needs on the clinic database, in one fixed order: the
// dental authority tables, the admission authority floor, the entity state and apply ledger,
// the erasure barriers, the quarantine (with its rebuild), the Drive segment tables, the media
// recovery queue, the erasure media queue, the bootstrap tables and triggers, and their
// indexes. Run by installSyncSchemaV27 at every create, upgrade and open, and by a restore
// inside its transaction. Idempotent; runs in the caller's transaction.
class SyncApplySchema {
public:
    SyncApplySchema() = delete;
    static void install(Database& db, const std::optional<QString>& tenantNamespace);
    // The dental modules' authority anti-rollback table (also part of the core tables).
    static const QString& dentalModuleAuthorityAntiRollbackTable();
    // The time the erasure media queue normaliser stamps on rows it blocks (tests set it).
    static void setClockForTests(std::function<Instant()> now);
};
