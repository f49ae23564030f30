#pragma once

#include <memory>
#include <mutex>

#include "runtime/instant.h"

#include <QString>
#include <optional>

class Clock;
class Database;
class LocalDbInstallerRegistry;
class LocalDbService;

// Brings a clinic database written by older builds to the rule that only the last four digits
// of a patient's twelve-digit national ID are kept:
//   - the reduction rewrites patients.national_id and records, per changed patient, a sync event
//     carrying the reduced value (or, without a bound identity, resets the patient's sync state
//     so that the bootstrap emits it afresh);
//   - the outbox scrub rewrites legacy patient events in drive_outbox, and moves hash-bound or
//     undecodable ones to the sync quarantine, retiring the entity state that pointed at them.
// A stored value that is neither twelve nor four digits is cleared and the patient flagged for a
// replacement; nothing of the value is kept (the full values older builds set aside in
// patient_national_id_quarantine are dropped with that table). One patient state that cannot be
// retired is kept and reported instead of failing every start.
class LocalDbNationalIdRepair {
public:
    explicit LocalDbNationalIdRepair(LocalDbService& service);

    // StateError "national_id_storage_scrub_failed" when the repair's transaction fails.
    void reduceStoredNationalIds(bool ensureWorkflowColumns = true);
    // In a transaction of its own, with the outbox guards dropped and reinstalled around it;
    // StateError "Drive outbox identity migration failed.".
    void scrubLegacyPatientOutboxNationalIds();
    // The scrub on the caller's transaction.
    static void scrubLegacyPatientOutboxNationalIdsOnExecutor(Database& tx, Instant now);

    static void quarantinePatientOutboxRow(Database& tx, qint64 rowId, const QString& errorCode,
                                            const std::optional<QString>& eventId,
                                            const std::optional<QString>& payloadHash, const QString& payload,
                                            const std::optional<QString>& patientEntityId,
                                            const std::optional<QString>& tenantNamespace, Instant now);
    static void retireQuarantinedPatientState(Database& tx, const std::optional<QString>& eventId, Instant now);
    static std::optional<QString> patientOutboxSubjectReference(const QString& patientEntityId,
                                                                 const std::optional<QString>& tenantNamespace);
    // Never fails: errors and non-canonical values read as none.
    static std::optional<QString> readQuarantineTenantNamespace(Database& tx);
    static QString patientOutboxPayloadDigest(const QString& payloadText);

    // Fills the scrub's slot of the schema's create and upgrade steps.
    static void registerInstallers(LocalDbInstallerRegistry& registry);

private:
    // Where a pass that changed nothing left the connection: its own row changes, the commits
    // of other connections and the schema, each as counted then. A pass finding all three where
    // they were would read the same rows and again change nothing (the open and the start-up
    // migrations each run one, one after the other, on every start).
    struct FixedPoint {
        std::weak_ptr<Database> database;
        qint64 totalChanges = -1;
        qint64 dataVersion = -1;
        qint64 schemaVersion = -1;
    };
    static FixedPoint fixedPointOf(const std::shared_ptr<Database>& db);
    bool atFixedPoint(const std::shared_ptr<Database>& db);

    LocalDbService& _service;
    std::mutex _fixedPointMutex;
    FixedPoint _fixedPoint;
};
