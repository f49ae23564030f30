/*
 * Holds the typed form of a lab case event and the codec that reads it from JSON. An event records
 * a single state of the case it names, along with whatever details were given.
 */
#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"
#include "services/dental/specialty/specialty_payload_result.h"
#include "services/dental/specialty/specialty_resource_link.h"
#include "services/dental/specialty/specialty_value.h"

#include <QList>
#include <QString>
#include <optional>

// Keep this order in step with the tokens below, since the codec casts the matched kind to this
// enum: "qc_failed" and qcFailed both stand ninth.
enum class LabCaseState {
    draft, readyToSend, sent, acknowledged, inProduction, shipped, received, qcPassed, qcFailed, trial, inserted,
    completed, cancelled, remake
};
HALVYRA_SPECIALTY_TOKENS(LabCaseState, "draft", "ready_to_send", "sent", "acknowledged", "in_production", "shipped",
                         "received", "qc_passed", "qc_failed", "trial", "inserted", "completed", "cancelled", "remake");

struct LabCaseEventPayload {
    QString caseId;
    // Only a starting value; the codec overwrites it before returning a payload.
    LabCaseState state = LabCaseState::draft;
    Instant occurredAt;
    std::optional<QString> auditedReason;
    std::optional<QString> labName;
    std::optional<QString> caseType;
    // Unset means the event gave no teeth, not that the case has none.
    std::optional<QList<int>> teeth;
    std::optional<QString> shade;
    std::optional<QString> material;
    std::optional<QString> targetDate;  // YYYY-MM-DD
    QList<SpecialtyResourceLink> links;
};

using LabCasePayloadResult = SpecialtyPayloadResult<LabCaseEventPayload>;

// The strict reader of "dental.lab_case_event.v1" payloads (any state may carry any key).
// Codes begin "lab_case_"; never throws for JSON input.
class LabCaseCodec {
public:
    // The limit the codec passes to the teeth reader; the orthodontic codec passes 32.
    static constexpr qsizetype MaxTeeth = 64;

    LabCaseCodec() = delete;

    static LabCasePayloadResult decode(const JsonValue& payload);
};
