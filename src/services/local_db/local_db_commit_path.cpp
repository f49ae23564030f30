#include "services/local_db/local_db_commit_path.h"
#include "services/local_write_binding_changed.h"

#include "runtime/debug_log.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/local_db_sync_lifecycle.h"
#include "services/local_db/sync_bootstrap_lifecycle.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/sync_post_commit_effects.h"
#include "storage/database.h"

namespace {

const QString kTenantKey = QStringLiteral("local_data_tenant_namespace");

std::optional<QString> trimmedNonEmpty(const std::optional<QString>& value)
{
    if (!value)
        return std::nullopt;
    const QString t = TextUtils::trim(*value);
    if (t.isEmpty())
        return std::nullopt;
    return t;
}

}  // namespace

LocalDbCommitPath::LocalDbCommitPath(LocalDbService& service) : _service(service) {}

std::uint64_t LocalDbCommitPath::readHandleBindingGeneration() const { return _service.bindingCounter(); }

std::uint64_t LocalDbCommitPath::readBindingGeneration() const
{
    // The binding counter moves with every handle put in place (or taken away) and the serial
    // with every lifecycle installed or dropped; both only grow, so the pair never repeats.
    return (_service.bindingCounter() << 32) ^ _service.syncLifecycle().serial();
}

std::optional<QString> LocalDbCommitPath::storedTenant(Database& db)
{
    // The tenant binding record is the clinic's binding (the settings reads and the sync
    // lifecycle take the tenant from it, and so does every binding captured for a write). Its
    // copy in device_settings is brought in line only when the database opens, so a record
    // written after the open (the binding step, a restored record) would leave every write that
    // checks its binding here refused as a rebind until the next start. The copy stands in only
    // where there is no record.
    if (const auto record = _service.tenantBindingRecords().read(); record && record->tenantNamespace)
        return trimmedNonEmpty(*record->tenantNamespace);
    const auto rows = db.query(QStringLiteral("SELECT value FROM device_settings WHERE key = ?1 LIMIT 1"), {kTenantKey});
    if (rows.isEmpty() || rows.first().at(0).isNull())
        return std::nullopt;
    return trimmedNonEmpty(rows.first().at(0).toText());
}

std::optional<QString> LocalDbCommitPath::readBindingTenant(Database& handle)
{
    if (tenantBindingTransitionActive())
        return std::nullopt;
    if (const auto lifecycle = _service.syncLifecycle().current()) {
        if (auto ns = trimmedNonEmpty(lifecycle->tenantNamespace()))
            return ns;
    }
    return storedTenant(handle);
}

std::optional<LocalDbReadBinding> LocalDbCommitPath::captureReadBinding()
{
    if (tenantBindingTransitionActive())
        return std::nullopt;
    const auto handle = _service.database();
    if (!handle)
        return std::nullopt;
    const std::uint64_t generation = readBindingGeneration();
    std::optional<QString> tenant;
    try {
        tenant = readBindingTenant(*handle);
    } catch (...) {
        return std::nullopt;  // closed underneath the read: a rebind
    }
    if (tenantBindingTransitionActive() || !tenant || _service.database() != handle
        || readBindingGeneration() != generation)
        return std::nullopt;
    return LocalDbReadBinding(handle, *tenant, generation);
}

bool LocalDbCommitPath::isReadBindingCurrent(const LocalDbReadBinding& binding)
{
    const auto cheap = [&] {
        return !tenantBindingTransitionActive() && _service.database() == binding.database()
               && readBindingGeneration() == binding.generation();
    };
    if (!cheap())
        return false;
    std::optional<QString> tenant;
    try {
        tenant = readBindingTenant(*binding.database());
    } catch (...) {
        return false;
    }
    return cheap() && tenant == binding.tenantNamespace();
}

bool LocalDbCommitPath::isReadBindingCurrentInTransaction(const LocalDbReadBinding& binding, Database& tx)
{
    const auto cheap = [&] {
        return !tenantBindingTransitionActive() && _service.database() == binding.database()
               && readBindingGeneration() == binding.generation();
    };
    if (!cheap())
        return false;
    const auto tenant = storedTenant(tx);
    return tenant == binding.tenantNamespace() && cheap();
}

void LocalDbCommitPath::setTenantBindingTransitionActive(bool active)
{
    if (_transitionActive.exchange(active) != active)
        _service.notifyReadBindingChanged();
}

void LocalDbCommitPath::requireCurrent(const LocalDbReadBinding& binding)
{
    if (!isReadBindingCurrent(binding))
        throw LocalWriteBindingChanged(LocalWriteBindingChanged::Reason::databaseRebound);
}

std::optional<DatabaseWorker::ForegroundHold> LocalDbCommitPath::foregroundHold() const
{
    const std::shared_ptr<Database> db = _service.database();
    if (!db || db->worker().isWorkerThread())
        return std::nullopt;
    return std::optional<DatabaseWorker::ForegroundHold>(std::in_place, db->worker());
}

std::shared_ptr<const SyncBootstrapLifecycle> LocalDbCommitPath::localMutationLifecycle()
{
    if (!_service.database())
        throw StateError(QStringLiteral("Local database is unavailable."));
    const QString tenant = TextUtils::trim(_service.getSetting(kTenantKey).value_or(QString()));
    if (tenant.isEmpty())
        throw StateError(QStringLiteral("A bound local tenant identity is required before clinical writes."));
    // Read, never minted: a write must not invent the identity it is recorded under.
    const QString deviceId = TextUtils::trim(_service.getSetting(QStringLiteral("device_id")).value_or(QString()));
    if (deviceId.isEmpty())
        throw StateError(QStringLiteral("A stable local device identity is required before clinical writes."));
    auto lifecycle = _service.syncLifecycle().currentSyncBootstrapLifecycle(false);
    if (lifecycle->tenantNamespace() != tenant || lifecycle->sourceDeviceId() != deviceId)
        throw StateError(QStringLiteral("The active sync bootstrap identity changed."));
    return lifecycle;
}

SyncEventStore& LocalDbCommitPath::storeOf(const std::shared_ptr<const SyncBootstrapLifecycle>& lifecycle)
{
    return lifecycle->eventStore();
}

void LocalDbCommitPath::handOffCommitted(const std::shared_ptr<const SyncBootstrapLifecycle>& lifecycle,
                                const QList<SyncEventRecord>& events)
{
    try {
        lifecycle->postCommitEffects().enqueuePeerEvents(events);
    } catch (...) {
        // The rows are committed; LAN delivery catches up from the outbox.
        DebugLog::print(QStringLiteral("[LocalDb] "), QStringLiteral("post-commit hand-off failed"));
    }
}

SyncTenantBinding LocalDbCommitPath::loadAuthenticatedSyncTenantBinding()
{
    const auto lifecycle = _service.syncLifecycle().currentSyncBootstrapLifecycle(false);
    return SyncTenantBinding{lifecycle->acceptedTenantNamespaces(), lifecycle->tenantNamespace()};
}
