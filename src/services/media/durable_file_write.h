#pragma once

#include <QByteArrayView>
#include <QString>

// Puts bytes at a path so that a crash leaves either the old file or the whole new
// one: the bytes go to a fresh sibling whose name ends in ".sealing", are flushed,
// and the sibling is renamed over the target; the folder entry is flushed too. The
// free space is checked first on the volume that holds the target's folder.
class DurableFileWrite {
public:
    DurableFileWrite() = delete;

    // Throws ClinicStorageInsufficient when the target's volume lacks the room, and
    // StateError "clinical_media_write_failed" for any other failure; the sibling is
    // removed on failure and the target is then untouched.
    static void replace(const QString& target, QByteArrayView bytes);
    // ClinicStorageInsufficient unless the volume of folder has bytes free (plus a
    // small reserve for the file system's own entries).
    static void requireFreeSpace(const QString& folder, qint64 bytes);
    // True for names this writer and the sealing pass use for their siblings.
    static bool isTemporarySibling(QStringView path);
};
