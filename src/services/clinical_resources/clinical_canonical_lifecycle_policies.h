#pragma once

#include "services/clinical_resources/clinical_resource_lifecycle_vocabulary.h"

// The lifecycle decisions of the canonical types that are not bound to a patient.
struct ClinicalCanonicalRetentionDecision {
    ClinicalRetentionStrategy strategy;
    ClinicalCanonicalRetentionDisposition disposition;
    bool operator==(const ClinicalCanonicalRetentionDecision&) const = default;
};

struct ClinicalCanonicalErasureDecision {
    ClinicalErasureStrategy strategy;
    ClinicalCanonicalErasureDisposition disposition;
    bool operator==(const ClinicalCanonicalErasureDecision&) const = default;
};

class ClinicalCanonicalLifecyclePolicies {
public:
    // StateError "patient_policy_requires_database_status" for the patient policy.
    static ClinicalCanonicalRetentionDecision retentionFor(ClinicalRetentionStrategy strategy);
    // StateError "patient_erasure_requires_patient_service" for the four patient strategies.
    static ClinicalCanonicalErasureDecision erasureFor(ClinicalErasureStrategy strategy);
};
