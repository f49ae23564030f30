/*
 * Builds the callbacks through which Settings reads and changes the clinic's devices, so that its
 * widgets need neither the registry services nor the database. The registry callbacks ask `source`
 * for the administration services anew on each call, and so follow a runtime that appears or goes
 * away while the port is in use. A roster passes through `remember` into memory and then into the
 * store, while `lastKnown` looks in the store first and in memory second. Both share one
 * mutex-guarded list that lives as long as any copy of the port.
 */
#include "screens/settings/device_roster_port.h"

#include "runtime/secure_random.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "services/local_db/local_db_authorized_devices.h"
#include "services/registry/default_registry_lifecycle_coordinator.h"
#include "services/security/active_epoch_key.h"
#include "services/security/default_key_epoch_coordinator.h"
#include "services/registry/default_registry_device_admin_coordinator.h"
#include "services/registry/default_registry_device_roster_rpc.h"
#include "services/registry/default_registry_device_service.h"
#include "services/registry/registry_administration_services.h"
#include "services/registry/default_registry_enrollment_approval_coordinator.h"
#include "services/registry/secure_registry_credential_store.h"

#include <QDebug>
#include <mutex>

namespace {
}  // namespace


DeviceRosterPort::Store DeviceRosterPort::storeFor(LocalDbService& db)
{
    // The callbacks hold a bare pointer, so the database service must outlive every copy of this
    // store and of a port built on it.
    LocalDbService* service = &db;
    Store store;
    store.load = [service] {
        QList<Row> rows;
        for (const LocalDbAuthorizedDevices::Device& d : LocalDbAuthorizedDevices(*service).list())
            rows.append(Row{d.deviceId, d.name, QString(), d.status, d.isAdmin, d.googleDriveAccountEmail});
        return rows;
    };
    store.save = [service](const QList<Row>& rows) {
        QList<LocalDbAuthorizedDevices::Device> devices;
        for (const Row& r : rows)
            devices.append(LocalDbAuthorizedDevices::Device{r.deviceId, r.name, r.status, r.isAdmin, QString(),
                                                            r.googleDriveAccountEmail});
        LocalDbAuthorizedDevices(*service).replaceAll(devices);
    };
    return store;
}

DeviceRosterPort DeviceRosterPort::forAdministration(
    std::function<std::shared_ptr<RegistryAdministrationServices>()> source, bool registryCredentials,
    std::function<void(bool)> storeAdmin, Store store)
{
    const auto administration = [source] {
        // A missing source and a source that answers null end in the same StateError, so the
        // callbacks below can use the result without a null check.
        std::shared_ptr<RegistryAdministrationServices> a = source ? source() : nullptr;
        if (!a)
            throw StateError(QStringLiteral("registry_runtime_unavailable"));
        return a;
    };
    // The last list the registry gave, for the page to show while it cannot be reached.
    auto last = std::make_shared<std::pair<std::mutex, QList<Row>>>();
    DeviceRosterPort port;
    port.registryCredentials = registryCredentials;
    port.storeAdmin = std::move(storeAdmin);
    // The kept copy answers while it holds rows: it also takes the Drive accounts that peers
    // report over the local network between two rosters.
    port.lastKnown = [last, load = store.load]() -> QList<Row> {
        if (load) {
            try {
                QList<Row> kept = load();
                // An empty kept list counts as nothing kept and falls through to the memory copy,
                // as an unreadable one does.
                if (!kept.isEmpty())
                    return kept;
            } catch (...) {
                qWarning().noquote() << "Settings: kept device list unreadable:"
                                     << HalvyraError::typeNameOf(std::current_exception());
            }
        }
        std::lock_guard lock(last->first);
        return last->second;
    };
    port.remember = [last, save = store.save](const QList<Row>& rows) {
        {
            // The lock covers only the assignment; the save below runs outside it, so a slow store
            // does not hold up a reader of the memory copy.
            std::lock_guard lock(last->first);
            last->second = rows;
        }
        if (!save)
            return;
        try {
            save(rows);
        } catch (...) {
            // A failed save is logged and not passed on: the section calls this inside the try
            // block of its registry read, where an exception would discard the fresh roster.
            qWarning().noquote() << "Settings: device list not kept:" << HalvyraError::typeNameOf(std::current_exception());
        }
    };
    // Without a source the roster and the actions stay empty functions, which hasRegistry() and
    // the callers test for; `lastKnown` and `remember` work either way.
    if (!source)
        return port;
    port.registryRoster = [administration] {
        QList<Row> rows;
        for (const RegistryDeviceRoster::Device& d : administration()->roster->listDevices().devices)
            rows.append(Row{d.id, d.name, d.platform, d.status, d.isAdmin});
        return rows;
    };
    port.approve = [administration](const QString& id) { (void)administration()->approval->approvePendingDevice(id); };
    port.deliverKey = [administration](const QString& id) { (void)administration()->approval->publishDeviceEnvelope(id); };
    port.makeAdmin = [administration](const QString& id) { (void)administration()->admin->setDeviceAdmin(true, id); };
    port.revoke = [administration](const QString& id) { (void)administration()->admin->revokeDevice(id); };
    port.rotateClinicKey = [administration]() -> std::int64_t {
        // One services object serves both the refresh and the rotation, whatever the source would
        // answer in between.
        const std::shared_ptr<RegistryAdministrationServices> a = administration();
        const RegistrySession session = a->lifecycle->refresh();
        EpochRotationRequest request;
        request.prepare = EpochPrepareRequest{session.clinicId, session.keyEpoch, QStringLiteral("admin_requested"),
                                              SecureRandom::uuidV4()};
        return a->rotation->rotate(request).epoch();
    };
    // This asks `source` directly, since a missing runtime means an empty id here and not an
    // error. The section calls it outside its try block, so an exception would cost it the whole
    // load, the last known list included.
    port.thisDeviceId = [source]() -> QString {
        try {
            const std::shared_ptr<RegistryAdministrationServices> a = source();
            return a ? a->devices->ownDeviceId() : QString();
        } catch (...) {
            return QString();
        }
    };
    return port;
}
