#pragma once

#include "runtime/format_error.h"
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
    static constexpr qsizetype kMaxReferenceLength = 512;
    static constexpr qsizetype kMaxSourceViewLength = 64;
    static constexpr qsizetype kMaxNoteLength = 512;
    static constexpr qsizetype kMaxDisplayNameLength = 128;

    // A payload member that is missing or of the wrong JSON type. It carries no code (its
    // message is empty); being a FormatError, it is caught wherever the payload's coded
    // refusals are.
    class TypeError : public FormatError {
    public:
        TypeError() : FormatError(QString()) {}
        const char* typeName() const noexcept override { return "DentalImageMetadata::TypeError"; }
    };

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
    QString note;
    QString displayName;

    // Reads the twelve metadata members of an image payload (other members are ignored).
    // Refusals, the first that applies: "dental_core_image_teeth_invalid" (teeth not a list),
    // TypeError (a tooth that is not an integer), "dental_core_image_captured_at_invalid" (not a
    // time), TypeError (a required member missing or any member of the wrong type), then in
    // field order "dental_core_image_tooth_invalid", "_mediaRelativeReference_invalid",
    // "_mime_invalid", "_dimension_invalid" (byte size, sides, pixels), "_hash_invalid",
    // "_source_view_invalid", "_acquisition_source_invalid", "_note_invalid", "_name_invalid",
    // each a FormatError with the "dental_core_image_" code. The capture time is held in UTC.
    // The reference, the source view and the display name must equal their trimmed form.
    static DentalImageMetadata fromPayload(const JsonObject& payload);
    static bool isFdiTooth(std::int64_t number);
};
