#pragma once

#include "app/clinical_media_filing_services.h"
#include "services/local_db/local_db_patient_erasure.h"
#include "services/sync_bootstrap/local_db_media_recovery.h"

#include <QStringList>
#include <functional>
#include <memory>

#include "app/front_desk_services.h"
#include "services/attachment_recovery/media_recovery_adoption_command.h"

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
class DentalRuntimeComposer;

// The program's installation of what the database service runs over once it exists (its
// features it was given when made, LocalDbFeatures): the patient erasure's seams, the inbound
// apply's source authority, the filings, media recovery, LAN delivery, the runtime hooks and the
// record services. compose() runs it before the first open; tests that exercise what staff get
// build the same composition instead of their own.
class LocalDbComposition {
public:
    LocalDbComposition() = delete;

    // The patient erasure's seams (`driveErasure` is what it reaches of Drive; none: a port of
    // its own that is never connected, so erasure rows wait for Drive) and the filings'
    // erasure-queue merge, `roster` (the one the service binds its floor store to) as the inbound
    // apply's source authority, and the consent filing plugged into the service, its database
    // work (`mediaFiling`, the service's feature) holding it; the filing is returned.
    static ClinicalMediaFilingServices::ConsentFiling install(LocalDbService& db, std::shared_ptr<SyncAdmissionRoster> roster,
                             ClinicalMediaFilingServices::DatabaseWork& mediaFiling,
                             std::shared_ptr<DriveMediaErasurePort> driveErasure = nullptr);
    // What the program gives the patient erasure: the scheduler's timer on the event loop, wakes
    // on a worker, and the Drive side through `driveErasure` (none: one never connected).
    static LocalDbPatientErasure::Seams patientErasureSeams(LocalDbService& db,
                                                            std::shared_ptr<DriveMediaErasurePort> driveErasure = nullptr);
    // LAN delivery: committed events go to the LAN facade's push (in commit order; dropped
    // without a current transport authorization). The facade's owner detaches it before it goes.
    static void installLanDelivery(LocalDbService& db, P2PSyncManager& lan);
    // The runtime hooks: the capability publication (at start-up and whenever the device becomes
    // authorised; the publication is returned for the start-up step that runs it) and the rebuild
    // and clear of `dental`, the program's dental repository runtime (the hooks keep it). Its
    // clear then also unbinds the store's filing-intent drainer (not awaited) and resets this
    // service's C18 writer authority.
    static std::shared_ptr<ClinicalResourceCapabilityPublication> installRuntime(
        LocalDbService& db, std::shared_ptr<DeviceKeyGateway> deviceKeys, std::shared_ptr<DentalRepositoryRuntime> dental);
    // The start-up step of the dental runtime, run once per process: the production composer
    // over `db` (its readiness gate bound to it; the store room's cut-over state reset by it)
    // with its enabled contributions installed, returned to be kept. Its failures (a defective
    // build) propagate to the start-up sequence.
    static std::unique_ptr<DentalRuntimeComposer> composeDentalRuntime(LocalDbService& db);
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
