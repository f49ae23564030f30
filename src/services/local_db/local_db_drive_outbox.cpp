/*
 * Passes the service's Drive outbox calls on to the sync outbox code, taking the database handle
 * and the time from the service at each call. Marking uploads also looks up the quarantine's
 * tenant namespace, and the full seed first asks the sync lifecycle which namespaces to accept.
 */
#include "services/local_db/local_db_drive_outbox.h"

#include "runtime/clock.h"
#include "runtime/state_error.h"
#include "services/local_db/local_db_national_id_repair.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/local_db_sync_lifecycle.h"
#include "services/sync/sync_drive_outbox.h"
#include "services/sync/sync_drive_watermark.h"
#include "services/local_db/sync_bootstrap_lifecycle.h"
#include "storage/database.h"

namespace {

// The returned shared pointer keeps the database object alive while the caller works with it.
std::shared_ptr<Database> requireOpen(LocalDbService& service)
{
    auto db = service.database();
    if (!db)
        throw StateError(QStringLiteral("Local database is unavailable."));
    return db;
}

}  // namespace

QList<SqlRow> LocalDbDriveOutbox::getPendingDriveEvents(int limit)
{
    auto db = _service.database();
    return db ? SyncDriveOutbox::pending(*db, limit) : QList<SqlRow>{};
}

std::int64_t LocalDbDriveOutbox::getPendingDriveEventCount()
{
    auto db = _service.database();
    return db ? SyncDriveOutbox::countWithStatus(*db, SyncDriveOutbox::kPending) : 0;
}

std::int64_t LocalDbDriveOutbox::getUnuploadedDriveEventCount()
{
    auto db = _service.database();
    return db ? SyncDriveOutbox::countNotUploaded(*db) : 0;
}

// Quarantined here means rows whose status is kFailed, the ones requeueFailedDriveEvents is there
// to release.
std::int64_t LocalDbDriveOutbox::getQuarantinedDriveEventCount()
{
    auto db = _service.database();
    return db ? SyncDriveOutbox::countWithStatus(*db, SyncDriveOutbox::kFailed) : 0;
}

// An empty id list returns before the namespace is read, so it touches nothing.
void LocalDbDriveOutbox::markDriveEventsUploaded(const QStringList& outboxIds)
{
    auto db = _service.database();
    if (!db || outboxIds.isEmpty())
        return;
    // A namespace that cannot be read only means that no quarantine entry is resolved.
    const std::optional<QString> tenant = LocalDbNationalIdRepair::readQuarantineTenantNamespace(*db);
    SyncDriveOutbox::markUploaded(*db, outboxIds, _service.clock().now(), tenant);
}

void LocalDbDriveOutbox::markDriveEventFailed(const std::optional<QString>& outboxId, std::optional<std::int64_t> rowId)
{
    auto db = requireOpen(_service);
    SyncDriveOutbox::markFailed(*db, outboxId, rowId, _service.clock().now());
}

void LocalDbDriveOutbox::cleanUploadedDriveEvents()
{
    if (auto db = _service.database())
        SyncDriveOutbox::cleanUploaded(*db, _service.clock().now());
}

// Zero is also the answer when the database is closed, so it does not prove that no failed rows
// exist.
int LocalDbDriveOutbox::requeueFailedDriveEvents()
{
    auto db = _service.database();
    return db ? SyncDriveOutbox::requeueFailed(*db) : 0;
}

void LocalDbDriveOutbox::enqueueDriveEvent(const QString& action, const QString& entityId, const QString& entityType,
                                           const JsonObject& payload)
{
    if (auto db = _service.database())
        SyncDriveOutbox::enqueue(*db, action, entityId, entityType, payload, _service.clock().now());
}

void LocalDbDriveOutbox::forgetDriveWatermark()
{
    if (auto db = _service.database())
        SyncDriveWatermark::forget(*db);
}

// The first check fails early, before the lifecycle is asked for. The handle is then fetched
// again, because the service may have closed or replaced it during that call.
SyncFullSeedReport LocalDbDriveOutbox::pushAllRecordsToDriveOutbox()
{
    requireOpen(_service);
    const auto lifecycle = _service.syncLifecycle().currentSyncBootstrapLifecycle(true);
    auto db = requireOpen(_service);
    QSet<QString> accepted;
    for (const QString& ns : lifecycle->acceptedTenantNamespaces())
        accepted.insert(ns);
    // The lifecycle's own namespace is added explicitly, so the seed accepts it whether or not the
    // list names it; the set absorbs a duplicate.
    accepted.insert(lifecycle->tenantNamespace());
    return SyncFullOutboxSeed::run(*db, accepted);
}
