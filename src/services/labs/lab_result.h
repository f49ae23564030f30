#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"

#include <QString>
#include <optional>

// Where a result stands against its reference range, in this order.
enum class LabFlag { normal, low, high, qualitative };

// What a laboratory report said for one test, kept as a "lab_result" text document of the
// patient. Results are only ever added.
struct LabResult {
    QString id;
    QString patientId;
    QString analyte;  // trimmed, never empty
    QString value;    // as the report prints it, trimmed, never empty
    QString unit;
    std::optional<double> refLow;
    std::optional<double> refHigh;
    Instant reportedOn;  // UTC
    QString encounterId;
    QString sourceDocumentId;
    QString note;

    // The value as a number: commas removed; none for a blank value, one written with "<" or
    // ">", or one that does not read as a decimal number.
    std::optional<double> numeric() const;
    bool isNumeric() const { return numeric().has_value(); }
    // A number equal to a bound is normal; a value that is not a number is qualitative.
    LabFlag flag() const;
    // "4–11 g/dL", "≤ 200", "≥ 5" or "" without bounds.
    QString rangeLabel() const;
    // A bound as the range label writes it: 4.0 gives "4", 0.5 "0.5".
    static QString boundText(double bound);
    // "Within range", "Below range", "Above range", "Reported as text".
    static QString flagLabel(LabFlag flag);

    // {"id","patient_id","analyte","value","unit","ref_low","ref_high","reported_on",
    // "encounter_id","source_document_id","note"} in this order; the bounds as JSON reals or
    // null.
    JsonObject toJson() const;
    QString encode() const;
    static std::optional<LabResult> tryFromJson(const JsonValue& json);
    static std::optional<LabResult> tryDecode(const QString& text);
};
