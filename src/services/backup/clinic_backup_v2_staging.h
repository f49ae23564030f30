#pragma once

#include "runtime/secure_buffer.h"
#include "services/backup/clinic_file_digest.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class Database;
class DatabaseFactory;

// A full backup archive unpacked for a restore: every entry written, as the archive verifies it,
// to "<n>.part" in a private ".halvyra-restore-v2-<random>" folder under the link-resolved
// clinical data root, with the SHA-256 and length of its content. A media entry's part is sealed
// (the media format, AES-256-GCM) under a key this staging draws and holds in memory only, so
// that no photo or document rests on the disk in the clear, and a part left by a killed process
// can be read by no one; the database entry is stored as it comes (it is encrypted itself). reconcileDatabaseMedia proves that the
// archive's media are exactly the files its database refers to; from then on each media path
// can be re-staged once in its final on-disk form (sealed where the clinic seals that path) and,
// once installed, proved to be that file. The busy and preparing flags keep derivation,
// preparation and verification apart; a path is prepared at most once.
class ClinicBackupV2Staging {
public:
    static const QString kFolderPrefix;  // ".halvyra-restore-v2-"
    static constexpr qint64 kMaxMediaBytes = qint64(1) << 40;

    // The archive's codes propagate (key package, records, chain, paths); StateError
    // "clinic_backup_v2_staging_unavailable" when the folder or a part cannot be written.
    static std::unique_ptr<ClinicBackupV2Staging> open(const QString& archivePath, const QStringList& fingerprints,
                                                       const QString& passphrase, const QString& dataRoot,
                                                       const QString& tenantNamespace);
    ~ClinicBackupV2Staging();
    ClinicBackupV2Staging(const ClinicBackupV2Staging&) = delete;
    ClinicBackupV2Staging& operator=(const ClinicBackupV2Staging&) = delete;

    const QString& folder() const noexcept { return _folder; }
    const QString& tenantNamespace() const noexcept { return _tenant; }
    const QString& databasePath() const noexcept { return _databasePath; }
    QString databasePart() const;
    QString databaseSha256() const;
    int mediaCount() const { return int(_parts.size()) - 1; }
    // The SHA-256 and length of every byte open read from the archive file, to its end.
    const ClinicFileDigest::Result& archiveRead() const noexcept { return _archiveRead; }

    // The archive's media set against the media its database (opened read-only with the
    // passphrase) refers to, as the full backup lists them under the clinic's media storage key
    // and this tenant (ClinicalSnapshotMediaInventory, its codes), each file's hash taken from its
    // verified archive content: FormatError "media_manifest_required_media_missing" for a file
    // the database names and the archive lacks, "clinic_backup_v2_media_set" for one more file.
    void reconcileDatabaseMedia(DatabaseFactory& factory, const QString& passphrase, const QString& storageKey);
    // The media paths a (restored) database refers to, in path order; each must be reconciled.
    // StateError "clinic_backup_v2_reconciliation_unavailable"; FormatError
    // "media_manifest_required_media_missing".
    QStringList deriveFinalDatabaseMedia(Database& database);
    std::optional<QString> contentHash(const QString& relativePath) const;

    // The file to install at the path: StateError "clinic_backup_v2_media_preparation_unavailable";
    // FormatError "clinic_backup_v2_media_not_reconciled"; the media store's staging codes. Its
    // write-back is started but not waited for: the restore's media preparation flushes every
    // prepared file before its inventory is published.
    QString prepareDestinationMedia(const QString& relativePath, qint64 byteLimit);
    // prepareDestinationMedia of each path in turn, a few files at a time side by side. Each call
    // of the answer gives the next path's prepared file (nothing after the last); a path's
    // failure is raised when its turn comes, and nothing is prepared after it. The staging counts
    // as preparing from the first call until the last file is handed out, a failure is raised or
    // the answer goes (which waits for the files still being prepared). The staging must outlive
    // the answer; the same codes as prepareDestinationMedia.
    using PreparedFiles = std::function<std::optional<QString>()>;
    PreparedFiles prepareDestinationMediaInOrder(const QStringList& relativePaths, qint64 byteLimit);
    // The sealed hash of the installed file when it is exactly the prepared one (sealed hash
    // before and after, plaintext SHA-256 over the whole file), nothing for a path stored
    // unsealed. StateError "clinic_backup_v2_publication_unavailable",
    // "clinic_backup_v2_publication_changed".
    std::optional<QString> verifiedDestinationSeal(const QString& relativePath, const QString& installedFile,
                                                   const QString& contentHash);
    struct Installed {
        QString relativePath;
        QString installedFile;
        QString contentHash;
    };
    // verifiedDestinationSeal of each file, several files at a time; the answers in the order
    // given, and the failure of the first file that fails is the one thrown.
    QList<std::optional<QString>> verifiedDestinationSeals(const QList<Installed>& files);
    // SHA-256 of a sealed media file of any length up to the media bound; nothing otherwise.
    static std::optional<QString> sealedHash(const QString& file);

    // Removes the folder and everything in it.
    void dispose();
    bool disposed() const noexcept { return _disposed; }

private:
    struct Part {
        QString file;
        QString sha256;
        qint64 length = 0;
        QString sealLabel;  // the associated data of a sealed part; empty for the database entry
    };
    ClinicBackupV2Staging(QString folder, QString tenant) : _folder(std::move(folder)), _tenant(std::move(tenant)) {}
    // prepareDestinationMedia's work, the flags left to the caller; may run on several threads at
    // once for distinct paths.
    QString _prepareOne(const QString& relativePath, qint64 byteLimit);
    // verifiedDestinationSeal's checks, the flags left to the caller.
    std::optional<QString> _verifySeal(const QString& relativePath, const QString& installedFile,
                                       const QString& contentHash) const;

    QString _folder;
    QString _tenant;
    SecureBuffer _stageKey;  // the media parts' key, never written anywhere
    QString _storageKey;
    QString _databasePath;
    ClinicFileDigest::Result _archiveRead;
    QMap<QString, Part> _parts;  // archive path -> staged part
    std::optional<QMap<QString, QString>> _reconciled;  // media path -> content hash
    QMap<QString, QString> _prepared;  // under _preparedMutex while files are prepared side by side
    std::mutex _preparedMutex;
    bool _busy = false;
    bool _preparing = false;
    bool _disposed = false;
};
