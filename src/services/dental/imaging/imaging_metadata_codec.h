#pragma once

#include "runtime/json_value.h"

#include <QList>
#include <QString>
#include <optional>
#include <utility>

// The flat payload vocabulary that imaging studies, instances, annotations and calibrations share.
enum class ImagingMetadataField {
    studyId,
    seriesId,
    instanceId,
    sourceStudyUid,
    sourceSeriesUid,
    sourceInstanceUid,
    studyDate,
    seriesDate,
    modality,
    view,
    region,
    mediaId,
    sha256,
    byteLength,
    width,
    height,
    frameCount,
    transferSyntaxUid,
    importRunId,
    importedAt,
    sourceRelativePath,
    mediaRelativeReference,
    mediaReferenceRootId,
    teeth,
    annotationId,
    calibrationId,
    annotationKind,
    points,
    labelText,
    measurementUm,
    pixelSpacingUmX,
    pixelSpacingUmY,
    calibrationMethod,
};

// What ImagingMetadataCodec::decode answers: accepted with the validated values in the
// payload's key order, or rejected (no reason is kept).
class ImagingMetadataResult {
public:
    static ImagingMetadataResult accepted(QList<std::pair<ImagingMetadataField, JsonValue>> values);
    static ImagingMetadataResult rejected() { return ImagingMetadataResult(); }

    bool isAccepted() const { return _accepted; }
    const QList<std::pair<ImagingMetadataField, JsonValue>>& values() const { return _values; }
    bool contains(ImagingMetadataField field) const;
    // The validated value, or null when the payload does not carry the field.
    JsonValue value(ImagingMetadataField field) const;

private:
    bool _accepted = false;
    QList<std::pair<ImagingMetadataField, JsonValue>> _values;
};

// The single gate for an imaging payload: every key a known field, every value within its
// field's rule and the whole within fixed limits (32 fields, 100,000 counted elements, 2 MiB of
// estimated JSON, 32 levels, texts of 4,096 UTF-8 bytes, lists of 256 elements).
class ImagingMetadataCodec {
public:
    static constexpr qsizetype MaxFields = 32;
    static constexpr qsizetype MaxElements = 100'000;
    static constexpr qsizetype MaxEstimatedBytes = 2'097'152;
    static constexpr int MaxNesting = 32;
    static constexpr qsizetype MaxTextBytes = 4'096;
    static constexpr qsizetype MaxListElements = 256;

    ImagingMetadataCodec() = delete;

    static ImagingMetadataResult decode(const JsonValue& value);

    static QString wireName(ImagingMetadataField field);
    static std::optional<ImagingMetadataField> fieldOf(QStringView wire);
    static const QList<ImagingMetadataField>& fields();
    // The UTF-8 size of a text that passes the bounded text rule; FormatError
    // "metadata_string_invalid", "metadata_string_over_limit" otherwise.
    static qsizetype boundedTextBytes(QStringView text);
};
