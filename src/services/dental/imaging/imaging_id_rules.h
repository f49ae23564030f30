#pragma once

#include <QString>
#include <QStringView>

// The identifier rules of the advanced imaging records. Each returns its input unchanged or
// raises a FormatError naming the field: "imaging_<field>_invalid".
class ImagingIdRules {
public:
    static constexpr int MaxDicomUidUnits = 64;
    static constexpr int MaxOpaqueIdCodePoints = 128;

    ImagingIdRules() = delete;

    // A lower-case UUID of the standard variant (the version digit is free).
    static QString localId(const QString& text, const QString& fieldName);
    // 1 to 64 UTF-16 code units of dot-separated digit groups.
    static QString dicomUid(const QString& text, const QString& fieldName);
    // A bounded opaque id that is its own canonical patient number ("imaging_patient_id_invalid").
    static QString patientId(const QString& text);

    // The code point rules of imaging texts: no control or invisible formatting code point,
    // and no space-like code point first or last.
    static bool hasForbiddenCodePoint(QStringView text);
    static bool hasSpaceLikeEdge(QStringView text);
};
