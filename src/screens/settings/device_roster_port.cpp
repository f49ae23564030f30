#include "screens/settings/device_roster_port.h"

#include "registry_runtime_wiring.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/registry/default_registry_lifecycle_coordinator.h"
#include "services/security/active_epoch_key.h"
#include "services/security/default_key_epoch_coordinator.h"
#include "services/registry/default_registry_device_admin_coordinator.h"
#include "services/registry/default_registry_device_service.h"
#include "services/registry/registry_administration_services.h"
#include "services/registry/registry_enrollment_approval_coordinator.h"
#include "services/registry/secure_registry_credential_store.h"

#include <mutex>

namespace {
std::mutex& portMutex()
{
    static std::mutex m;
    return m;
}

DeviceRosterPort& installed()
{
    static DeviceRosterPort port;
    return port;
}
}  // namespace

DeviceRosterPort& DeviceRosterPort::current()
{
    std::lock_guard lock(portMutex());
    return installed();
}

void DeviceRosterPort::install(DeviceRosterPort port)
{
    std::lock_guard lock(portMutex());
    installed() = std::move(port);
}

DeviceRosterPort DeviceRosterPort::forRegistry(RegistryRuntimeHolders& holders, bool registryCredentials,
                                               std::function<void(bool)> storeAdmin)
{
    RegistryRuntimeHolders* h = &holders;
    if (!h->runtime())
        return forAdministration({}, registryCredentials, std::move(storeAdmin));
    return forAdministration([h] { return h->administration(); }, registryCredentials, std::move(storeAdmin));
}

DeviceRosterPort DeviceRosterPort::forAdministration(
    std::function<std::shared_ptr<RegistryAdministrationServices>()> source, bool registryCredentials,
    std::function<void(bool)> storeAdmin)
{
    const auto administration = [source] {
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
    port.lastKnown = [last] {
        std::lock_guard lock(last->first);
        return last->second;
    };
    port.remember = [last](const QList<Row>& rows) {
        std::lock_guard lock(last->first);
        last->second = rows;
    };
    if (!source)
        return port;
    port.registryRoster = [administration] {
        QList<Row> rows;
        for (const RegistryDeviceRoster::Device& d : administration()->devices->listDevices().devices)
            rows.append(Row{d.id, d.name, d.platform, d.status, d.isAdmin});
        return rows;
    };
    port.approve = [administration](const QString& id) { (void)administration()->approval->approvePendingDevice(id); };
    port.deliverKey = [administration](const QString& id) { (void)administration()->approval->publishDeviceEnvelope(id); };
    port.makeAdmin = [administration](const QString& id) { (void)administration()->admin->setDeviceAdmin(true, id); };
    port.revoke = [administration](const QString& id) { (void)administration()->admin->revokeDevice(id); };
    port.rotateClinicKey = [administration]() -> std::int64_t {
        const std::shared_ptr<RegistryAdministrationServices> a = administration();
        const RegistrySession session = a->lifecycle->refresh();
        EpochRotationRequest request;
        request.prepare = EpochPrepareRequest{session.clinicId, session.keyEpoch, QStringLiteral("admin_requested"),
                                              SecureRandom::uuidV4()};
        return a->rotation->rotate(request).epoch();
    };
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
