#pragma once

#include "runtime/json_value.h"
#include "services/conditions/condition_status.h"
#include "utils/clinic_date_time.h"

#include <QString>
#include <optional>

// One problem-list entry, as held in the text content of a "condition" document.
struct PatientCondition {
    QString id;
    QString patientId;  // the canonical chart number
    QString label;
    QString tag;        // as spelled in the tag list; empty for none
    QString onset;      // free text; empty for none
    ConditionStatus status = ConditionStatus::active;
    ClinicDateTime recordedAt;  // UTC
    QString recordedBy;

    // The eight keys in their stored order.
    JsonObject toJson() const;
    QByteArray toJsonText() const;
    // None unless the id is not blank, the canonical patient is not empty, the trimmed label is
    // not empty and "recorded_at" parses.
    static std::optional<PatientCondition> tryFromJson(const JsonValue& value);

    bool operator==(const PatientCondition& other) const = default;
};
