#pragma once

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"

#include <QString>

// One live database file a restore set aside: its suffix ("" for the database itself, "-wal",
// "-shm"), its length and the SHA-256 of the kept copy.
struct ClinicRestoreOriginalFile {
    static constexpr qint64 kMaxLength = qint64(1) << 40;

    QString suffix;
    qint64 length = 0;
    QString sha256;

    // FormatError "restore_record_file" for any other value.
    static void validate(const ClinicRestoreOriginalFile& file)
    {
        const bool suffixOk = file.suffix.isEmpty() || file.suffix == QLatin1String("-wal")
                              || file.suffix == QLatin1String("-shm");
        const qint64 minimum = file.suffix.isEmpty() ? 1 : 0;
        if (!suffixOk || file.length < minimum || file.length > kMaxLength || file.sha256.size() != 64
            || !ByteCodecs::isLowerHex(file.sha256))
            throw FormatError(QStringLiteral("restore_record_file"));
    }
    bool operator==(const ClinicRestoreOriginalFile&) const = default;
};
