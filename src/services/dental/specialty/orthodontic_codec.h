/*
 * Declares the value types of one orthodontic event and the reader that turns a JSON value into
 * either such a payload or a refusal code. Closed choices are enums, and the token lists below
 * them give the JSON spelling of each choice. The codec cannot be constructed, so no object holds
 * state between calls.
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

enum class OrthodonticEventType {
    assessment, plan, bonded, adjustment, auxiliary, alignersIssued, alignersReturned, breakage, compliance, debond,
    retentionFitted, retentionReview, discontinued
};
// expander is also an AuxiliaryKind; scoped enums keep the two apart, so one cannot be assigned
// where the other is meant.
enum class ApplianceSystem { fixedLabialMetal, fixedLabialCeramic, fixedLingual, clearAligner, functional, removable, expander };
enum class AuxiliaryKind { interproximalReduction, attachments, elastics, temporaryAnchorage, expander, separators };
// none is a choice in its own right and differs from an empty retention field, which means the key
// was not given.
enum class RetentionAppliance { fixedBonded, vacuumFormed, hawley, none };

// Position ties a token to its enumerator: "aligners_issued" is sixth here and alignersIssued is
// sixth in the enum, value 5. Change both lists together.
HALVYRA_SPECIALTY_TOKENS(OrthodonticEventType, "assessment", "plan", "bonded", "adjustment", "auxiliary",
                         "aligners_issued", "aligners_returned", "breakage", "compliance", "debond", "retention_fitted",
                         "retention_review", "discontinued");
HALVYRA_SPECIALTY_TOKENS(ApplianceSystem, "fixed_labial_metal", "fixed_labial_ceramic", "fixed_lingual", "clear_aligner",
                         "functional", "removable", "expander");
HALVYRA_SPECIALTY_TOKENS(AuxiliaryKind, "interproximal_reduction", "attachments", "elastics", "temporary_anchorage",
                         "expander", "separators");
HALVYRA_SPECIALTY_TOKENS(RetentionAppliance, "fixed_bonded", "vacuum_formed", "hawley", "none");

// One orthodontic event as it was read (keys not given hold nothing).
struct OrthodonticEventPayload {
    QString caseId;
    // The default is only a starting value, so a payload built by hand reads as an assessment
    // until its type is set.
    OrthodonticEventType type = OrthodonticEventType::assessment;
    Instant occurredAt;
    std::optional<QList<int>> teeth;
    std::optional<QString> diagnosis;
    std::optional<QString> goals;
    // Holds three states; testing the optional itself asks whether a value was given, not whether
    // it is true.
    std::optional<bool> mixedDentition;
    std::optional<ApplianceSystem> appliance;
    std::optional<int> reviewIntervalWeeks;
    std::optional<QString> vendorReference;
    std::optional<AuxiliaryKind> auxiliary;
    std::optional<int> alignerFrom;
    std::optional<int> alignerTo;
    std::optional<RetentionAppliance> retention;
    std::optional<QString> note;
    std::optional<QString> auditedReason;
    QList<SpecialtyResourceLink> links;
};

using OrthodonticPayloadResult = SpecialtyPayloadResult<OrthodonticEventPayload>;

// The strict reader of "dental.orthodontic_event.v1" payloads. Codes begin "orthodontic_";
// the link codes are passed on as they are. Never throws for JSON input.
class OrthodonticCodec {
public:
    OrthodonticCodec() = delete;

    static OrthodonticPayloadResult decode(const JsonValue& payload);
};
