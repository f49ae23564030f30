/*
 * Assembles the Drive sync service from the registry runtime's keys and HTTP settings, this
 * device's Drive access and the database, and hands the same client and cipher to media backup.
 * Control runs one way: check the registry holders, build client and cipher, fill the parts,
 * configure the media side, then the sync service, and last register the flush that follows local
 * commits. Media setup copies from the parts before they are moved away, so that order matters.
 * The database, the access service, the authorization and the sync service are held by address and
 * must outlive the installed callbacks.
 */
#include "app/drive_sync_wiring.h"

#include "app/registry_runtime.h"
#include "app/registry_runtime_wiring.h"
#include "runtime/clock.h"
#include "services/device_setup/registry_cloud_devices.h"
#include "services/drive/drive_backoff_waiter.h"
#include "services/drive/drive_media_backup_remote.h"
#include "services/drive/drive_media_descriptor_admission.h"
#include "services/drive/drive_media_erasure_port.h"
#include "services/local_db/local_db_service.h"
#include "services/drive/google_drive_auth_service.h"
#include "services/drive/google_drive_backup_service.h"
#include "services/drive/google_drive_settings.h"
#include "services/drive/google_drive_sync_service.h"
#include "services/drive/registry_drive_sync_cipher.h"
#include "services/drive/thread_drive_sync_timers.h"
#include "services/registry/default_registry_lifecycle_coordinator.h"
#include "services/registry/registry_administration_services.h"
#include "services/registry/registry_drive_crypto.h"
#include "services/registry/registry_http_client.h"
#include "services/sync/post_commit_sync_flush.h"
#include "services/sync/sync_admission_roster.h"

bool DriveSyncWiring::lanSyncEnabled()
{
    // An unset variable reads as empty and leaves the LAN on. Trimming and lower-casing make " OFF
    // " count as "off"; other words, such as "false" or "no", do not turn it off.
    const QByteArray value = qgetenv("HALVYRA_LAN_SYNC").trimmed().toLower();
    return value != "off" && value != "0";
}

GoogleDriveBackupService::Options DriveSyncWiring::backupOptions(const GoogleDriveSettings& settings,
                                                                 const RegistryHttpClient* registryHttp)
{
    GoogleDriveBackupService::Options options;
    options.apiOrigin = settings.apiOrigin;
    // Without a registry HTTP client the certificate fields keep the defaults of `Options`.
    if (registryHttp) {
        options.caCertificates = registryHttp->options().caCertificates;
        options.extraCaCertificates = registryHttp->options().extraCaCertificates;
    }
    return options;
}

std::function<void()> DriveSyncWiring::cloudDevicesRefresh(std::shared_ptr<RegistryCloudDevices> devices,
                                                           LocalDbService& db)
{
    LocalDbService* database = &db;
    // The closure owns a share of `devices` but holds the database by raw pointer. Each step has
    // its own catch-all, so nothing escapes to whoever runs the refresh.
    return [devices = std::move(devices), database] {
        // Each call logs its own registry failure; what else escapes is dropped here.
        try {
            (void)devices->registerOrTouchCurrentDeviceWithCloud(
                database->getSetting(QStringLiteral("device_name")).value_or(QString()));
        } catch (...) {
        }
        try {
            (void)devices->fetchCloudAuthorizedDevices();
        } catch (...) {
        }
    };
}

