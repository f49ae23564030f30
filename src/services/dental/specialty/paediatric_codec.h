/*
 * Declares the paediatric event payload, its closed choices with their JSON tokens, and the
 * decoder that fills it. A result holds either a refusal code or a payload that has passed the
 * rules between fields. Those rules live in the decoder and not in the struct, so a payload
 * assembled by hand is not bound by them.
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

// decode casts a token's position to this type, so a new enumerator needs its token at the same
// place in the list below.
enum class PaediatricVisitType {
    assessment, eruption, exfoliation, cariesRisk, preventiveApplication, pulpTherapy, spaceMaintainer, trauma,
    followUp, counselling
};
enum class PaediatricPreventiveAgent { fluorideVarnish, fluorideGel, silverDiamineFluoride, fissureSealant, glassIonomerSealant };
enum class PaediatricGuardianRelationship { mother, father, grandparent, sibling, legalGuardian, institution, other };

// "caries_risk" is fourth here, which gives 3, the value of cariesRisk. A swap in one list alone
// would still compile and give events the wrong type.
HALVYRA_SPECIALTY_TOKENS(PaediatricVisitType, "assessment", "eruption", "exfoliation", "caries_risk",
                         "preventive_application", "pulp_therapy", "space_maintainer", "trauma", "follow_up",
                         "counselling");
HALVYRA_SPECIALTY_TOKENS(PaediatricPreventiveAgent, "fluoride_varnish", "fluoride_gel", "silver_diamine_fluoride",
                         "fissure_sealant", "glass_ionomer_sealant");
HALVYRA_SPECIALTY_TOKENS(PaediatricGuardianRelationship, "mother", "father", "grandparent", "sibling", "legal_guardian",
                         "institution", "other");

// A behaviour rating on a named scale.
struct PaediatricBehaviour {
    QString scaleId;
    // decode takes versions from the range 1 to 999.
    int scaleVersion = 1;
    QString value;
};

// In an accepted payload guardianPatientId and guardianRelationship are both set or both empty,
// preventiveAgent is set exactly for preventiveApplication, and cariesRiskLevel exactly for
// cariesRisk.
struct PaediatricEventPayload {
    PaediatricVisitType type = PaediatricVisitType::assessment;
    Instant occurredAt;
    std::optional<QString> guardianPatientId;  // a canonical chart number
    // True appears only without a guardian id; an empty value is distinct from false.
    std::optional<bool> guardianCleared;
    std::optional<PaediatricGuardianRelationship> guardianRelationship;
    std::optional<QList<int>> teeth;
    std::optional<PaediatricPreventiveAgent> preventiveAgent;
    std::optional<QString> cariesRiskLevel;  // "low", "moderate" or "high"
    std::optional<PaediatricBehaviour> behaviour;
    std::optional<QString> note;
    std::optional<QString> auditedReason;
    std::optional<QString> screeningEntryId;
    QList<SpecialtyResourceLink> links;
};

using PaediatricPayloadResult = SpecialtyPayloadResult<PaediatricEventPayload>;

// The strict reader of "dental.paediatric_event.v1" payloads (no identifier key). Codes begin
// "paediatric_"; never throws for JSON input.
class PaediatricCodec {
public:
    PaediatricCodec() = delete;

    static PaediatricPayloadResult decode(const JsonValue& payload);
};
