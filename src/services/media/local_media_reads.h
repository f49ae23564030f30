#pragma once

#include "runtime/secure_buffer.h"

#include <QString>
#include <optional>

// The local copy of a media file as the recovery and backup code reads it: the plaintext of a
// safe relative path (sealed files opened with the clinic media key), 1 byte to 15 MiB, or none
// when the path is unsafe or names a database file, or the file is missing, empty, too large,
// only a prefix of the sealed magic, or cannot be read or opened. Never throws.
class LocalMediaReads {
public:
    LocalMediaReads() = delete;

    static std::optional<SecureBuffer> read(const QString& absoluteFile, const QString& relativePath);
    // A readable copy whose content hash, when one is given, is that hash.
    static bool has(const QString& absoluteFile, const QString& relativePath,
                    const std::optional<QString>& expectedContentHash = std::nullopt);
};
