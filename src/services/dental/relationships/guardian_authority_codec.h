#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"
#include "services/dental/relationships/patient_experience_decoded.h"
#include "services/dental/relationships/patient_relationship_id.h"

#include <QString>
#include <optional>

enum class GuardianAuthorityStatus { active, ended, revoked };

// The authority of a guardian to act for a patient, with the proof seen and the period it
// covers. The status is read and tested, not kept.
struct GuardianAuthority {
    QString authorityId;
    QString patientId;
    QString guardianPatientId;
    PatientRelationshipId relationshipId;
    QString proofReference;
    Instant recordedAt;
    QString actorId;
    std::optional<Instant> startsAt;
    std::optional<Instant> endsAt;
};

using GuardianAuthorityDecoded = PatientExperienceDecoded<GuardianAuthority>;

// The payload of a guardian authority event. Never raises for a bad payload: refusals are
// Malformed with "guardian_payload_invalid", "guardian_payload_bounds_invalid",
// "guardian_status_invalid", "guardian_authority_id_invalid", "guardian_patient_id_invalid",
// "guardian_relationship_id_invalid", "guardian_proof_reference_invalid",
// "guardian_recorded_at_invalid", "guardian_actor_id_invalid", "guardian_start_at_invalid",
// "guardian_end_at_invalid", "guardian_authority_self_link", "guardian_relationship_id_mismatch",
// "guardian_date_range_invalid" or "guardian_value_invalid".
class GuardianAuthorityCodec {
public:
    GuardianAuthorityCodec() = delete;
    static GuardianAuthorityDecoded decode(const JsonValue& payload);
};
