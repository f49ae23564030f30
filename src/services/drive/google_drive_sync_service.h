#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"
#include "runtime/single_flight_task.h"
#include "services/drive/drive_manual_sync_result.h"
#include "services/drive/drive_outbox_preparation.h"
#include "services/drive/drive_pull_schedule.h"
#include "services/drive/drive_snapshot_publish_result.h"
#include "services/drive/drive_sync_event.h"
#include "services/drive/drive_sync_pulse_result.h"
#include "services/drive/drive_sync_result.h"
#include "services/drive/google_drive_app_data_file.h"
#include "services/transport/clinical_drive_binding_identity.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class Clock;
class ClinicalTransportAuthorization;
class DriveArchiveKeys;
class DriveArchiveTransferSync;
class DriveSegmentCrypto;
class DriveSyncCipher;
class DriveSyncTimers;
class GoogleDriveAuthService;
class GoogleDriveBackupService;
class LocalDbService;
class SqlRow;
class SyncAdmissionPeerRegistry;

// Drive event sync for the device: started by the runtime authorization under an active
// transport authorization, stopped by it and by every registry teardown. Started means allowed
// to sync; each Drive step asks Drive access first, so a device with no Drive account connected
// is started and simply has nothing to upload or pull.
//
// Once configured with its parts (the clinic database, the Drive client, the drive-v4 cipher and
// the timers), it is the Drive leg of device-to-device sync: the device's outbox leaves in
// sealed segments of at most 200 events ("ds/<namespace hash>/<b36 ms>_<dev8>_<uuid32>.json"),
// the other devices' segments and snapshot parts are pulled, read and applied, on a schedule of
// 15/60/300 s by idleness with back-off after failures, a flush every 5 s, and a pull 0-2 s after
// a sync pulse. Every step runs under the transport authorization it started with and checks it
// around each Drive call and before each local commit (ClinicalTransportAuthorizationRequired).
// Flushes run one at a time, and so do pulls; a flush and a pull may overlap. Log lines begin
// "[DriveSync] " and carry exception types and counts only.
class GoogleDriveSyncService {
public:
    // A forced sync supplied from outside (tests of the start and stop alone); when set it is
    // what forceManualSync runs.
    using Exchange = std::function<DriveManualSyncResult()>;

    struct Parts {
        LocalDbService* db = nullptr;
        std::shared_ptr<GoogleDriveBackupService> client;
        std::shared_ptr<const DriveSyncCipher> cipher;
        // None: no schedule (pulls and flushes only when asked).
        std::shared_ptr<DriveSyncTimers> timers;
        const Clock* clock = nullptr;
        DrivePullSchedule::Random random;  // none: the secure random source
        // The peers whose events the apply admits (none: no peer is admitted).
        std::function<std::shared_ptr<const SyncAdmissionPeerRegistry>()> admission;
        // The clinic's retained epoch keys, exchanged through Drive once per lease generation
        // before any pull or flush (none: no exchange, as for a clinic that never rotated).
        std::shared_ptr<const DriveArchiveKeys> archiveKeys;
        // The registry clinic id the Drive crypto is authorised for (none: media descriptors
        // cannot be admitted, and a pull under a Drive binding that would admit them fails).
        std::function<QString()> authorizedClinicId;
        // Tells media recovery that the clinic's media on Drive changed (a pull saw media
        // objects or admitted descriptors); none: nothing to tell.
        std::function<void()> remoteMediaChanged;
        // Refreshes this device's entry in the device registry and the cached list of the
        // clinic's devices, after a sync pulse from another Drive account showed that the
        // clinic's devices disagree on the account; run on a worker and not waited for, its
        // failures dropped (none: nothing is refreshed).
        std::function<void()> refreshCloudDevices;
        // Told when a sync pulse comes from a device the admission roster does not list (the
        // roster is read again, rate-limited); none: nothing is told.
        std::function<void()> unknownDevice;
    };

    static constexpr int kSegmentEvents = 200;
    static constexpr int kSnapshotEvents = 100'000;
    static constexpr int kRememberedPulses = 200;
    static constexpr std::chrono::seconds kFlushPeriod{5};

    GoogleDriveSyncService(ClinicalTransportAuthorization& authorization, GoogleDriveAuthService& auth,
                           Exchange exchange = nullptr);
    ~GoogleDriveSyncService();

    // The Drive client's cached token and last error, cleared by the Settings page's Drive
    // setup reset and by forgetting the device; nothing without a client.
    void clearClientCachedToken();
    void clearClientLastError();
    // The Drive client's request state (backing off now, the last back-off and when, the last
    // error), for the sync diagnostics; none without a client.
    struct ClientState {
        bool backingOff = false;
        std::optional<QString> lastBackoffReason;
        std::optional<Instant> lastBackoffAt;
        std::optional<QString> lastError;
    };
    std::optional<ClientState> clientState() const;
    // Installs (or, with an empty client, clears) the Drive parts; any state.
    void configure(Parts parts);
    bool isConfigured() const;

