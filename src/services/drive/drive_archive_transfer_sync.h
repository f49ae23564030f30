#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

class ClinicalTransportAuthorization;
class DriveArchiveKeys;
class GoogleDriveBackupService;

// Shares the clinic's retained archive epoch keys between its devices through the Drive app-data
// folder, once per transport lease generation, before Drive sync pulls or flushes. Every object of
// the clinic's active epoch ("kh/<clinic>/<epoch>/<sha256>.json", appProperties kind
// "drive_archive_keys_v4", clinic_id, key_epoch) is imported; the retained epochs no object
// carried are exported in runs of at most 256, uploaded and read back byte for byte.
//
// An object that is not one of ours (wrong appProperties, empty, or failing to open) is skipped
// with its Drive id in the log, so that one junk object cannot stop the clinic's sync for good;
// a download that fails (network, lease) fails the exchange, which the next call runs again.
// Synchronous; callers during a running exchange wait for it and share its outcome.
class DriveArchiveTransferSync {
public:
    static constexpr int kMaximumObjects = 4096;
    static constexpr int kMaximumRunEpochs = 256;
    static constexpr std::int64_t kMaximumObjectBytes = 178'860;

    DriveArchiveTransferSync(std::shared_ptr<const DriveArchiveKeys> keys, std::shared_ptr<GoogleDriveBackupService> client,
                             ClinicalTransportAuthorization& authorization);

    // Completes when this lease generation's exchange is done; raises its failure
    // (ClinicalTransportAuthorizationRequired, DriveObjectRejected, StateError for Drive failures).
    void synchronize();

    // The Drive ids of the objects the last exchanges skipped (at most 64, newest last).
    QStringList skippedObjectIds() const;
    static QString logicalName(const QString& clinicId, qint64 epoch, const QByteArray& envelope);

private:
    void run(std::uint64_t generation);

    std::shared_ptr<const DriveArchiveKeys> _keys;
    std::shared_ptr<GoogleDriveBackupService> _clientHeld;  // held while an exchange may run
    GoogleDriveBackupService& _client;
    ClinicalTransportAuthorization& _authorization;

    mutable std::mutex _mutex;
    std::optional<std::shared_future<void>> _inFlight;
    std::uint64_t _flights = 0;  // the number of the exchange in _inFlight
    std::optional<std::uint64_t> _completedGeneration;
    QStringList _skipped;
};
