/*
 * Turns every failure to obtain a local copy, thrown or not, into an empty result. The path is
 * judged before the disk is touched, then the file's size, then the bytes of a very short file,
 * and only then does the store read it; the presence test uses the same read, so it costs as much.
 */
#include "services/media/local_media_reads.h"

#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "services/storage_path_manager.h"

#include <QFile>
#include <QFileInfo>

std::optional<SecureBuffer> LocalMediaReads::read(const QString& absoluteFile, const QString& relativePath)
{
    try {
        if (relativePath.isEmpty() || !StoragePathManager::isPathSafe(relativePath)
            || StoragePathManager::isProtectedApplicationPath(relativePath))
            return std::nullopt;
        const QFileInfo info(absoluteFile);
        if (!info.isFile() || info.size() < 1)
            return std::nullopt;
        if (info.size() <= ClinicalMediaStore::kMagicBytes) {
            QFile f(absoluteFile);
            if (!f.open(QIODevice::ReadOnly))
                return std::nullopt;
            const QByteArray head = f.readAll();
            // Asks whether the magic begins with the file's bytes, not the reverse: such a file is
            // a seal cut short. Other short content goes on to the normal read.
            if (ClinicalMediaStore::kMagic.startsWith(head))
                return std::nullopt;
        }
        auto plain = ClinicalMediaStore::readFile(absoluteFile, relativePath, ClinicalMediaStore::kMaximumPlaintextBytes);
        if (!plain || plain->size() < 1 || plain->size() > ClinicalMediaStore::kMaximumPlaintextBytes)
            return std::nullopt;
        return plain;
    } catch (...) {
        return std::nullopt;
    }
}

bool LocalMediaReads::has(const QString& absoluteFile, const QString& relativePath,
                          const std::optional<QString>& expectedContentHash)
{
    const auto plain = read(absoluteFile, relativePath);
    if (!plain)
        return false;
    return !expectedContentHash || clinicalMediaContentHash(plain->view()) == *expectedContentHash;
}
