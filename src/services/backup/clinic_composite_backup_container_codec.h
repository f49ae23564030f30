#pragma once

#include <QByteArray>
#include <QString>

// The path rules of the full backup archive: which texts may name a file inside it
// (archive paths) or a record (record paths, "v2/<artifact>/records/<n>"), and the key
// under which two paths count as the same file. Normalisation is pinned to Unicode 14.0
// so that every build computes the same keys.
class ClinicCompositeBackupContainerCodec {
public:
    static const QString kReservedPath;  // "sealed-media-manifest.json"
    static constexpr qsizetype kMaximumPathUnits = 1'024;
    static constexpr qsizetype kMaximumPathUtf8 = 4'096;
    static constexpr int kMaximumSegments = 32;

    // FormatError "clinic_backup_reserved_path" (when reservation applies) or
    // "clinic_backup_path_invalid".
    static void validatePath(const QString& path, bool applyReservation = true);
    static bool isValidPath(const QString& path, bool applyReservation = true) noexcept;
    // base64url (unpadded) of SHA-256 over UTF-8 of upper(NFKC(NFC(path))).
    static QString pathKey(const QString& path);
    // upper(NFKC(NFC(path))): the text two paths of one file share.
    static QString pathIdentity(const QString& path);
    static QString recordPath(const QString& artifactId, quint64 ordinal);
};
