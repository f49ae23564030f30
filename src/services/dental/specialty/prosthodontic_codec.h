/*
 * Declares the prosthodontic event, its stages and prosthesis kinds with their JSON tokens, and
 * the decoder that yields a payload or a refusal code.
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

// planned must keep its meaning if stages are added, as the decoder ties the kind to it.
enum class ProsthodonticStage {
    planned, preparation, impression, jawRelation, tryIn, delivered, adjustment, maintenance, remake, abandoned
};
enum class ProsthesisKind { crown, bridge, completeDenture, partialDenture, implantCrown, veneer, inlayOnlay, occlusalSplint };

// Order matters, since the stage is cast from its token's position: "try_in" is fifth, value 4,
// tryIn.
HALVYRA_SPECIALTY_TOKENS(ProsthodonticStage, "planned", "preparation", "impression", "jaw_relation", "try_in",
                         "delivered", "adjustment", "maintenance", "remake", "abandoned");
HALVYRA_SPECIALTY_TOKENS(ProsthesisKind, "crown", "bridge", "complete_denture", "partial_denture", "implant_crown",
                         "veneer", "inlay_onlay", "occlusal_splint");

struct ProsthodonticEventPayload {
    QString caseId;
    ProsthodonticStage stage = ProsthodonticStage::planned;
    Instant occurredAt;
    // Set in each accepted planned event and empty in those of other stages; to learn the kind at
    // a later stage, look up the planned event with the same caseId.
    std::optional<ProsthesisKind> kind;
    std::optional<QList<int>> teeth;
    std::optional<QString> material;
    std::optional<QString> shade;
    std::optional<QString> mould;
    std::optional<QString> impressionMaterial;
    std::optional<QString> jawRelationMethod;
    // Empty means no answer was given, which is not the same as false.
    std::optional<bool> approved;
    std::optional<QString> note;
    std::optional<QString> auditedReason;
    QList<SpecialtyResourceLink> links;
};

using ProsthodonticPayloadResult = SpecialtyPayloadResult<ProsthodonticEventPayload>;

// The strict reader of "dental.prosthodontic_event.v1" payloads: the prosthesis kind belongs to
// the planned stage only. Codes begin "prosthodontic_"; never throws for JSON input.
class ProsthodonticCodec {
public:
    ProsthodonticCodec() = delete;

    static ProsthodonticPayloadResult decode(const JsonValue& payload);
};
