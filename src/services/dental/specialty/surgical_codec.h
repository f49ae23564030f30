/*
 * Defines the decoded form of a surgical event, the token spellings of its enums and the decoder
 * that fills it. Several optional fields depend on the event type; the decoder enforces this, and
 * the struct itself does not.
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

enum class SurgicalEventType {
    assessment, clearance, consentChecked, anaesthesia, procedure, haemostasis, closure, complication,
    postOperativeContact, review
};
enum class AnaesthesiaKind { localInfiltration, localBlock, sedationOral, sedationIntravenous, general };
enum class ClosureKind { none, suturesResorbable, suturesNonResorbable, haemostaticAgent, packing };

// Tokens pair with enumerators by position, for example the third, "consent_checked", with
// consentChecked. A new value must go into both lists at the same place.
HALVYRA_SPECIALTY_TOKENS(SurgicalEventType, "assessment", "clearance", "consent_checked", "anaesthesia", "procedure",
                         "haemostasis", "closure", "complication", "post_operative_contact", "review");
HALVYRA_SPECIALTY_TOKENS(AnaesthesiaKind, "local_infiltration", "local_block", "sedation_oral", "sedation_intravenous",
                         "general");
HALVYRA_SPECIALTY_TOKENS(ClosureKind, "none", "sutures_resorbable", "sutures_non_resorbable", "haemostatic_agent",
                         "packing");

struct SurgicalEventPayload {
    QString caseId;
    SurgicalEventType type = SurgicalEventType::assessment;
    Instant occurredAt;
    std::optional<QList<int>> teeth;
    // Set exactly when the type is anaesthesia; closure below follows the same rule for its own
    // type.
    std::optional<AnaesthesiaKind> anaesthesia;
    std::optional<ClosureKind> closure;
    // Allowed on closure events alone, and optional even there.
    std::optional<int> sutureCount;
    // Accepted on assessment and procedure events.
    std::optional<QString> procedureName;
    // Accepted on procedure events alone.
    std::optional<QString> proceededWithoutReason;
    std::optional<QString> note;
    std::optional<QString> auditedReason;
    QList<SpecialtyResourceLink> links;
};

using SurgicalPayloadResult = SpecialtyPayloadResult<SurgicalEventPayload>;

// The strict reader of "dental.surgical_event.v1" payloads. Codes begin "surgical_"; the link
// codes are passed on. Never throws for JSON input.
class SurgicalCodec {
public:
    SurgicalCodec() = delete;

    static SurgicalPayloadResult decode(const JsonValue& payload);
};
