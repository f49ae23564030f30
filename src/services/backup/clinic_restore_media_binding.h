#pragma once

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"

#include <QString>

// Binds a restore record to the media inventory file a full-archive restore writes beside the
// database: its length, its number of entries and its SHA-256.
struct ClinicRestoreMediaBinding {
    static constexpr qint64 kMaxLength = 536'870'912;
    static constexpr qint64 kMaxEntries = 99'999;

    qint64 length = 0;
    qint64 entries = 0;
    QString sha256;

    // FormatError "restore_record_media" for any other value.
    static void validate(const ClinicRestoreMediaBinding& binding)
    {
        if (binding.length < 1 || binding.length > kMaxLength || binding.entries < 0 || binding.entries > kMaxEntries
            || binding.sha256.size() != 64 || !ByteCodecs::isLowerHex(binding.sha256))
            throw FormatError(QStringLiteral("restore_record_media"));
    }
    bool operator==(const ClinicRestoreMediaBinding&) const = default;
};
