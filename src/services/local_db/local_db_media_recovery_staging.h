#pragma once

#include "services/local_db/local_db_read_binding.h"

#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class Database;
class LocalDbService;

// The crash-safe journal of attachment adoption: before a recovered copy is written as a new
// sealed file, a record naming the file and its expected plaintext hash goes into
// device_settings ("media_recovery_adoption_staging_v1:" + SHA-256 of the path, value the JSON
// array [tenant namespace, path, hash]); the transaction that commits the adopting row deletes
// it. A record that survives names a file whose adoption never committed: a reconciliation
// removes that file and the record once the file proves to be exactly the staged content and
// nothing refers to the path. At most 8 records; one staging operation at a time per process.
class LocalDbMediaRecoveryStaging {
public:
    static const QString kKeyPrefix;  // "media_recovery_adoption_staging_v1:"
    static constexpr int kMaxRecords = 8;
    static constexpr qint64 kMaxSealedBytes = 15 * 1024 * 1024 + 36;

    explicit LocalDbMediaRecoveryStaging(LocalDbService& service);

    // Holds the staging slot for the call ("media_adoption_busy" when held) and reconciles the
    // journal before and after the action ("media_adoption_binding_changed" for a stale binding).
    void withMediaRecoveryAdoptionStaging(const LocalDbReadBinding& binding, const std::function<void()>& action);
    // Inside the staging: stores the record of a file about to be written.
    void reserveMediaRecoveryAdoptionFile(const LocalDbReadBinding& binding, const QString& relativePath,
                                          const QString& contentHash);
    // Inside the caller's transaction that commits the adopting row: deletes the record
    // ("media_adoption_staging_changed" unless exactly that record goes).
    void completeMediaRecoveryAdoptionFile(Database& tx, const LocalDbReadBinding& binding, const QString& relativePath,
                                           const QString& contentHash);
    // The records still present after a reconciliation pass; none when the pass could not run
    // or its result cannot be trusted.
    std::optional<int> retryMediaRecoveryAdoptionStaging(const std::optional<LocalDbReadBinding>& expectedBinding = std::nullopt);

    static QString recoveryStagingKey(const QString& relativePath);
    bool validRecoveryStagingPath(const QString& relativePath);
    void reconcileMediaRecoveryStaging(const LocalDbReadBinding& binding);

private:
    bool reconcileRecord(const LocalDbReadBinding& binding, const QString& key, const QString& value);

    LocalDbService& _service;
    std::atomic<bool> _slot{false};
};