void DriveSyncWiring::install(GoogleDriveSyncService& drive, GoogleDriveAuthService& access, LocalDbService& db,
                              ClinicalTransportAuthorization& authorization, RegistryRuntimeHolders& holders,
                              std::shared_ptr<SyncAdmissionRoster> roster, const GoogleDriveSettings& settings,
                              std::shared_ptr<DriveMediaBackupRemote> mediaBackup,
                              std::shared_ptr<DriveMediaErasurePort> erasure, std::function<void()> remoteMediaChanged,
                              std::shared_ptr<RegistryCloudDevices> cloudDevices)
{
    const std::shared_ptr<RegistryRuntime> runtime = holders.runtime();
    const std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle = holders.lifecycle();
    const std::shared_ptr<RegistryAdministrationServices> administration = holders.administration();
    // All three holders must be filled. The return comes before `drive`, the media backup, the
    // erasure port or the flush hook is touched, so a missing one never leaves a half-wired
    // service.
    if (!runtime || !lifecycle || !administration)
        return;

    auto client = std::make_shared<GoogleDriveBackupService>(authorization, access, Clock::system(),
                                                             DriveBackoffWaiter::system(),
                                                             backupOptions(settings, runtime->services().http.get()));
    // The lease is passed as a callback, so it is requested from the lifecycle coordinator when
    // the crypto needs it and not fixed at wiring time. The lambda also keeps the coordinator
    // alive.
    auto crypto = std::make_shared<const RegistryDriveCrypto>(
        runtime->services().epochKeys, authorization, [lifecycle] { return lifecycle->requireFreshTransportLease(); },
        administration->adoption, Clock::system());

    GoogleDriveSyncService::Parts parts;
    parts.db = &db;
    parts.client = std::move(client);
    // One cipher object fills two roles, event cipher and archive keys, so both work from the same
    // crypto and epoch keys.
    auto cipher = std::make_shared<RegistryDriveSyncCipher>(crypto);
    parts.cipher = cipher;
    parts.archiveKeys = cipher;
    parts.authorizedClinicId = [crypto] { return crypto->authorizedClinicId(); };
    parts.timers = std::make_shared<ThreadDriveSyncTimers>();
    parts.clock = &Clock::system();
    parts.remoteMediaChanged = std::move(remoteMediaChanged);
    if (cloudDevices)
        parts.refreshCloudDevices = cloudDevicesRefresh(std::move(cloudDevices), db);
    // `current()` is called at each admission query, so a roster replaced later is picked up.
    // Without a roster both callbacks stay unset.
    if (roster) {
        parts.admission = [roster] { return std::shared_ptr<const SyncAdmissionPeerRegistry>(roster->current()); };
        parts.unknownDevice = [roster] { roster->reportUnknownDevice(); };
    }
    // Uses `parts.client` because the local `client` was moved from above and is now null.
    if (erasure)
        erasure->install(parts.client, &authorization);
    // Media backups: sealed under the same epoch keys, through the same client.
    DriveMediaBackupRemote::Parts media;
    // Client, cipher and the clinic callback are copied, not moved: the sync service still needs
    // its own, and both sides then share the same objects.
    media.client = parts.client;
    media.cipher = parts.cipher;
    media.access = &access;
    media.authorization = &authorization;
    LocalDbService* database = &db;
    media.clinicCode = [database] { return database->getSetting(QStringLiteral("clinic_code")).value_or(QString()); };
    // The restore reads the Drive media index first, under the lease's binding and the clinic
    // the Drive crypto is authorised for.
    ClinicalTransportAuthorization* lease = &authorization;
    media.indexDescriptors = [database, lease](const QString& clinicId, const ClinicalDriveBindingIdentity& binding,
                                               const QString& path) {
        return DriveMediaDescriptorAdmission::driveMediaDescriptorsForRestore(*database, *lease, clinicId, binding, path);
    };
    media.authorizedClinicId = parts.authorizedClinicId;
    if (mediaBackup)
        mediaBackup->configure(std::move(media));
    // Empties `parts`, so whatever else needs the client or cipher must take it before this line.
    drive.configure(std::move(parts));

    GoogleDriveSyncService* service = &drive;
    // Registered after `configure`, so a commit cannot trigger a flush through this hook before
    // the service has its parts. The hook is process-wide and holds `drive` by raw pointer.
    PostCommitSyncFlush::shared().setDriveFlush([service] { return service->flushPendingEvents(); });
}
