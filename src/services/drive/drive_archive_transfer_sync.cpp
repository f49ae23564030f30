/*
 * Swaps sealed archive keys with the clinic's other devices through Drive, once per authorization
 * generation. synchronize lets one caller do the work while concurrent callers wait for its
 * outcome. run first imports what Drive already holds, then uploads the retained epochs that no
 * imported object covered. The authorization is checked again after Drive and key calls, so a run
 * stops once its generation is no longer current.
 */
#include "services/drive/drive_archive_transfer_sync.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "services/drive/drive_archive_keys.h"
#include "services/drive/google_drive_backup_service.h"
#include "services/security/drive_object_rejected.h"
#include "services/transport/clinical_transport_authorization.h"
#include "services/transport/clinical_transport_authorization_required.h"

#include <QCryptographicHash>
#include <QSet>

namespace {

const QString kKind = QStringLiteral("drive_archive_keys_v4");
constexpr int kRememberedSkips = 64;

void log(const QString& line)
{
    HV_DEBUG("[GoogleDrive] ", line);
}

QString typeOf(const std::exception& e)
{
    if (const auto* h = dynamic_cast<const HalvyraError*>(&e))
        return QString::fromLatin1(h->typeName());
    return QStringLiteral("exception");
}

// Drive's failure as the exchange's: the client's own text when it has one.
[[noreturn]] void driveFailed(const GoogleDriveBackupService& client, const char* what)
{
    throw StateError(client.lastError().value_or(QString::fromLatin1(what)));
}

}  // namespace

// The client is dereferenced here, so it must not be null.
DriveArchiveTransferSync::DriveArchiveTransferSync(std::shared_ptr<const DriveArchiveKeys> keys,
                                                   std::shared_ptr<GoogleDriveBackupService> client,
                                                   ClinicalTransportAuthorization& authorization)
    : _keys(std::move(keys)), _clientHeld(std::move(client)), _client(*_clientHeld), _authorization(authorization)
{
}

// The name includes the SHA-256 of the envelope, so different envelopes of one clinic and epoch
// get different names, while identical bytes give the same one.
QString DriveArchiveTransferSync::logicalName(const QString& clinicId, qint64 epoch, const QByteArray& envelope)
{
    return QStringLiteral("kh/") + clinicId + QLatin1Char('/') + QString::number(epoch) + QLatin1Char('/') +
           QString::fromLatin1(QCryptographicHash::hash(envelope, QCryptographicHash::Sha256).toHex()) +
           QStringLiteral(".json");
}

QStringList DriveArchiveTransferSync::skippedObjectIds() const
{
    std::lock_guard lock(_mutex);
    return _skipped;
}

// Returns at once when this generation has already completed. A failed run leaves the generation
// unrecorded, so a later call tries again.
void DriveArchiveTransferSync::synchronize()
{
    const std::uint64_t generation = _authorization.requireCurrent();
    std::promise<void> promise;
    std::shared_future<void> mine;
    std::uint64_t flight = 0;
    {
        std::unique_lock lock(_mutex);
        if (_completedGeneration == generation)
            return;
        if (_inFlight) {
            const std::shared_future<void> running = *_inFlight;
            // The lock must be released before waiting, because the running call needs the mutex
            // to record its result and skips.
            lock.unlock();
            running.get();
            return;
        }
        mine = promise.get_future().share();
        // Published under the same lock as the checks above, so two callers cannot both start a
        // run.
        _inFlight = mine;
        flight = ++_flights;
    }
    try {
        run(generation);
        std::lock_guard lock(_mutex);
        _completedGeneration = generation;
        promise.set_value();
    } catch (...) {
        // The failure is stored rather than thrown here, so the waiting callers receive it too and
        // the cleanup below still happens.
        promise.set_exception(std::current_exception());
    }
    {
        std::lock_guard lock(_mutex);
        if (_inFlight && _flights == flight)
            _inFlight.reset();
    }
    // Rethrows a stored failure to this caller, after the flight is cleared so that the next call
    // does not join a finished one.
    mine.get();
}

