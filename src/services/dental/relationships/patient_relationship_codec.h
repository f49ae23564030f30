#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"
#include "services/dental/relationships/patient_experience_decoded.h"
#include "services/dental/relationships/patient_relationship_id.h"

#include <QString>

enum class PatientRelationshipEventKind { recorded, corrected, enteredInError };

// A relationship read from the source patient to the target: a guardian relationship from P to
// G says that G is P's guardian.
struct PatientRelationship {
    PatientRelationshipId relationshipId;
    QString sourcePatientId;
    QString targetPatientId;
    PatientRelationshipType type;
    Instant occurredAt;
};

struct PatientRelationshipEvent {
    QString eventId;
    PatientRelationship relationship;
};

using PatientRelationshipDecoded = PatientExperienceDecoded<PatientRelationshipEvent>;

// The payload of a relationship event ("event_id", "relationship_id", "source_patient_id",
// "target_patient_id", "relationship_type", "occurred_at"). Never raises for a bad payload:
// refusals are Malformed with "relationship_payload_invalid", "relationship_payload_bounds_invalid",
// "relationship_event_id_invalid", "relationship_source_id_invalid",
// "relationship_target_id_invalid", "relationship_type_invalid", "relationship_id_invalid",
// "relationship_occurred_at_invalid", "relationship_self_link",
// "relationship_directional_id_mismatch" or "relationship_value_invalid".
class PatientRelationshipCodec {
public:
    PatientRelationshipCodec() = delete;

    static PatientRelationshipDecoded decode(const QString& eventKind, const JsonValue& payload);
    static bool tryParseEventKind(const QString& wire, PatientRelationshipEventKind& out);
};
