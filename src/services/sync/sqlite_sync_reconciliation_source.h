#pragma once

#include "services/sync/sync_exact_envelope_page.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

class Database;

// Exact history read from the clinic database for one primary tenant namespace: for every
// entity whose sync state names a last event, that very event rebuilt byte for byte from the
// Drive outbox and checked against the state before it is offered; for a merged record
// (SyncFieldMerge), also the edits its fields are at outside that last event. Pages of at most 100 events
// and 2,097,152 envelope bytes, ordered by event id, each read in one transaction; candidate
// rows come in keyset chunks of 256.
//
// Counts are exact: every unavailable state is counted once over a whole pass, on the page
// whose range it falls in (the first page adds the states without a last event). With
// changedAfter, only states changed after that change number (SyncExactHistory's journal) are
// read, so a pass with a peer that has had the earlier history costs what changed since.
//
// With ownSourceDeviceId, only the states whose last event this device wrote itself are offered:
// a LAN peer admits an event only from the device that wrote it (the session peer is the event's
// source), so an event this device applied from another one is left to that device and to Drive;
// such a state is neither sent nor counted unavailable.
class SqliteSyncReconciliationSource final : public SyncReconciliationSource {
public:
    static constexpr int kPageEvents = 100;
    static constexpr std::int64_t kPageBytes = 2'097'152;
    static constexpr int kChunkRows = 256;

    // ArgumentError "primaryTenantNamespace" ("A canonical primary tenant namespace is
    // required.").
    SqliteSyncReconciliationSource(std::shared_ptr<Database> db, const QString& primaryTenantNamespace,
                                   std::optional<std::int64_t> changedAfter = std::nullopt,
                                   std::optional<QString> ownSourceDeviceId = std::nullopt);

    // ArgumentError "afterEventId" ("A lowercase SHA-256 cursor is required.").
    SyncExactEnvelopePage readPage(const std::optional<QString>& afterEventId) override;

    // Statements run by this source so far (for the cost benches and tests).
    std::int64_t statementCount() const { return _statements; }
    std::int64_t rowsScanned() const { return _rowsScanned; }

private:
    SyncExactEnvelopePage readPageIn(Database& tx, const std::optional<QString>& afterEventId);

    std::shared_ptr<Database> _db;
    QString _tenant;
    std::optional<std::int64_t> _changedAfter;
    std::optional<QString> _ownSource;
    // Whether merged records hold edits outside their last events (read with the first page).
    std::optional<bool> _fieldSources;
    std::int64_t _statements = 0;
    std::int64_t _rowsScanned = 0;
};
