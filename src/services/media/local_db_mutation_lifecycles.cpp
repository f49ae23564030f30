/*
 * Hands out one shared commit lifecycle and builds a new one when the open database's address or
 * the service's binding counter differs from the pair it was built for. The tenant and device
 * settings are read on a rebuild, not on a hit. The mutex keeps the lifecycle and the pair it
 * belongs to changing together.
 */
#include "services/media/local_db_mutation_lifecycles.h"

#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/local_db_service.h"
#include "services/sync/sync_event_store.h"
#include "services/tenant_binding_record.h"
#include "storage/database.h"

#include <algorithm>

std::shared_ptr<const LocalMutationLifecycle> LocalDbMutationLifecycles::current()
{
    const std::shared_ptr<Database> db = _service.database();
    if (!db || !db->isOpen())
        throw StateError(QStringLiteral("Local database is unavailable."));
    const auto handle = reinterpret_cast<std::uintptr_t>(db.get());
    // Read before the settings: if the binding moves during the build, the result is kept under
    // the older counter and the next call rebuilds it.
    const std::uint64_t counter = _service.bindingCounter();
    std::lock_guard lock(_mutex);
    if (_lifecycle && _handle == handle && _counter == counter)
        return _lifecycle;

    const QString tenant = TextUtils::trim(_service.getSetting(TenantBindingRecord::kTenantNamespace).value_or(QString()));
    if (tenant.isEmpty())
        throw StateError(QStringLiteral("A bound local tenant identity is required before clinical writes."));
    const QString device = TextUtils::trim(_service.getSetting(QStringLiteral("device_id")).value_or(QString()));
    if (device.isEmpty())
        throw StateError(QStringLiteral("A stable local device identity is required before clinical writes."));
    QStringList accepted{tenant};
    try {
        accepted = _service.getDriveTenantNamespaces();
    } catch (const std::exception&) {
        // A namespace of an older form has no aliases: it alone is accepted.
    }
    std::sort(accepted.begin(), accepted.end(), [](const QString& a, const QString& b) { return TextUtils::lessUtf16(a, b); });

    auto lifecycle = std::make_shared<LocalMutationLifecycle>();
    // The empty deleter leaves the clock owned by the service, which therefore has to outlive this
    // event store.
    lifecycle->eventStore = std::make_shared<SyncEventStore>(db, device, tenant, std::shared_ptr<const Clock>(&_service.clock(), [](const Clock*) {}));
    lifecycle->acceptedTenantNamespaces = accepted;
    _lifecycle = lifecycle;
    _handle = handle;
    _counter = counter;
    return _lifecycle;
}
