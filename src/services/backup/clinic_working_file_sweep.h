#pragma once

#include <QString>

// The working files a backup, a full export or a restore leaves when its process is killed,
// removed at the next start (each only when nothing in it changed since this process began, so
// a run of this process is never touched):
// - in the clinical data root: the folders ".halvyra-full-export-", ".halvyra-restore-v2-",
//   ".halvyra-inventory-v2-", ".halvyra-media-restore-" and ".halvyra-backup-" (the no-replace
//   output's folder beside the restore journal), the restore's working copies, the journal files
//   of restores that were rolled back and, with no restore pending, the working media inventories
//   (".halvyra-recovery-media-");
// - in each folder a backup was being written to: the working copy "<destination>.exporting-…"
//   and the no-replace output's ".halvyra-backup-" folders, found through the marker
//   ".halvyra-export-working-<uuid>" that the export puts in the data root before it writes
//   anything there and removes when it ends.
class ClinicWorkingFileSweep {
public:
    static const QString kMarkerPrefix;  // ".halvyra-export-working-"

    // The count of files and folders removed. Never throws.
    static int sweep(const QString& dataRoot, qint64 startedBeforeMs);

    // Records (durably) that an export writes beside destination; the marker's path, or empty
    // when it could not be written (the export then refuses: StateError "backup_marker_failed").
    static QString markExport(const QString& dataRoot, const QString& destination);
    // Removes the marker (an empty path is nothing).
    static void clearExport(const QString& marker);

    // The process's start, as this layer took it.
    static qint64 processStartMs();
};
