/*
 * Fills a SettingsEnvironment with callbacks over the local database service and the optional
 * parts, so the settings screens reach services only through these functions. Control runs one
 * way: a screen calls an environment function, which forwards to the database service, the Drive
 * access or a part. A DeviceExit port is filled alongside and moved into the environment once its
 * hooks are set. The callbacks keep plain pointers to the database, the LAN manager and the Drive
 * access, so those objects must outlive the environment and every copy of it.
 */
#include "app/settings_wiring.h"

#include "app/clinical_resource_capability_publication.h"
#include "models/doctor_profile.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "services/clinical_data_root.h"
#include "services/device_setup/device_exit.h"
#include "services/drive/google_drive_auth_service.h"
#include "services/lan/p2p_sync_manager.h"
#include "services/local_db/local_db_service.h"
#include "services/media/doctor_signature_filing.h"
#include "runtime/state_error.h"
#include "services/security/device_key_custody_report.h"

SettingsEnvironment SettingsWiring::forLocalDb(LocalDbService& db, Parts parts)
{
    LocalDbService* service = &db;
    SettingsEnvironment env;
    env.getSetting = [service](const QString& key) { return service->getSetting(key); };
    env.getSettings = [service](const QStringList& keys) { return service->getSettings(keys); };
    env.saveSetting = [service](const QString& key, const QString& value) { service->saveSetting(key, value); };
    env.deviceId = [service] { return service->getDeviceId(); };
    env.isAdmin = [service] { return service->isAdmin(); };
    env.subscribeAdminChanges = [service](std::function<void()> listener) {
        return service->subscribeAdministratorChanges(std::move(listener));
    };
    env.unsubscribeAdminChanges = [service](int handle) { service->unsubscribeAdministratorChanges(handle); };
    env.keyCustody = [] { return DeviceKeyCustodyReport::read(); };
    env.versionInfo = [] {
        return std::make_pair(ClinicalResourceCapabilityPublication::programVersion(),
                              ClinicalResourceCapabilityPublication::programBuildNumber());
    };
    env.registryRuntime = parts.registryRuntime;
    env.touchRegistryDevice = parts.touchRegistryDevice;
    env.accountMove = parts.accountMove;
    DeviceExit::Port port = DeviceExit::portForLocalDb(db);
    // Stopping the LAN is hooked up only when a manager was given; otherwise the port keeps
    // whatever portForLocalDb put there.
    if (P2PSyncManager* lan = parts.lan)
        port.stopLan = [lan] { lan->dispose(); };
    port.releaseLocalRegistryBinding = parts.releaseLocalRegistryBinding;
    // The four Drive callbacks are set together or not at all, so without Drive access each keeps
    // its default.
    if (GoogleDriveAuthService* drive = parts.driveAuth) {
        env.driveStatus = [drive] { return drive->status(); };
        env.connectDrive = [drive] { return drive->ensureAccessToken(true); };
        env.driveLastError = [drive] { return drive->lastError(); };
        env.disconnectDrive = [drive] { drive->disconnect(); };
    }
    // Forgetting the device signs this device out of Drive and drops the Drive client's token.
    port.disconnectDrive = env.disconnectDrive;
    port.clearDriveToken = parts.clearDriveToken;
    env.clearDriveToken = parts.clearDriveToken;
    // The port is moved away here, so every hook has to be assigned before this line; a later
    // assignment would not reach the DeviceExit.
    env.exit = std::make_shared<DeviceExit>(std::move(port));
    // The reset signs out of Drive first (a failure is only logged), clears the Drive client's
    // token and last error, then the device's Drive setup and the registry's record of it.
    env.resetDriveSetup = [service, disconnect = env.disconnectDrive, clearToken = parts.clearDriveToken,
                           clearError = parts.clearDriveError] {
        // This is a copy of env.disconnectDrive taken when the lambda was made, so that function
        // has to be assigned earlier; replacing it in the environment afterwards does not change
        // the reset.
        if (disconnect) {
            try {
                disconnect();
            } catch (...) {
                DebugLog::print(QStringView(), QStringLiteral("SettingsScreen: Drive disconnect during reset failed: ")
                                                   + HalvyraError::typeNameOf(std::current_exception()));
            }
        }
        // Unlike the disconnect, an exception from either clearing function leaves the reset at
        // once, and the database part at the end is then not run.
        if (clearToken)
            clearToken();
        if (clearError)
            clearError();
        return service->resetHumanSetupErrorState();
    };
    env.readDoctorProfileJson = [service] { return service->getDoctorProfile().toJson(); };
    env.saveDoctorProfileJson = [service](const QString& json) {
        service->saveDoctorProfile(DoctorProfile::fromJson(json));
    };
    env.clinicalDataRoot = [service] { return service->clinicalDataRoot().resolveClinicalDataRoot(); };
    env.toLocalPath = [service](const QString& relative) { return service->toLocalPath(relative); };
    env.toRelativePath = [service](const QString& path) { return service->toRelativePath(path); };
    env.offerFileToPeers = parts.offerFileToPeers;
    // One filing object is shared by the three signature callbacks and lives as long as any of
    // them.
    const auto signature = std::make_shared<const DoctorSignatureFiling>(DoctorSignatureFiling::overLocalDb(db));
    env.readDoctorSignature = [signature] { return signature->current(); };
    // Only an administrator device files or gives up the doctor's signature, as it saves the profile.
    env.fileDoctorSignature = [signature, service](const QString& imageFile) {
        // The role is read at each call, so a change after wiring takes effect; a refused device
        // throws before the image file is opened.
        if (!service->isAdmin())
            throw StateError(QStringLiteral("doctor_profile_admin_required"));
        (void)signature->file(DoctorSignatureFiling::pngFromFile(imageFile), service->getDoctorProfile());
    };
    env.removeDoctorSignature = [signature, service] {
        if (!service->isAdmin())
            throw StateError(QStringLiteral("doctor_profile_admin_required"));
        signature->remove();
    };
    env.accountDeletion = parts.accountDeletion;
    // The deleter does nothing because the service hands out its clock by reference; this pointer
    // does not keep the clock alive.
    env.clock = std::shared_ptr<const Clock>(&service->clock(), [](const Clock*) {});
    return env;
}
