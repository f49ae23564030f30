#pragma once

#include "services/clinical_resources/clinical_resource_decode_result.h"

#include <QString>
#include <functional>
#include <optional>

// The admission the eight specialty event families share (orthodontic, surgical, pathology,
// paediatric, prosthodontic, endodontic, implant, lab case): patient-scoped records of one
// event schema. Only typed (Supported) records are claimed, by schema name or, for the
// families that own a whole module, by module id; raw and malformed results pass.
class SpecialtyAdmission {
public:
    struct Member {
        QString prefix;      // "orthodontic": codes are "<prefix>_<rule>"
        QString moduleId;
        QString schemaName;
        bool claimsByModule = false;
        // The payload codec of a live record, with what the family adds after it: a code or nothing.
        std::function<std::optional<QString>(const ClinicalResourceEnvelope&)> payload;
    };

    SpecialtyAdmission() = delete;

    static std::optional<QString> validateDecoded(const Member& member, const ClinicalResourceDecodeResult& result);
    // In order: "_schema_unavailable" (another schema), "_patient_scope_invalid" (not a patient
    // scope whose id is the record's canonical chart number); a live record: the payload's
    // code; a tombstone: "_tombstone_invalid" unless its payload is empty.
    static std::optional<QString> validateEnvelope(const Member& member, const ClinicalResourceEnvelope& envelope);
    // Patient scope, scope id equal to the patient id, the patient id its own canonical chart number.
    static bool hasCanonicalPatientScope(const ClinicalResourceEnvelope& envelope);
};
