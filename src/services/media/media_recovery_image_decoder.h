#pragma once

#include <QByteArrayView>
#include <QImage>
#include <functional>

// The bounded decoder of a recovery candidate's image for the attachment review: one still
// image of at most 1,200 pixels on its longer side, decoded directly at that size. Input of 1 to
// 15,728,640 bytes, a source of at most 16,384 pixels a side and 16,777,216 pixels in all (read
// from the header before anything is decoded), exactly one frame. Every refusal, including a
// codec's own failure and a review that stopped being current, is MediaRecoveryImageRejected.
class MediaRecoveryImageDecoder {
public:
    static constexpr qsizetype kMaxInputBytes = 15'728'640;
    static constexpr int kMaxSide = 16'384;
    static constexpr qint64 kMaxArea = 16'777'216;
    static constexpr int kPreviewSide = 1'200;

    MediaRecoveryImageDecoder() = delete;

    static QImage decodeMediaRecoveryImage(QByteArrayView bytes, const std::function<bool()>& isCurrent);
};
