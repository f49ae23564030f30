/*
 * Stages an archive, reconciles its media when a scope is given, then has the database part
 * verified as a passphrase backup and completes that report with the archive's own fields. Both
 * verify overloads run the same helper and differ only in whether they pass a media scope. The two
 * header probes read a few leading bytes and need no passphrase.
 */
#include "services/backup/clinic_backup_archive_check.h"

#include "services/backup/clinic_backup_service.h"
#include "services/backup/clinic_backup_v2_artifact.h"
#include "services/backup/clinic_backup_v2_staging.h"

#include <QFile>

#include <optional>

const QString ClinicBackupArchiveCheck::kStagingPrefix = QStringLiteral(".halvyra-restore-v2-");

namespace {
struct MediaScope {
    QString storageKey;
    QString tenantNamespace;
};

ClinicBackupReport check(const QString& archivePath, const QStringList& fingerprints, const QString& passphrase,
                         const QString& stagingRoot, DatabaseFactory& factory, QByteArrayView liveKey,
                         const QString& livePath, const std::optional<MediaScope>& media)
{
    // An archive that cannot be opened is answered with a refusal, while exceptions from the
    // staging below reach the caller.
    if (!QFile(archivePath).open(QIODevice::ReadOnly))
        return ClinicBackupReport::refusal(QStringLiteral("That backup file could not be found."), true);
    std::unique_ptr<ClinicBackupV2Staging> staging = ClinicBackupV2Staging::open(
        archivePath, fingerprints, passphrase, stagingRoot, media ? media->tenantNamespace : QString());
    // Covers failures after open has returned; when open itself throws, there is no staging object
    // here to dispose.
    try {
        // The staged database is opened read-only; its media references must name exactly the
        // archive's media files (the restore's own reconciliation).
        if (media)
            staging->reconcileDatabaseMedia(factory, passphrase, media->storageKey);
        // Comes after the reconciliation, so a media set that does not match throws before the
        // database is verified.
        ClinicBackupReport report =
            ClinicBackupService::verifyBackup(staging->databasePart(), factory, liveKey, livePath, passphrase);
        // Set on a failing report as well as a passing one, since verifyBackup is given only the
        // database part. The count is read before the staging is disposed.
        report.fullArchive = true;
        report.mediaFileCount = staging->mediaCount();
        staging->dispose();
        return report;
    } catch (...) {
        staging->dispose();
        throw;
    }
}
}  // namespace

std::optional<QString> ClinicBackupArchiveCheck::packagedFingerprint(const QString& path)
{
    // The header frame: its length (4 bytes), "HVBFUL02", then the key package "HVBKEY01" and
    // the fingerprint's 32 bytes.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    // 4 + 8 + 8 + 32 = 52 bytes; a shorter file gives a short read and so no fingerprint.
    const QByteArray head = f.read(52);
    // The size is tested first because the slices need all 52 bytes: 0 to 11 hold the length and
    // header mark, 12 to 19 the key package mark, 20 to 51 the fingerprint.
    if (head.size() != 52 || !ClinicBackupV2Artifact::hasHeader(head.first(12)) || head.sliced(12, 8) != "HVBKEY01")
        return std::nullopt;
    // Nothing has been authenticated at this point, so this is only what the file claims.
    return QString::fromLatin1(head.sliced(20, 32).toHex());
}

bool ClinicBackupArchiveCheck::isFullArchive(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) && ClinicBackupV2Artifact::hasHeader(f.read(12));
}

ClinicBackupReport ClinicBackupArchiveCheck::verify(const QString& archivePath, const QStringList& fingerprints,
                                                    const QString& passphrase, const QString& stagingRoot,
                                                    DatabaseFactory& factory, QByteArrayView liveKey,
                                                    const QString& livePath, const QString& storageKey,
                                                    const QString& tenantNamespace)
{
    return check(archivePath, fingerprints, passphrase, stagingRoot, factory, liveKey, livePath,
                 MediaScope{storageKey, tenantNamespace});
}

ClinicBackupReport ClinicBackupArchiveCheck::verify(const QString& archivePath, const QStringList& fingerprints,
                                                    const QString& passphrase, const QString& stagingRoot,
                                                    DatabaseFactory& factory, QByteArrayView liveKey,
                                                    const QString& livePath)
{
    return check(archivePath, fingerprints, passphrase, stagingRoot, factory, liveKey, livePath, std::nullopt);
}
