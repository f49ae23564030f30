/*
 * Loads clinical pictures on worker threads and shares the results through a process-wide hash of
 * futures, keyed by both paths and the decode size. A request for a key already present gets the
 * same future, finished or still running, so the file is read and decoded once. Entries stay until
 * their load fails or the cache is cleared.
 */
#include "services/media/clinical_media_image.h"

#include "runtime/state_error.h"
#include "services/media/clinical_media_store.h"

#include <QBuffer>
#include <QHash>
#include <QImageReader>
#include <QMutex>
#include <QtConcurrent>

namespace {
struct CacheKey {
    QString path;
    QString storagePath;
    int size = 0;
    bool operator==(const CacheKey&) const = default;
};
size_t qHash(const CacheKey& k, size_t seed = 0) { return qHashMulti(seed, k.path, k.storagePath, k.size); }

QMutex& cacheLock()
{
    static QMutex lock;
    return lock;
}
// Callers hold cacheLock() for as long as they use the returned reference or an iterator into it.
QHash<CacheKey, QFuture<QImage>>& cache()
{
    static QHash<CacheKey, QFuture<QImage>> c;
    return c;
}
} // namespace

QString ClinicalMediaImage::toString() const
{
    // Shows only the last path segment: "a/b/c.jpg" gives ClinicalMediaImage(c.jpg).
    return QStringLiteral("ClinicalMediaImage(") + _storagePath.section(QLatin1Char('/'), -1) + QLatin1Char(')');
}

size_t qHash(const ClinicalMediaImage& image, size_t seed) { return qHashMulti(seed, image.path(), image.storagePath(), 1.0); }

QImage ClinicalMediaImage::loadNow(const QString& path, const QString& storagePath, int decodeSize)
{
    // Never more than the store's largest file is read (a longer one is refused before any
    // allocation), and a thumbnail is decoded from that bounded stream at its own size where
    // the format allows, so a large picture is never held at full resolution.
    const std::optional<SecureBuffer> bytes =
        ClinicalMediaStore::readFile(path, storagePath, ClinicalMediaStore::kMaximumPlaintextBytes);
    if (!bytes || bytes->isEmpty())
        throw StateError("Clinical media is not on this device yet.");
    // Wraps the bytes without copying, so the secure buffer must outlive the view, the stream and
    // the reader.
    QByteArray view = QByteArray::fromRawData(bytes->constChars(), qsizetype(bytes->size()));
    QBuffer stream(&view);
    stream.open(QIODevice::ReadOnly);
    QImageReader reader(&stream);
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    // Shrinks only, and a decodeSize of 0 keeps the full size. With 400, a 4000 by 3000 picture is
    // decoded at 400 by 300; the box is square, so a rotation by the auto transform still fits.
    if (decodeSize > 0 && full.isValid() && (full.width() > decodeSize || full.height() > decodeSize))
        reader.setScaledSize(full.scaled(decodeSize, decodeSize, Qt::KeepAspectRatio));
    QImage image = reader.read();
    if (image.isNull())
        throw StateError("clinical_media_image_undecodable");
    // Catches pictures whose size the reader could not tell before decoding.
    if (decodeSize > 0 && (image.width() > decodeSize || image.height() > decodeSize))
        image = image.scaled(decodeSize, decodeSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

QFuture<QImage> ClinicalMediaImage::load(int decodeSize) const
{
    const CacheKey key{_path, _storagePath, decodeSize};
    // Held from the lookup to the insert, so two callers cannot both start a load. It also makes a
    // quickly failing worker wait to remove its key until the future is in the hash; otherwise the
    // failed future would stay cached.
    QMutexLocker locker(&cacheLock());
    auto it = cache().constFind(key);
    if (it != cache().constEnd())
        return *it;
    const QString path = _path;
    const QString storagePath = _storagePath;
    QFuture<QImage> future = QtConcurrent::run([path, storagePath, decodeSize, key] {
        try {
            return loadNow(path, storagePath, decodeSize);
        } catch (...) {
            // A failed load leaves the cache, so the next request reads the file again.
            QMutexLocker inner(&cacheLock());
            cache().remove(key);
            throw;
        }
    });
    cache().insert(key, future);
    return future;
}

int ClinicalMediaImage::cachedLoads()
{
    QMutexLocker locker(&cacheLock());
    return int(cache().size());
}

void ClinicalMediaImage::clearCache()
{
    QMutexLocker locker(&cacheLock());
    // Futures already handed out stay valid, and running loads continue.
    cache().clear();
}
