#include "services/backup/local_db_full_restore_media.h"

#include "services/backup/clinic_backup_v2_staging.h"
#include "services/backup/clinic_restore_recovery.h"
#include "services/local_db/local_db_service.h"
#include "services/media/local_media_publication.h"
#include "storage/database.h"

#include <algorithm>
#include <optional>
#include <memory>
#include <utility>

ClinicRestoreMediaCandidates LocalDbFullRestoreMedia::candidates(ClinicBackupV2Staging& staging, Database& workingCopy)
{
    // The candidates in path order, each file re-staged by the staging a few files ahead, side by
    // side (staging work of its own folder, no journal step), while the restore keeps the
    // originals of earlier targets and prepares their replacements. A re-staging's failure is
    // raised when its candidate is asked for, so failures come in path order as they did one file
    // at a time; the stream's end, or its abandonment on a failure, waits for the files still
    // being re-staged before the staging can go.
    const QStringList paths = staging.deriveFinalDatabaseMedia(workingCopy);
    auto files = std::make_shared<ClinicBackupV2Staging::PreparedFiles>(
        staging.prepareDestinationMediaInOrder(paths, kMaxMediaBytes));
    auto next = std::make_shared<qsizetype>(0);
    return [paths, files, next]() -> std::optional<ClinicRestoreMediaCandidate> {
        std::optional<QString> file = (*files)();
        if (!file)
            return std::nullopt;
        return ClinicRestoreMediaCandidate{*file, paths.at((*next)++)};
    };
}

int LocalDbFullRestoreMedia::recordPublications(ClinicBackupV2Staging& staging, LocalDbService& service, Database& live)
{
    const QStringList paths = staging.deriveFinalDatabaseMedia(live);
    // Every file is proved first, several side by side on this thread's helpers (never on the
    // database's worker), then every row goes in one transaction: a failure anywhere rolls the
    // whole restore back, so no row has to be durable before the next file is proved.
    constexpr qsizetype kBatch = 64;
    QList<ClinicBackupV2Staging::Installed> files;
    QList<std::optional<QString>> seals;
    files.reserve(paths.size());
    seals.reserve(paths.size());
    for (qsizetype at = 0; at < paths.size(); at += kBatch) {
        QList<ClinicBackupV2Staging::Installed> batch;
        for (qsizetype i = at; i < std::min(paths.size(), at + kBatch); ++i)
            batch.append({paths[i], service.toLocalPath(paths[i]), staging.contentHash(paths[i]).value_or(QString())});
        seals.append(staging.verifiedDestinationSeals(batch));
        files.append(batch);
    }
    live.transaction([&](Database& tx) {
        for (qsizetype i = 0; i < files.size(); ++i) {
            const std::optional<QString>& sealed = seals[i];
            LocalMediaPublication::record(tx, sealed ? std::optional<QString>(files[i].contentHash) : std::nullopt,
                                          files[i].relativePath, sealed);
            ClinicRestoreRecovery::note(ClinicRestoreRecovery::Step::mediaPublicationRecorded, i);
        }
    });
    return int(files.size());
}
