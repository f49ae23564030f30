#pragma once

#include "services/backup/clinic_backup_report.h"

#include <QString>
#include <QStringList>

class DatabaseFactory;

// Checks a full backup archive without changing anything: the whole archive is read and
// verified (key package, every record, every file digest, the chain), the database record
// is staged in a private ".halvyra-restore-v2-<random>" folder of the data root and
// checked as a passphrase backup against the live clinic, and the folder is removed on
// every path. Media content is verified in passing and never written. Failures of the
// archive itself are thrown (their codes), as the caller shows its own sentence.
class ClinicBackupArchiveCheck {
public:
    static const QString kStagingPrefix;  // ".halvyra-restore-v2-"

    static ClinicBackupReport verify(const QString& archivePath, const QStringList& fingerprints,
                                     const QString& passphrase, const QString& stagingRoot, DatabaseFactory& factory,
                                     QByteArrayView liveKey, const QString& livePath);
    // True when the file starts with a full archive's header.
    static bool isFullArchive(const QString& path);
};
