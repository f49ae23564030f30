#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"

#include <QString>
#include <optional>

// A laboratory test a doctor has sent the patient for, kept as a "lab_order" text document of
// the patient. It is outstanding until a result closes it (result id set) or staff mark it as
// no longer expected (cancelled on set).
struct LabOrder {
    QString id;          // a version-4 UUID, also the document id
    QString patientId;   // the chart number the screen was opened with
    QString analyte;     // trimmed, never empty
    Instant orderedOn;   // UTC
    QString encounterId;
    QString resultId;    // empty while outstanding
    std::optional<Instant> cancelledOn;

    bool isOutstanding() const { return resultId.isEmpty() && !cancelledOn; }
    // Whole days from ordered on to now, truncated toward zero.
    qint64 daysOutstanding(Instant now) const;

    // {"id","patient_id","analyte","ordered_on","encounter_id","result_id","cancelled_on"} in
    // this order; the moments as UTC ISO text with milliseconds, cancelled on null while the
    // order stands.
    JsonObject toJson() const;
    QString encode() const;
    // None for anything but an object with a usable analyte and ordered on; other members read
    // in their text form, absent ones as empty.
    static std::optional<LabOrder> tryFromJson(const JsonValue& json);
    static std::optional<LabOrder> tryDecode(const QString& text);
};
