/*
 * Declares the pathology case event, its states with their JSON tokens, and the decoder that
 * accepts or refuses a payload.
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

enum class PathologyState {
    collected, dispatched, accessionConfirmed, lostInTransit, resultReceived, resultReviewed, patientNotified,
    referralMade, cancelled
};
// Same order as the enumerators, because decode casts the position to the enum: "lost_in_transit"
// is fourth, value 3, lostInTransit.
HALVYRA_SPECIALTY_TOKENS(PathologyState, "collected", "dispatched", "accession_confirmed", "lost_in_transit",
                         "result_received", "result_reviewed", "patient_notified", "referral_made", "cancelled");

// Each payload describes one event of a case, not the whole case, so fields recorded in earlier
// states are empty in later ones; caseId ties the events together.
struct PathologyCaseEventPayload {
    QString caseId;
    PathologyState state = PathologyState::collected;
    Instant occurredAt;
    std::optional<QList<int>> teeth;
    std::optional<QString> site;
    std::optional<QString> laboratory;
    std::optional<QString> accessionReference;
    std::optional<int> turnaroundDays;
    std::optional<QString> resultSummary;
    // Set, whether true or false, only for resultReceived.
    std::optional<bool> urgentFinding;
    std::optional<QString> note;
    std::optional<QString> auditedReason;
    QList<SpecialtyResourceLink> links;
};

using PathologyPayloadResult = SpecialtyPayloadResult<PathologyCaseEventPayload>;

// The strict reader of "dental.pathology_case_event.v1" payloads: each value only in the state
// that records it. Codes begin "pathology_"; never throws for JSON input.
class PathologyCodec {
public:
    // Counted in code points, so a character outside the basic plane counts once although QString
    // stores it as two units.
    static constexpr qsizetype MaxResultSummaryCodePoints = 1024;

    PathologyCodec() = delete;

    static PathologyPayloadResult decode(const JsonValue& payload);
};
