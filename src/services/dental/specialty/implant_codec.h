/*
 * Holds the typed form of an implant event and the codec that produces it from JSON. One struct
 * serves all event types, so most fields are optional and the codec, not the struct, enforces
 * which go together. Code that fills the struct by hand gets none of those checks.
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

// The order must match the tokens below, because the codec casts the matched kind to this enum.
enum class ImplantEventType { placement, componentPlaced, componentRemoved, complication, periImplantFinding, maintenance, removal };
HALVYRA_SPECIALTY_TOKENS(ImplantEventType, "placement", "component_placed", "component_removed", "complication",
                         "peri_implant_finding", "maintenance", "removal");

struct ImplantEventPayload {
    QString implantId;
    ImplantEventType type = ImplantEventType::placement;
    Instant occurredAt;
    // The implant's identity, given with its placement only.
    std::optional<int> tooth;
    std::optional<QString> system;
    std::optional<QString> reference;
    // When decoded, 1.8 to 8.0 inclusive.
    std::optional<double> diameterMm;
    // When decoded, 4.0 to 20.0 inclusive.
    std::optional<double> lengthMm;
    std::optional<QString> lot;
    std::optional<QString> udi;
    std::optional<QString> expiryDate;  // YYYY-MM-DD
    std::optional<int> torqueNcm;
    std::optional<int> isq;
    std::optional<QString> provider;
    // Required by the codec for componentPlaced and componentRemoved, optional otherwise.
    std::optional<QString> component;
    std::optional<QString> componentLot;
    std::optional<QString> note;
    // From 1 to 24 when decoded, with any event type.
    std::optional<int> maintenanceIntervalMonths;
    std::optional<QString> auditedReason;
    QList<SpecialtyResourceLink> links;
};

using ImplantPayloadResult = SpecialtyPayloadResult<ImplantEventPayload>;

// The strict reader of "dental.implant_event.v1" payloads. Codes begin "implant_"; never throws
// for JSON input.
class ImplantCodec {
public:
    ImplantCodec() = delete;

    static ImplantPayloadResult decode(const JsonValue& payload);
};
