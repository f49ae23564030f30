#pragma once

#include "runtime/json_value.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <cstdint>
#include <optional>

// The metadata of one dental image record ("dental.image_metadata.v1"): where its sealed file
// is, what it is and what it shows.
struct DentalImageMetadata {
    static constexpr std::int64_t kMaxByteSize = 15'728'640;
    static constexpr int kMaxSide = 16'384;
    static constexpr std::int64_t kMaxPixels = 50'000'000;

    QString mediaRelativeReference;
    QString mimeType;  // "image/jpeg" or "image/png"
    std::int64_t byteSize = 0;
    int width = 0;
    int height = 0;
    QString sha256;
    QString sourceView;
    QString acquisitionSource;  // "", "camera", "gallery" or "file"
    std::optional<QDateTime> capturedAt;  // UTC
    QList<int> teeth;  // distinct FDI numbers, ascending
    QString displayName;

    // FormatError with a "dental_core_image_" code for a payload that is not one.
    static DentalImageMetadata fromPayload(const JsonObject& payload);
    static bool isFdiTooth(std::int64_t number);
};
