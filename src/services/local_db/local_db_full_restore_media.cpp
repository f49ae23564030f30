#include "services/local_db/local_db_full_restore_media.h"

#include "services/backup/clinic_backup_v2_staging.h"
#include "services/backup/clinic_restore_recovery.h"
#include "services/local_db/local_db_service.h"
#include "services/media/local_media_publication.h"
#include "storage/database.h"

#include <memory>

ClinicRestoreMediaCandidates LocalDbFullRestoreMedia::candidates(ClinicBackupV2Staging& staging, Database& workingCopy)
{
    auto paths = std::make_shared<QStringList>(staging.deriveFinalDatabaseMedia(workingCopy));
    auto next = std::make_shared<qsizetype>(0);
    ClinicBackupV2Staging* owner = &staging;
    return [owner, paths, next]() -> std::optional<ClinicRestoreMediaCandidate> {
        if (*next >= paths->size())
            return std::nullopt;
        const QString path = paths->at((*next)++);
        return ClinicRestoreMediaCandidate{owner->prepareDestinationMedia(path, kMaxMediaBytes), path};
    };
}

int LocalDbFullRestoreMedia::recordPublications(ClinicBackupV2Staging& staging, LocalDbService& service, Database& live)
{
    const QStringList paths = staging.deriveFinalDatabaseMedia(live);
    int proved = 0;
    for (const QString& path : paths) {
        const QString hash = staging.contentHash(path).value_or(QString());
        const std::optional<QString> sealed = staging.verifiedDestinationSeal(path, service.toLocalPath(path), hash);
        live.transaction([&](Database& tx) {
            LocalMediaPublication::record(tx, sealed ? std::optional<QString>(hash) : std::nullopt, path, sealed);
        });
        ClinicRestoreRecovery::note(ClinicRestoreRecovery::Step::mediaPublicationRecorded, proved);
        ++proved;
    }
    return proved;
}
