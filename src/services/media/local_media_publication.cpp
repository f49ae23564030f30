/*
 * Records which sealed file this device put at a media path, so a later check can tell whether the
 * file there is still that one. Capturing digests the sealed bytes as they lie on disk, without
 * opening them; that digest and the plaintext's hash go into one row per path, and a match needs
 * the path and both hashes to agree. The table must be installed before anything is recorded.
 */
#include "services/media/local_media_publication.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/secure_buffer.h"
#include "runtime/state_error.h"
#include "services/media/clinical_media_store.h"
#include "services/security/crypto_primitives.h"
#include "services/security/sha256_stream.h"
#include "storage/database.h"
#include "storage/sql_row.h"
#include "storage/sql_value.h"

#include <QFile>
#include <QFileInfo>

QString LocalMediaPublication::pathKey(const QString& relativePath)
{
    return ByteCodecs::hexEncode(CryptoPrimitives::sha256(relativePath.toUtf8()));
}

void LocalMediaPublication::install(Database& executor)
{
    executor.execute(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS clinical_media_local_publications ("
        "path_key TEXT NOT NULL PRIMARY KEY CHECK (length(path_key) = 64), "
        "content_hash TEXT NOT NULL CHECK (length(content_hash) = 64), "
        "sealed_hash TEXT NOT NULL CHECK (length(sealed_hash) = 64))"));
}

void LocalMediaPublication::record(Database& executor, const std::optional<QString>& contentHash,
                                   const QString& relativePath, const std::optional<QString>& sealedHash)
{
    const QString key = pathKey(relativePath);
    // One hash alone cannot identify a publication, so the row is cleared instead of leaving an
    // earlier one that could still match.
    if (!contentHash || !sealedHash) {
        executor.execute(QStringLiteral("DELETE FROM clinical_media_local_publications WHERE path_key = ?"), {key});
        return;
    }
    auto valid = [](const QString& h) { return h.size() == 64 && ByteCodecs::isLowerHex(h); };
    if (!valid(*contentHash) || !valid(*sealedHash))
        throw FormatError(QStringLiteral("local_media_publication_hash_invalid"));
    executor.execute(QStringLiteral("INSERT OR REPLACE INTO clinical_media_local_publications "
                                    "(path_key, content_hash, sealed_hash) VALUES (?, ?, ?)"),
                     {key, *contentHash, *sealedHash});
}

bool LocalMediaPublication::matches(Database& executor, const QString& relativePath, const QString& contentHash,
                                    const QString& sealedHash)
{
    // A failed query, such as one on a table not yet installed, counts as no match.
    try {
        return !executor
                    .query(QStringLiteral("SELECT 1 FROM clinical_media_local_publications "
                                          "WHERE path_key = ? AND content_hash = ? AND sealed_hash = ?"),
                           {pathKey(relativePath), contentHash, sealedHash})
                    .isEmpty();
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<QString> LocalMediaPublication::captureSealedHash(const QString& file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        throw StateError(QStringLiteral("local_media_publication_file_unreadable"));
    const qint64 length = f.size();
    if (length < ClinicalMediaStore::kOverheadBytes || length > kMaximumSealedBytes)
        return std::nullopt;
    char head[ClinicalMediaStore::kMagicBytes];
    if (f.read(head, sizeof head) != qint64(sizeof head)
        || !ClinicalMediaStore::looksEncrypted(QByteArrayView(head, sizeof head)))
        return std::nullopt;
    // The magic was consumed by the check above but belongs to the digest, so reading starts again
    // at byte 0.
    f.seek(0);
    Sha256Stream hash;  // OpenSSL's digest: several times faster than Qt's own
    SecureBuffer chunk(static_cast<std::size_t>(ClinicalMediaStore::kChunkBytes));
    qint64 count = 0;
    // Up to one byte beyond the measured length is requested, so growth shows. With length 100, an
    // unchanged file gives 100 bytes and then an empty read; a grown one brings count to 101 and
    // ends the loop; a shrunk one stops below 100. Both mismatches throw.
    while (count <= length) {
        const qint64 n = f.read(chunk.chars(), qMin<qint64>(ClinicalMediaStore::kChunkBytes, length + 1 - count));
        if (n < 0)
            throw StateError(QStringLiteral("local_media_publication_file_unreadable"));
        if (n == 0)
            break;
        hash.update(QByteArrayView(chunk.constChars(), n));
        count += n;
    }
    if (count != length)
        throw StateError(QStringLiteral("local_media_publication_file_changed"));
    return ByteCodecs::hexEncode(hash.finish());
}

// The header writes the limit out as a number; this ties it to the store's limits, so changing one
// without the other stops the build.
static_assert(LocalMediaPublication::kMaximumSealedBytes
              == ClinicalMediaStore::kMaximumPlaintextBytes + ClinicalMediaStore::kOverheadBytes);
