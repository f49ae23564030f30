/*
 * Keeps one stored floor per tenant namespace, license and authority certificate in SQLite. Both
 * writers follow the same path: load the row for the incoming snapshot's key, compare the two,
 * then write the whole row with the terminal flag set by the method itself. The read and the write
 * go through the same handle, either the caller's transaction or one opened here, so the
 * comparison and the replacement belong together.
 */
#include "services/sync/sqlite_sync_admission_authority_floor_store.h"

#include "storage/database.h"
#include "storage/sql_row.h"

SqliteSyncAdmissionAuthorityFloorStore::SqliteSyncAdmissionAuthorityFloorStore(std::shared_ptr<Database> db)
    : _db(std::move(db))
{
}

// Only the three key fields of the argument are read, so a writer can pass its whole incoming
// snapshot as the key. Without a transaction the query runs on the store's own handle.
std::optional<SyncAdmissionAuthorityFloor> SqliteSyncAdmissionAuthorityFloorStore::load(
    const SyncAdmissionAuthorityFloor& key, Database* tx) const
{
    Database& db = tx ? *tx : *_db;
    const QList<SqlRow> rows = db.query(
        QStringLiteral("SELECT server_revision, issued_at_utc_ms, server_time_utc_ms, valid_until_utc_ms, "
                       "key_epoch_floor, authorization_revision, roster_digest, terminal_stale FROM "
                       "sync_admission_authority_floor WHERE tenant_namespace = ? AND license_id = ? AND "
                       "authority_certificate_id = ?"),
        {key.tenantNamespace, key.licenseId, key.authorityCertificateId});
    // No row means no floor yet; accept and persistTerminal then write without comparing.
    if (rows.isEmpty())
        return std::nullopt;
    const SqlRow& r = rows.first();
    SyncAdmissionAuthorityFloor f;
    f.tenantNamespace = key.tenantNamespace;
    f.licenseId = key.licenseId;
    f.authorityCertificateId = key.authorityCertificateId;
    f.serverRevision = r.value(QStringLiteral("server_revision")).toInteger();
    f.issuedAtUtcMs = r.value(QStringLiteral("issued_at_utc_ms")).toInteger();
    f.serverTimeUtcMs = r.value(QStringLiteral("server_time_utc_ms")).toInteger();
    f.validUntilUtcMs = r.value(QStringLiteral("valid_until_utc_ms")).toInteger();
    f.keyEpochFloor = r.value(QStringLiteral("key_epoch_floor")).toInteger();
    f.authorizationRevision = r.value(QStringLiteral("authorization_revision")).toInteger();
    f.rosterDigest = r.value(QStringLiteral("roster_digest")).toText();
    f.terminalStale = r.value(QStringLiteral("terminal_stale")).toInteger() != 0;
    return f;
}

void SqliteSyncAdmissionAuthorityFloorStore::write(Database& tx, const SyncAdmissionAuthorityFloor& f,
                                                   std::int64_t observedAtUtcMs)
{
    // OR REPLACE drops the conflicting row and inserts a new one, so a column left out here would
    // lose its stored value. The values are bound by position and must keep the order of the
    // column list. The observation time is stored, but load does not return it, so it plays no
    // part in comparisons.
    tx.execute(QStringLiteral("INSERT OR REPLACE INTO sync_admission_authority_floor (tenant_namespace, license_id, "
                              "authority_certificate_id, server_revision, issued_at_utc_ms, server_time_utc_ms, "
                              "valid_until_utc_ms, key_epoch_floor, authorization_revision, roster_digest, "
                              "observed_at_utc_ms, terminal_stale) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
               {f.tenantNamespace, f.licenseId, f.authorityCertificateId, qint64(f.serverRevision), qint64(f.issuedAtUtcMs),
                qint64(f.serverTimeUtcMs), qint64(f.validUntilUtcMs), qint64(f.keyEpochFloor),
                qint64(f.authorizationRevision), f.rosterDigest, qint64(observedAtUtcMs), f.terminalStale});
}

bool SqliteSyncAdmissionAuthorityFloorStore::accept(const SyncAdmissionAuthorityFloor& floor, std::int64_t observedAtUtcMs,
                                                    Database* tx)
{
    const auto body = [&](Database& db) {
        const auto stored = load(floor, &db);
        if (stored && !SyncAdmissionAuthorityFloor::mayReplace(*stored, floor))
            return false;
        // The flag is cleared whatever the caller's snapshot carried.
        SyncAdmissionAuthorityFloor next = floor;
        next.terminalStale = false;
        write(db, next, observedAtUtcMs);
        return true;
    };
    // In the caller's transaction nothing is committed here; the new row lasts only if that
    // transaction commits.
    if (tx)
        return body(*tx);
    return _db->transaction(body);
}

void SqliteSyncAdmissionAuthorityFloorStore::persistTerminal(const SyncAdmissionAuthorityFloor& floor,
                                                             std::int64_t observedAtUtcMs, Database* tx)
{
    // With revision 7 stored, a snapshot at 6 changes nothing. One at 7 with the same roster
    // digest is marked even if mayReplace refuses it; with another digest, mayReplace decides.
    const auto body = [&](Database& db) {
        const auto stored = load(floor, &db);
        if (stored && stored->serverRevision > floor.serverRevision)
            return;  // a newer snapshot already stands above this one
        // The snapshot was accepted over the stored floor (or is the stored floor itself), so
        // writing it never lowers a counter or a time.
        if (stored && !SyncAdmissionAuthorityFloor::mayReplace(*stored, floor) && !(stored->serverRevision == floor.serverRevision && stored->rosterDigest == floor.rosterDigest))
            return;
        SyncAdmissionAuthorityFloor next = floor;
        next.terminalStale = true;
        write(db, next, observedAtUtcMs);
    };
    if (tx)
        body(*tx);
    else
        _db->transaction(body);
}
