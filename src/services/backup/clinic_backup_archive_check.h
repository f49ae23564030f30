#pragma once

#include "services/backup/clinic_backup_report.h"

#include <QString>
#include <QStringList>
#include <optional>

class DatabaseFactory;

// Checks a full backup archive without changing anything on the device: the archive is unpacked
// and verified as a restore unpacks it (ClinicBackupV2Staging: key package, every record, every
// file digest, the chain) into a private ".halvyra-restore-v2-<random>" folder of the data root,
// its media set is reconciled with the media its database refers to exactly as the restore
// reconciles it, and the database entry is checked as a passphrase backup against the live
// clinic. The folder is removed on every path. Failures of the archive itself, and a media set
// that is not exactly what the database names, are thrown (their codes), as the caller shows its
// own sentence.
class ClinicBackupArchiveCheck {
public:
    static const QString kStagingPrefix;  // ".halvyra-restore-v2-"

    // storageKey and tenantNamespace: the live clinic's media storage key and tenant namespace,
    // under which the database's media references are derived. mediaFileCount is the number of
    // media the reconciliation found, whether or not the database passes. Codes of
    // ClinicBackupV2Staging::open and ::reconcileDatabaseMedia (among them
    // "media_manifest_required_media_missing" and "clinic_backup_v2_media_set").
    static ClinicBackupReport verify(const QString& archivePath, const QStringList& fingerprints,
                                     const QString& passphrase, const QString& stagingRoot, DatabaseFactory& factory,
                                     QByteArrayView liveKey, const QString& livePath, const QString& storageKey,
                                     const QString& tenantNamespace);
    // The archive's own integrity and its database entry only, without the media reconciliation;
    // mediaFileCount is the number of media files the archive carries (tools that time the
    // archive's reading).
    static ClinicBackupReport verify(const QString& archivePath, const QStringList& fingerprints,
                                     const QString& passphrase, const QString& stagingRoot, DatabaseFactory& factory,
                                     QByteArrayView liveKey, const QString& livePath);
    // True when the file starts with a full archive's header.
    static bool isFullArchive(const QString& path);
    // The clinic fingerprint the archive's key package names (64 lower-case hex digits; it is
    // not secret), or nothing for a file without a full archive's header.
    static std::optional<QString> packagedFingerprint(const QString& path);
};
