#include "services/backup/clinic_backup_archive_check.h"

#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/backup/clinic_backup_service.h"
#include "services/backup/clinic_backup_v2_artifact.h"
#include "services/security/backup_record_cipher.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const QString ClinicBackupArchiveCheck::kStagingPrefix = QStringLiteral(".halvyra-restore-v2-");

bool ClinicBackupArchiveCheck::isFullArchive(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) && ClinicBackupV2Artifact::hasHeader(f.read(12));
}

ClinicBackupReport ClinicBackupArchiveCheck::verify(const QString& archivePath, const QStringList& fingerprints,
                                                    const QString& passphrase, const QString& stagingRoot,
                                                    DatabaseFactory& factory, QByteArrayView liveKey,
                                                    const QString& livePath)
{
    auto file = std::make_shared<QFile>(archivePath);
    if (!file->open(QIODevice::ReadOnly))
        return ClinicBackupReport::refusal(QStringLiteral("That backup file could not be found."), true);
    const QString folder =
        stagingRoot + QLatin1Char('/') + kStagingPrefix + QString::fromLatin1(SecureRandom::bytes(8).toHex());
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0)
        throw StateError(QStringLiteral("backup_staging_unavailable"));
    const QString staged = folder + QStringLiteral("/clinic.hvdb");
    int fd = -1;
    try {
        BackupRecordCipher cipher;
        const auto summary = ClinicBackupV2Artifact::open(
            fingerprints, passphrase, cipher,
            [file]() -> std::optional<QByteArray> {
                QByteArray chunk = file->read(1 << 20);
                if (chunk.isEmpty()) {
                    if (file->error() != QFile::NoError)
                        throw StateError(QStringLiteral("backup_archive_unreadable"));
                    return std::nullopt;
                }
                return chunk;
            },
            [&](const ClinicBackupV2Record& record, const ClinicBackupV2Files& files) {
                if (!files.openIsDatabase())
                    return;
                if (record.type == ClinicBackupV2RecordType::fileStart) {
                    fd = ::open(QFile::encodeName(staged).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                    if (fd < 0)
                        throw StateError(QStringLiteral("backup_staging_unavailable"));
                } else if (record.type == ClinicBackupV2RecordType::data) {
                    const char* p = record.payload.constChars();
                    size_t left = record.payload.size();
                    while (left > 0) {
                        const ssize_t n = ::write(fd, p, left);
                        if (n <= 0)
                            throw StateError(QStringLiteral("backup_staging_unavailable"));
                        p += n;
                        left -= size_t(n);
                    }
                } else if (record.type == ClinicBackupV2RecordType::fileEnd) {
                    ::close(fd);
                    fd = -1;
                }
            });
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        ClinicBackupReport report = ClinicBackupService::verifyBackup(staged, factory, liveKey, livePath, passphrase);
        report.fullArchive = true;
        report.mediaFileCount = report.ok ? summary.fileCount - 1 : 0;
        QDir(folder).removeRecursively();
        return report;
    } catch (...) {
        if (fd >= 0)
            ::close(fd);
        QDir(folder).removeRecursively();
        throw;
    }
}