void DriveArchiveTransferSync::run(std::uint64_t generation)
{
    const auto check = [&] { _authorization.ensureCurrent(generation); };

    const DriveArchiveKeys::Inventory first = _keys->archiveInventory();
    check();
    // An active epoch of 1 or less ends the run before Drive is contacted, and synchronize still
    // counts it as completed.
    if (first.epoch <= 1) {
        check();
        return;
    }

    const QString epochText = QString::number(first.epoch);
    const GoogleDriveBackupService::Properties filter{
        {QStringLiteral("kind"), kKind}, {QStringLiteral("clinic_id"), first.clinicId}, {QStringLiteral("key_epoch"), epochText}};
    const QList<GoogleDriveAppDataFile> files = _client.listAppDataFiles(filter, 1000);
    check();
    if (files.size() > kMaximumObjects)
        throw DriveObjectRejected();

    QSet<qint64> imported;
    int skipped = 0;
    // Skips accumulate across runs, and the oldest id drops out once more than 64 are held. Taking
    // the mutex is possible here because synchronize does not hold it during run.
    const auto skip = [&](const GoogleDriveAppDataFile& file, const QString& why) {
        ++skipped;
        // Drive ids name objects of the clinic's folder only; they carry nothing of a patient.
        log(QStringLiteral("Archive key object skipped (%1): %2").arg(why, file.id.isEmpty() ? QStringLiteral("-") : file.id));
        std::lock_guard lock(_mutex);
        _skipped.append(file.id);
        while (_skipped.size() > kRememberedSkips)
            _skipped.removeFirst();
    };
    for (const GoogleDriveAppDataFile& file : files) {
        bool matches = !file.id.isEmpty();
        // The listing's filter is checked again on each file, so an object with another kind,
        // clinic or epoch is never downloaded.
        for (const auto& [key, value] : filter)
            matches = matches && file.property(key) == value;
        if (!matches) {
            skip(file, QStringLiteral("properties"));
            continue;
        }
        const std::optional<QByteArray> bytes = _client.downloadFileById(file.id, kMaximumObjectBytes);
        check();
        // A failed download ends the whole run, whereas an empty object is only skipped. Otherwise
        // epochs that Drive may already hold would count as missing.
        if (!bytes)
            driveFailed(_client, "Archive key object could not be downloaded");
        if (bytes->isEmpty()) {
            skip(file, QStringLiteral("empty"));
            continue;
        }
        // Only a rejected object is skipped, so one bad upload cannot block the exchange. Other
        // failures, such as lost authorization, leave the run.
        try {
            const QList<qint64> epochs = _keys->importArchiveKeys(*bytes);
            for (const qint64 epoch : epochs)
                imported.insert(epoch);
        } catch (const DriveObjectRejected& e) {
            skip(file, typeOf(e));
        }
        check();
    }

    // Read again because the imports may have added retained epochs. A changed clinic or active
    // epoch stops the run, since the filter and the imported set belong to the first inventory.
    const DriveArchiveKeys::Inventory now = _keys->archiveInventory();
    check();
    if (now.clinicId != first.clinicId || now.epoch != first.epoch)
        throw ClinicalTransportAuthorizationRequired();
    QList<qint64> missing;
    for (const qint64 epoch : now.epochs) {
        // With retained epochs 1, 2 and 3 and imports covering 1 and 3, only 2 is uploaded.
        if (!imported.contains(epoch) && !missing.contains(epoch))
            missing.append(epoch);
    }

    int uploaded = 0;
    // Splits the missing epochs into runs, the last of which may be shorter: with a limit of two,
    // five epochs would give runs of two, two and one.
    for (qsizetype start = 0; start < missing.size(); start += kMaximumRunEpochs) {
        const QList<qint64> run = missing.mid(start, kMaximumRunEpochs);
        const DriveArchiveKeys::Export exported = _keys->exportArchiveKeys(run);
        check();
        if (exported.clinicId != first.clinicId || exported.epoch != first.epoch)
            throw ClinicalTransportAuthorizationRequired();
        const QString name = logicalName(exported.clinicId, exported.epoch, exported.envelope);
        const bool ok = _client.uploadFile(name, exported.envelope, filter);
        check();
        if (!ok)
            throw DriveObjectRejected();
        // The upload counts only after the stored bytes come back identical and import to exactly
        // the epochs of this run, in the same order.
        const std::optional<QByteArray> back = _client.downloadFile(name, kMaximumObjectBytes);
        check();
        if (!back || *back != exported.envelope)
            throw DriveObjectRejected();
        const QList<qint64> readBack = _keys->importArchiveKeys(*back);
        check();
        if (readBack != run)
            throw DriveObjectRejected();
        ++uploaded;
    }
    check();
    log(QStringLiteral("Archive keys exchanged: %1 objects read, %2 skipped, %3 uploaded")
            .arg(files.size() - skipped)
            .arg(skipped)
            .arg(uploaded));
}
