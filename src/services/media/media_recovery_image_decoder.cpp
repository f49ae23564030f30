#include "services/media/media_recovery_image_decoder.h"

#include "services/media/media_recovery_image_rejected.h"

#include <QBuffer>
#include <QImageReader>
#include <algorithm>
#include <cmath>

namespace {

void requireCurrent(const std::function<bool()>& isCurrent)
{
    bool current = false;
    try {
        current = isCurrent && isCurrent();
    } catch (...) {
    }
    if (!current)
        throw MediaRecoveryImageRejected();
}

}  // namespace

QImage MediaRecoveryImageDecoder::decodeMediaRecoveryImage(QByteArrayView bytes, const std::function<bool()>& isCurrent)
{
    requireCurrent(isCurrent);
    if (bytes.size() < 1 || bytes.size() > kMaxInputBytes)
        throw MediaRecoveryImageRejected();
    // An immutable view of the caller's bytes: nothing is copied.
    const QByteArray data = QByteArray::fromRawData(bytes.data(), bytes.size());
    QBuffer buffer;
    buffer.setData(data);
    if (!buffer.open(QIODevice::ReadOnly))
        throw MediaRecoveryImageRejected();
    requireCurrent(isCurrent);

    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(false);
    const QSize source = reader.size();  // the header alone
    requireCurrent(isCurrent);
    if (!source.isValid() || source.width() < 1 || source.height() < 1 || source.width() > kMaxSide
        || source.height() > kMaxSide || qint64(source.width()) * source.height() > kMaxArea)
        throw MediaRecoveryImageRejected();

    // The JPEG codec fills a cut-off scan with grey and says so only in a log line: a JPEG must
    // end with its end-of-image marker (a little trailing padding is tolerated).
    if (reader.format() == "jpeg" || reader.format() == "jpg") {
        const qsizetype end = data.lastIndexOf(QByteArrayView("\xff\xd9", 2));
        if (end < 0 || data.size() - (end + 2) > 1024)
            throw MediaRecoveryImageRejected();
    }

    const int longer = std::max(source.width(), source.height());
    const double factor = std::min(1.0, double(kPreviewSide) / double(longer));
    const QSize target(std::max(1, int(std::floor(source.width() * factor))),
                       std::max(1, int(std::floor(source.height() * factor))));
    if (target != source)
        reader.setScaledSize(target);
    const int frames = reader.imageCount();
    requireCurrent(isCurrent);
    if (frames > 1 || (reader.supportsAnimation() && frames != 1))
        throw MediaRecoveryImageRejected();

    QImage image;
    if (!reader.read(&image) || image.isNull())
        throw MediaRecoveryImageRejected();
    // A second frame behind the first (a format that counts no frames up front) is an animation.
    if (reader.canRead() && reader.jumpToNextImage())
        throw MediaRecoveryImageRejected();
    requireCurrent(isCurrent);
    if (image.width() > kPreviewSide || image.height() > kPreviewSide)
        throw MediaRecoveryImageRejected();
    return image;
}
