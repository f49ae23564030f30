#pragma once

#include "services/backup/clinic_backup_report.h"
#include "services/backup/clinic_backup_v2_source.h"
#include "services/backup/clinical_media_backup_descriptor.h"
#include "services/backup/clinic_composite_backup_file_output.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class Database;
class DatabaseFactory;

// The full backup: a passphrase snapshot of the database and every media file it refers
// to, sealed into one v2 archive and published at the destination without replacing
// anything. The media come from the snapshot as media descriptors (ClinicalSnapshotMediaInventory,
// under the clinic's storage key and tenant namespace), kept in an encrypted backup inventory
// (ClinicBackupV2Inventory) in the export's folder; each file is read twice (hashed while the
// inventory is collected, then sealed against that digest, in chunks of one record each). The free space asked of the destination's volume is what the archive will
// really take (base64 envelopes: about 4/3 of the content plus the record overhead). An
// existing destination is refused before any media is read. Everything temporary lives
// in ".halvyra-full-export-<random>" in the work root and is removed before returning.
class ClinicFullBackupExporter {
public:
    static const QString kFolderPrefix;  // ".halvyra-full-export-"
    static const QString kFailed;        // the generic failure sentence
    static const QString kNoSpace;

    enum class Step { snapshot, mediaHashed, frameWritten, output };
    struct Inputs {
        std::function<void()> checkCurrent;  // throws when the export must stop
        QString destination;
        DatabaseFactory* factory = nullptr;
        // The plaintext of one media file (relative path), as a pull source.
        std::function<ClinicBackupV2Source::ChunkSource(const QString& relativePath)> openMedia;
        QString passphrase;
        QString workRoot;
        std::function<ClinicBackupReport(const QString& snapshotPath)> exportSnapshot;
        // The clinic's media storage key (the sanitised clinic code) and tenant namespace.
        QString storageKey;
        QString tenantNamespace;
        // Free bytes of a folder's volume, nullopt when unknown (default statvfs).
        std::function<std::optional<qint64>(const QString& folder)> availableBytes;
        // For tests only: the media set as written, from the one the snapshot gives (an archive
        // whose media do not match its database, as a restore must refuse). Unset: unchanged.
        std::function<QList<ClinicalMediaBackupDescriptor>(QList<ClinicalMediaBackupDescriptor>)> adjustMedia;
        // Observers for tests: the exporter's steps (frame index for frameWritten) and the output's.
        std::function<void(Step, quint64)> onStep;
        ClinicCompositeBackupFileOutput::StepObserver onOutputStep;
    };

    static ClinicFullBackupExportReport exportArchive(const Inputs& inputs);

    // The bytes an archive of these files takes on disk (an upper bound).
    static qint64 archiveBytesFor(const QList<qint64>& fileSizes);
    static std::optional<qint64> statvfsAvailable(const QString& folder);
    // Removes leftover export and restore-staging folders in the data root (after a crash).
    static int removeLeftovers(const QString& dataRoot);
};
