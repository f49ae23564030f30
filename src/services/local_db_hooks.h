#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class Database;
class DatabaseFactory;
class SecureBuffer;

// The calls that the database service makes into subsystems built around it: restore, LAN and
// cloud sync, the sync event core's commit path, the CSV import, the dental modules, the
// registry. Each subsystem plugs its own in (LocalDbService::configureHooks) at start-up, before
// the database opens. Until one has, its hook is the named stand-in from
// pendingLaterSubsystems(): it does nothing (or, where doing nothing could open or change
// clinic data unsafely, refuses), and says so in its name.
struct LocalDbHooks {
    using FactoryProvider = std::function<std::shared_ptr<DatabaseFactory>()>;
    // Runs the mutation of a local shared-setting write inside the commit's transaction.
    using SharedUpsertMutation = std::function<void(Database& tx)>;
    // The mutation of a shared-setting removal, given the deletion time of the commit.
    using SharedDeleteMutation = std::function<void(Database& tx, Instant deletedAt)>;

    // --- start-up
    std::function<void(const QString& stage)> markBootStage;
    // A caller found an open in flight and is about to wait for its outcome.
    std::function<void()> joinOpenInFlight;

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

    // --- repairs of stored data run at every open
    std::function<void(Database& db)> reduceStoredNationalIds;
    std::function<void(Database& db)> scrubLegacyPatientOutboxNationalIds;
    std::function<void(Database& db)> reconcileStrandedBootstrapOutbox;

    // --- CSV import
    std::function<QSet<QString>()> activeCsvImportSessions;
    // Discards the stale sessions (not active, not updated for 24 hours before now) and answers
    // their non-empty owned staging paths.
    std::function<QStringList(Database& db, const QSet<QString>& activeIds, Instant now)> removeStaleCsvImportSessions;

    // --- sync bootstrap lifecycle, media recovery, clinical resources
    std::function<void()> configureSyncBootstrapIfBound;
    // Drops the current lifecycle; true when one was held.
    std::function<bool()> dropSyncBootstrapLifecycle;
    std::function<void()> dropMediaRecoveryDrainer;
    std::function<void()> clearClinicalResourceHandlerRegistry;

    // --- settings
    std::function<bool(const QString& key, const QString& value)> isCanonicalCapabilityReceipt;
    std::function<QString(const QString& value)> canonicalizeMessagingOptOut;   // FormatError when invalid
    std::function<QString(const QString& value)> canonicalizeMessagingSendLog;  // FormatError when invalid
    // The inventory migration policy's rejection of a shared-setting write, or none.
    std::function<std::optional<QString>(Database& tx, const QString& key, const JsonObject& payload)>
        inventoryMigrationRejection;
    // The local commit path of shared settings: runs the mutation and records its sync event in
    // one transaction on db.
    std::function<void(Database& db, const QString& key, const QString& value, const SharedUpsertMutation& mutation)>
        commitSharedSettingUpsert;
    std::function<void(Database& db, const QString& key, const SharedDeleteMutation& mutation)> commitSharedSettingDelete;

    // --- registry
    std::function<bool()> hostedBackendConfigured;
    // Deletes this device's row of the hosted device table; throws on failure.
    std::function<void(const QString& clinicCode, const QString& deviceId)> removeHostedRegistryDevice;
    std::function<bool(const QString& accountEmail)> updateCurrentDeviceGoogleDriveAccount;

    // The stand-ins used until each subsystem plugs its own in.
    static LocalDbHooks pendingLaterSubsystems();
};
