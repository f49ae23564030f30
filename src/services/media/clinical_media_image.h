#pragma once

#include <QFuture>
#include <QImage>
#include <QString>

// An image read from a clinical media file, sealed at rest (opened with its stored relative
// path, which also authenticates it) or plain. Equal images (same file, same stored path)
// share one load; a file that is not on this device is not cached, so that the next request
// tries again once it has been recovered.
class ClinicalMediaImage {
public:
    ClinicalMediaImage(QString path, QString storagePath) : _path(std::move(path)), _storagePath(std::move(storagePath)) {}

    const QString& path() const { return _path; }
    const QString& storagePath() const { return _storagePath; }
    double scale() const { return 1.0; }
    // "ClinicalMediaImage(" + the last "/"-separated segment of the stored path + ")".
    QString toString() const;
    bool operator==(const ClinicalMediaImage& other) const = default;

    // The image decoded to fit `decodeSize` × `decodeSize` pixels, read on the thread pool.
    // Fails with StateError "Clinical media is not on this device yet." when the file is
    // absent or empty; the media store's own failures pass unchanged.
    QFuture<QImage> load(int decodeSize) const;
    // The load itself, on the calling thread.
    static QImage loadNow(const QString& path, const QString& storagePath, int decodeSize);
    // Loads that are cached (in flight or done).
    static int cachedLoads();
    static void clearCache();

private:
    QString _path;
    QString _storagePath;
};

size_t qHash(const ClinicalMediaImage& image, size_t seed = 0);
