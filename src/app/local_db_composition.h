#pragma once

#include "app/clinical_media_filing_services.h"
#include "services/local_db/local_db_patient_erasure.h"
#include "services/sync_bootstrap/local_db_media_recovery.h"

#include <QStringList>
#include <functional>
#include <memory>

#include "app/front_desk_services.h"
#include "services/attachment_recovery/media_recovery_adoption_command.h"

struct LocalDbHooks;
class SyncAdmissionRoster;
struct SupabaseConfig;
class ClinicalResourceCapabilityPublication;
class DentalRepositoryRuntime;
class DeviceKeyGateway;
class DriveMediaErasurePort;
class ExternalUrlLauncher;
class LocalDbService;
class LocalDbMediaRecoveryStaging;
class P2PSyncManager;
class ClinicalSyncServices;

// The program's one installation of the database service's hooks: every hook whose owner this
// build has is connected here, and the program (HalvyraMain) runs exactly this before the first
// open. Tests that exercise what staff get build the same composition instead of their own.
//
// The hooks still on their stand-ins after it are those whose owners are not built yet
// (LAN delivery, the media recovery queue, the cloud sync caches, the dental screening identity check and the hosted device-table calls), plus the
// test-only observation seams (joinOpenInFlight, startupMigrationStep).
class LocalDbComposition {
public:
    LocalDbComposition() = delete;

    // Fills in the owners' hooks over whatever `hooks` holds; `registry` is this build's hosted
    // registry settings and `roster` the process's admission roster (its floor store is bound at
    // every open, and the clinic's identity settings forget it).
    static void configureHooks(LocalDbHooks& hooks, const SupabaseConfig& registry,
                               std::shared_ptr<SyncAdmissionRoster> roster);
    // The same, installed on the service, with the roster as the inbound apply's source
    // authority (without a roster the service gets one of its own), and the consent filing
    // plugged into the service; both are returned. `driveErasure` is what the patient erasure
    // reaches of Drive (none: a port of its own that is never connected, so erasure rows wait
    // for Drive).
    struct Installed {
        std::shared_ptr<SyncAdmissionRoster> roster;
        ClinicalMediaFilingServices::ConsentFiling consentFiling;
    };
    static Installed install(LocalDbService& db, const SupabaseConfig& registry,
                             std::shared_ptr<SyncAdmissionRoster> roster = nullptr,
                             std::shared_ptr<DriveMediaErasurePort> driveErasure = nullptr);
    // What the program gives the patient erasure: the scheduler's timer on the event loop, wakes
    // on a worker, and the Drive side through `driveErasure` (none: one never connected).
    static LocalDbPatientErasure::Seams patientErasureSeams(LocalDbService& db,
                                                            std::shared_ptr<DriveMediaErasurePort> driveErasure = nullptr);
    // LAN delivery: committed events go to the LAN facade's push (in commit order; dropped
    // without a current transport authorization).
    static void installLanDelivery(LocalDbService& db, P2PSyncManager& lan);
    // The registry's device calls of the store: forgetting the device asks the registry to
    // release it (`release` sends the request signed with the device key, RegistryDeviceRelease,
    // and throws when the registry was not told), and this device's Drive account is reported
    // through `reportDriveAccount` (RegistryCloudDevices), which answers whether it was.
    static void installRegistryDeviceCalls(LocalDbService& db, std::function<void()> release,
                                           std::function<bool(const QString& email)> reportDriveAccount);
    // The runtime hooks: the capability publication (at start-up and whenever the device becomes
    // authorised; the publication is returned for the start-up step that runs it) and the rebuild
    // and clear of `dental`, the program's dental repository runtime (the hooks keep it). Its
    // clear then also unbinds the store's filing-intent drainer (not awaited) and resets this
    // service's C18 writer authority.
    static std::shared_ptr<ClinicalResourceCapabilityPublication> installRuntime(
        LocalDbService& db, std::shared_ptr<DeviceKeyGateway> deviceKeys, std::shared_ptr<DentalRepositoryRuntime> dental);
    // The start-up step of the dental runtime, run once per process: a production composer (the
    // store room's cut-over state reset by it) with its enabled contributions installed. Its
    // failures (a defective build) propagate to the start-up sequence.
    static void composeDentalRuntime();
    // The record services over the open database: the front desk's booking, billing (payments
    // sealed by the privileged action guard) and messaging (consent, the WhatsApp hand-off on
    // `launcher`, templates), returned for the caller to own and hand to the screens; note
    // templates, the clinical documents, the patient record copy and the whole-clinic plain
    // export, installed.
    static std::unique_ptr<FrontDeskServices> installRecordServices(LocalDbService& db,
                                                                    std::shared_ptr<ExternalUrlLauncher> launcher);
    // Media recovery over the database service (the queue's drain and sweep, the inbound apply's
    // media queue, the Drive media backup seam, media signalling): its hooks hold it weakly, the
    // caller keeps it. `parts` names the transport authorization, the remote media backup (none:
    // no Drive account) and the LAN file transfer.
    static std::shared_ptr<LocalDbMediaRecovery> installMediaRecovery(LocalDbService& db,
                                                                      LocalDbMediaRecovery::Parts parts);
    // A LAN peer's "MEDIA_SYNC" and "MEDIA_REQUEST" go to the media signalling of `media`, and
    // the LAN file transfer serves, wants and publishes files through it (held weakly: once it
    // is gone they are dropped).
    static void installLanMedia(ClinicalSyncServices& sync, const std::shared_ptr<LocalDbMediaRecovery>& media);
    // What media signalling asks of the LAN file transfer (offers, requests, a file a peer asked
    // for), through the facade.
    static MediaSignalingService::Peers lanFilePeers(P2PSyncManager& lan);
    // The attachment review's adoption services over the database service, its media recovery
    // (restore authorities, Drive media backup), the adoption staging, the transport lease, the
    // staff roster, the privileged action guard and the registry runtime's lifecycle coordinator,
    // returned for the caller to hand to the review. `recovery` must outlive the review.
    static MediaRecoveryAdoptionCommand::Services installAttachmentRecovery(
        LocalDbService& db, LocalDbMediaRecovery& recovery, LocalDbMediaRecoveryStaging& staging,
        ClinicalTransportAuthorization& authorization,
        std::function<std::shared_ptr<DefaultRegistryLifecycleCoordinator>()> lifecycle);
};
