#include "services/local_db/local_db_full_restore_media.h"

#include "runtime/background_lane.h"
#include "services/backup/clinic_backup_v2_staging.h"
#include "services/backup/clinic_restore_recovery.h"
#include "services/local_db/local_db_service.h"
#include "services/media/local_media_publication.h"
#include "storage/database.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace {
// The candidates in path order, each file re-staged one ahead: while the restore keeps the
// original of one target and prepares its replacement, the next file is re-staged on the
// writer lane (staging work of its own folder, no journal step). The staging is used by one
// thread at a time: the lane's job runs only between one hand-out and the next, and a
// re-staging's failure is raised when its candidate is asked for, so failures come in path
// order as they did one file at a time. The lane is the last member: the stream's end, or its
// abandonment on a failure, waits for a running re-staging before the staging can go.
struct OneAhead {
    OneAhead(ClinicBackupV2Staging& s, QStringList p) : staging(s), paths(std::move(p)) {}
    ClinicBackupV2Staging& staging;
    const QStringList paths;
    qsizetype next = 0;
    bool ahead = false;  // paths[next] is being (or has been) re-staged on the lane
    QString aheadFile;
    BackgroundLane lane{QStringLiteral("clinical-media-restore-writer")};
};
}  // namespace

ClinicRestoreMediaCandidates LocalDbFullRestoreMedia::candidates(ClinicBackupV2Staging& staging, Database& workingCopy)
{
    auto state = std::make_shared<OneAhead>(staging, staging.deriveFinalDatabaseMedia(workingCopy));
    return [state]() -> std::optional<ClinicRestoreMediaCandidate> {
        OneAhead& s = *state;
        if (s.next >= s.paths.size())
            return std::nullopt;
        QString file;
        if (s.ahead) {
            s.ahead = false;
            s.lane.wait();
            file = std::exchange(s.aheadFile, QString());
        } else {
            file = s.staging.prepareDestinationMedia(s.paths.at(s.next), kMaxMediaBytes);
        }
        const QString path = s.paths.at(s.next++);
        if (s.next < s.paths.size()) {
            s.ahead = true;
            s.lane.start([&s, upcoming = s.paths.at(s.next)] {
                s.aheadFile = s.staging.prepareDestinationMedia(upcoming, kMaxMediaBytes);
            });
        }
        return ClinicRestoreMediaCandidate{file, path};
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