    // Needs an active transport authorization (ClinicalTransportAuthorizationRequired, after
    // revoking it, otherwise); a second call while started does nothing. Schedules the first
    // pull after 2-3 s and starts the 5 s flush.
    void initialize();
    // Revokes the transport authorization, cancels the timers and marks the service stopped.
    void dispose();
    bool isInitialized() const;

    // ClinicalTransportAuthorizationRequired when stopped, or when the transport authorization
    // it started under is no longer in force; without Drive access the StateError of every Drive
    // step ("Connect Google Drive on this device before Drive sync", with ": " and Drive access's
    // last error when it has one); otherwise the baseline (once per clinic namespace), a forced
    // sync and a pulse.
    DriveManualSyncResult forceManualSync();

    // The outbox flush: null when everything pending left (or nothing was pending, or no
    // authorization is current), else the text of the first failure; the rows stay pending.
    std::optional<QString> flushPendingEvents();
    DriveSyncResult pullRemoteEvents();
    DriveSyncResult forceSync();
    DriveSnapshotPublishResult publishDriveSnapshot();
    DriveSyncPulseResult emitManualSyncPulse();
    void handleExternalSyncPulse(const JsonObject& pulse);
    void appendEvent(const QString& action, const QString& entityId, const QString& entityType, const JsonObject& payload);
    bool writeDiagnosticEvent();
    void reportUserActivity();

    std::optional<QString> lastUploadError() const;
    std::int64_t pendingEventCount() const { return _pendingEventCount.load(); }
    int consecutivePullFailures() const { return _consecutivePullFailures.load(); }

    // The segment's logical name: "ds/" + hash + "/" + base-36 ms of its latest event + "_" +
    // the first 8 characters of the device id (others than A-Z a-z 0-9 _ - as "_") + "_" + the
    // segment id without hyphens + ".json".
    static QString segmentName(const QString& namespaceHash, Instant latest, const QString& deviceId,
                               const QString& segmentId);
    static QString driveAccountHash(const QString& email);
    static bool zeroChangeTick(const QString& startToken, const QString& savedToken);
    DriveOutboxPreparation prepareOutboxRows(const QList<SqlRow>& rows, Instant nowUtc, const QString& deviceId,
                                             const QString& clinicCode);

private:
    std::optional<std::uint64_t> requireInitialized(bool background) const;
    void ensureLease(std::uint64_t generation) const;
    void ensureDriveReady() const;
    QString clinicCode() const;
    LocalDbService& db() const;
    GoogleDriveBackupService& client() const;
    QByteArray sealEvents(const QList<DriveSyncEvent>& events, bool snapshot, const QString& label) const;
    std::optional<QString> flushBody(std::uint64_t generation);
    DriveSyncResult pullBody(std::uint64_t generation);
    void admitMediaDescriptors(std::uint64_t generation, bool fullScan, const QList<GoogleDriveAppDataFile>& observed,
                               const std::optional<ClinicalDriveBindingIdentity>& binding);
    void commitPullProgress(std::uint64_t generation, const std::optional<Instant>& loaded, const DriveSyncResult& tally,
                            int retryable, int durable, const std::optional<QString>& newToken,
                            const QStringList& mediaNames, const std::optional<ClinicalDriveBindingIdentity>& binding);
    void remoteMediaChanged() const;
    void startTimers();
    void schedulePull(bool initial);
    void scheduledPull();
    void schedulePulsePull();
    void refreshCloudDevices();
    void rememberPulse(const QString& id);
    struct Baseline {
        std::int64_t queuedRows = 0;
        QString namespaceHash;
        bool complete = false;
    };
    Baseline queueBaselineForManualSync();
    void markBaselineSeededIfUploaded(const Baseline& baseline);
    Instant now() const;
    std::uint64_t random(std::uint64_t bound) const;

    ClinicalTransportAuthorization& _authorization;
    GoogleDriveAuthService& _auth;
    Exchange _exchange;
    mutable std::mutex _mutex;
    std::optional<std::uint64_t> _generation;
    Parts _parts;
    std::unique_ptr<DriveSegmentCrypto> _legacy;
    std::shared_ptr<DriveArchiveTransferSync> _archiveTransfer;

    std::mutex _flushFlight;
    std::mutex _pullFlight;
    std::atomic<int> _consecutivePullFailures{0};
    std::atomic<std::int64_t> _pendingEventCount{0};
    std::optional<QString> _lastUploadError;
    std::optional<Instant> _lastUserActivity;
    std::atomic<bool> _pulling{false};
    bool _pulsePullScheduled = false;
    QStringList _recentPulseIds;
    QHash<QString, int> _rejectedPulls;
    // The device-list refresh a pulse from another Drive account starts; pulses that arrive
    // while one runs share it. Declared last, so that it ends before the rest goes.
    SingleFlightTask _cloudDevicesRefresh;
};
