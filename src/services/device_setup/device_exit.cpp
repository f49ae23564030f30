/*
 * Signs the device out of its clinic, or makes it forget its identity, through a port of callbacks
 * that hides the database and the sync services. Logging out first changes a group of settings
 * that either all succeed or are rolled back, then does follow-up work whose failures are merely
 * logged. Forgetting has no rollback; it runs its steps in sequence and hands back the warning
 * from the identity step.
 */
#include "services/device_setup/device_exit.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/security/privileged_action_guard.h"
#include "services/sensitive_memory_cache_registry.h"

#include <vector>

namespace {

const QString kIsAuthorized = QStringLiteral("is_authorized");
const QString kIsAdmin = QStringLiteral("is_admin");
const QString kClinicCode = QStringLiteral("clinic_code");
const QString kClinicGroup = QStringLiteral("clinic_group_id");

void logLine(const QString& line) { DebugLog::print(QStringView(), line); }

}  // namespace

DeviceExit::Port DeviceExit::portForLocalDb(LocalDbService& db)
{
    // The callbacks hold a plain pointer to the service, so it must outlive the port. The LAN,
    // Drive and registry callbacks stay unset here; both exits test for them before calling.
    Port port;
    LocalDbService* service = &db;
    port.getSetting = [service](const QString& key) { return service->getSetting(key); };
    port.saveSetting = [service](const QString& key, const QString& value) { service->saveSetting(key, value); };
    port.removeSetting = [service](const QString& key) { service->removeSetting(key); };
    port.setAuthorized = [service](bool authorized) { service->setAuthorized(authorized); };
    port.setAdmin = [service](bool admin) {
        // The begin and end calls bracket the change on success and on failure alike. When rights
        // are dropped, caches and grants go before the setting is saved, so an error there leaves
        // the stored value as it was.
        service->beginAdministratorChange();
        try {
            if (!admin) {
                SensitiveMemoryCacheRegistry::clearAll();
                PrivilegedActionGuard::instance().revokeGrants();
            }
            service->saveSetting(kIsAdmin, admin ? QStringLiteral("true") : QStringLiteral("false"));
        } catch (...) {
            service->endAdministratorChange();
            throw;
        }
        service->endAdministratorChange();
    };
    port.holdClinicBinding = [service]() -> std::function<void()> {
        // The record is copied into the returned callback, so it can be written back after the
        // stored one has changed. With no record the result is an empty function, which the caller
        // tests for.
        const std::optional<TenantBindingRecord> held = service->tenantBindingRecords().read();
        if (!held)
            return nullptr;
        return [service, record = *held] { service->tenantBindingRecords().write(record); };
    };
    port.forgetLocalDeviceIdentity = [service] { return service->forgetLocalDeviceIdentity(); };
    return port;
}

void DeviceExit::logOut()
{
    // What each write of the first group replaces, so that a failure can put it back.
    const std::optional<QString> wasAuthorized = _port.getSetting(kIsAuthorized);
    const std::optional<QString> wasAdmin = _port.getSetting(kIsAdmin);
    const std::optional<QString> wasCode = _port.getSetting(kClinicCode);
    const std::optional<QString> wasGroup = _port.getSetting(kClinicGroup);
    std::function<void()> restoreBinding = _port.holdClinicBinding ? _port.holdClinicBinding() : nullptr;

    // A setting that didn't exist before is removed again instead of being saved as empty.
    const auto putBack = [this](const QString& key, const std::optional<QString>& value) {
        if (value)
            _port.saveSetting(key, *value);
        else
            _port.removeSetting(key);
    };
    std::vector<std::function<void()>> undo;
    try {
        _port.setAuthorized(false);
        // An undo step is added once its write has succeeded. If saving the clinic code fails, two
        // steps exist: the administrator setting is put back first, then the authorisation.
        undo.push_back([&] { putBack(kIsAuthorized, wasAuthorized); });
        _port.setAdmin(false);
        undo.push_back([&] {
            // A former administrator goes back through setAdmin, so the port's own handling of
            // that change runs again.
            if (wasAdmin == QStringLiteral("true"))
                _port.setAdmin(true);
            else
                putBack(kIsAdmin, wasAdmin);
        });
        // Needs no undo step of its own, since the first one restores this same key.
        _port.saveSetting(kIsAuthorized, QStringLiteral("false"));
        _port.saveSetting(kClinicCode, QString());
        undo.push_back([&] {
            putBack(kClinicCode, wasCode);
            if (restoreBinding)
                restoreBinding();
        });
        _port.saveSetting(kClinicGroup, QString());
    } catch (...) {
        // Held before the undo steps run, because they may throw and catch errors of their own;
        // the caller gets this first one.
        const std::exception_ptr failure = std::current_exception();
        // Newest change first, with a separate try for each step so that one failure doesn't stop
        // the rest.
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
            try {
                (*it)();
            } catch (...) {
                logLine(QStringLiteral("Settings: log out could not put back a setting (")
                        + HalvyraError::typeNameOf(std::current_exception()) + u')');
            }
        }
        logLine(QStringLiteral("Settings: log out failed (") + HalvyraError::typeNameOf(failure) + u')');
        std::rethrow_exception(failure);
    }
    // The log out already stands at this point, so errors from here on are logged and not thrown.
    if (_port.stopLan) {
        try {
            _port.stopLan();
        } catch (...) {
            logLine(QStringLiteral("Settings: log out could not stop LAN sync (")
                    + HalvyraError::typeNameOf(std::current_exception()) + u')');
        }
    }
    for (const QString key : {QStringLiteral("drive_rebind_pending"), QStringLiteral("registry_account_moved_notice")}) {
        try {
            _port.removeSetting(key);
        } catch (...) {
            logLine(QStringLiteral("Settings: log out could not clear ") + key + QStringLiteral(" (")
                    + HalvyraError::typeNameOf(std::current_exception()) + u')');
        }
    }
}

std::optional<QString> DeviceExit::forgetDevice()
{
    if (_port.disconnectDrive) {
        try {
            _port.disconnectDrive();
        } catch (...) {
            logLine(QStringLiteral("Settings: Drive disconnect before forgetting failed (")
                    + HalvyraError::typeNameOf(std::current_exception()) + u')');
        }
    }
    // Unlike the disconnect above, an exception from here on leaves the method and skips the steps
    // after it.
    if (_port.clearDriveToken)
        _port.clearDriveToken();
    if (_port.stopLan)
        _port.stopLan();
    // Called without a test, so the port must supply it; an empty std::function would throw. The
    // warning is held until the registry binding has been released.
    std::optional<QString> warning = _port.forgetLocalDeviceIdentity();
    if (_port.releaseLocalRegistryBinding)
        _port.releaseLocalRegistryBinding();
    return warning;
}
