#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"
#include "services/sync_state_bootstrapper.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class Database;
class DatabaseFactory;
class SecureBuffer;
class SyncEventRecord;
class SyncStateBootstrapper;

// The calls that the database service makes into subsystems built around it: restore, LAN and
// cloud sync, the sync event core's commit path, the CSV import, the dental modules, the
// registry. Each subsystem plugs its own in (LocalDbService::configureHooks) at start-up, before
// the database opens. Until one has, its hook is the named stand-in from
// pendingLaterSubsystems(): it does nothing (or, where doing nothing could open or change
// clinic data unsafely, refuses), and says so in its name.
struct LocalDbHooks {
    using FactoryProvider = std::function<std::shared_ptr<DatabaseFactory>()>;

    // --- start-up
    std::function<void(const QString& stage)> markBootStage;
    // A caller found an open in flight and is about to wait for its outcome.
    std::function<void()> joinOpenInFlight;
    // Called after each step of the start-up repairs and migrations that leaves something on
    // disk or in an open transaction (a row rewritten, a file copied or sealed, a mark saved), so
    // that a crash can be placed between any two of them; nothing by default.
    std::function<void(const QString& step)> startupMigrationStep;

    // --- restore
    // Rolls an unfinished restore back or finishes a committed one (true when it rolled back).
    std::function<bool(const SecureBuffer& key, const QString& databasePath, const FactoryProvider& factory)>
        rollbackPendingRestore;

    // --- dental modules
    std::function<bool(Database& db, const QString& tenantNamespace)> screeningHasLegacyIdentity;

    // --- LAN sync and cloud sync
    // Configures (first open) or rebinds the admission authority floor store over the handle;
    // false when the roster refuses.
    std::function<bool(const std::shared_ptr<Database>& db, bool rebind)> bindAdmissionAuthorityFloorStore;
    std::function<void()> forgetAdmissionAuthority;
    std::function<void()> clearCloudSyncLocalWebCaches;


    // --- CSV import
    std::function<QSet<QString>()> activeCsvImportSessions;
    // Discards the stale sessions (not active, not updated for 24 hours before now) and answers
    // their non-empty owned staging paths.
    std::function<QStringList(Database& db, const QSet<QString>& activeIds, Instant now)> removeStaleCsvImportSessions;

    // --- sync bootstrap lifecycle, media recovery, clinical resources
    // The bootstrapper of a new lifecycle (the sync bootstrap subsystem's).
    std::function<std::shared_ptr<SyncStateBootstrapper>(const SyncStateBootstrapper::Parameters&)>
        makeSyncStateBootstrapper;
    // LAN delivery of committed events (P2PSyncManager.enqueueCommittedSyncEvents).
    std::function<void(const QList<SyncEventRecord>& events)> enqueueCommittedSyncEvents;
    // Unbinds the clinical media filing intent drainer and waits until it is idle.
    std::function<void()> unbindClinicalMediaFilingIntentDrainer;
    // The work that waits for a completed bootstrap, in this order.
    std::function<void()> drainPatientErasureMediaQueue;
    std::function<void()> armPatientErasureMediaScheduler;
    std::function<void()> reconcileConsentPdfFilingIntents;
    std::function<void()> reconcileMissingMediaOnStartup;
    std::function<void()> sweepMediaRecoveryQueue;
    std::function<void()> dropMediaRecoveryDrainer;
    std::function<void()> clearClinicalResourceHandlerRegistry;

    // --- settings
    std::function<bool(const QString& key, const QString& value)> isCanonicalCapabilityReceipt;
    std::function<QString(const QString& value)> canonicalizeMessagingOptOut;   // FormatError when invalid
    std::function<QString(const QString& value)> canonicalizeMessagingSendLog;  // FormatError when invalid
    // The inventory migration policy's rejection of a shared-setting write, or none.
    std::function<std::optional<QString>(Database& tx, const QString& key, const JsonObject& payload)>
        inventoryMigrationRejection;

    // --- registry
    std::function<bool()> hostedBackendConfigured;
    // Deletes this device's row of the hosted device table; throws on failure.
    std::function<void(const QString& clinicCode, const QString& deviceId)> removeHostedRegistryDevice;
    std::function<bool(const QString& accountEmail)> updateCurrentDeviceGoogleDriveAccount;

    // The stand-ins used until each subsystem plugs its own in.
    static LocalDbHooks pendingLaterSubsystems();
    // The names of the hooks of `hooks` that are still the stand-ins of pendingLaterSubsystems()
    // (the hooks whose default is their owner's own call are never listed), in declaration order.
    static QStringList standInsIn(const LocalDbHooks& hooks);
};
