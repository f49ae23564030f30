#pragma once

#include <QString>
#include <optional>

class Database;

// What this device itself published at a media path: one row of
// clinical_media_local_publications per path (keyed by the SHA-256 of the path's
// UTF-8 bytes, unnormalised) holding the plaintext's hash and the hash of the whole
// sealed file that was put on disk. Written inside the transaction of the record
// that owns the media.
class LocalMediaPublication {
public:
    static constexpr qint64 kMaximumSealedBytes = 15 * 1024 * 1024 + 36;

    LocalMediaPublication() = delete;

    static void install(Database& executor);
    // Either hash absent: the path's row is removed. Otherwise both must be 64 lower-case
    // hex characters (FormatError "local_media_publication_hash_invalid") and the row
    // is written, replacing the path's earlier one.
    static void record(Database& executor, const std::optional<QString>& contentHash, const QString& relativePath,
                       const std::optional<QString>& sealedHash);
    // The hex SHA-256 of a sealed media file (36 to 15,728,676 bytes, starting with the
    // magic), hashed as a stream; nullopt for anything else. A file that changes length
    // while hashed fails with StateError "local_media_publication_file_changed"; a
    // missing file with StateError "local_media_publication_file_unreadable".
    static std::optional<QString> captureSealedHash(const QString& file);
    // True when the path's row holds exactly these two hashes.
    static bool matches(Database& executor, const QString& relativePath, const QString& contentHash,
                        const QString& sealedHash);

    static QString pathKey(const QString& relativePath);
};
