/*
 * Answers a retention or erasure strategy with a fixed decision that repeats the strategy beside
 * its disposition. Strategies that depend on a patient have no fixed answer and throw StateError
 * instead.
 */
#include "services/clinical_resources/clinical_canonical_lifecycle_policies.h"

#include "runtime/state_error.h"

ClinicalCanonicalRetentionDecision ClinicalCanonicalLifecyclePolicies::retentionFor(ClinicalRetentionStrategy strategy)
{
    using S = ClinicalRetentionStrategy;
    using D = ClinicalCanonicalRetentionDisposition;
    switch (strategy) {
    case S::financialPolicy:
        return {S::financialPolicy, D::preserveForReview};
    case S::clinicPreserveReview:
        return {S::clinicPreserveReview, D::preserveForReview};
    case S::protocolCompaction:
        return {S::protocolCompaction, D::rejectUntilPolicyOwner};
    // Leaves the switch for the throw below, where a value outside the enumeration would also end
    // up.
    case S::patientPolicy:
        break;
    }
    throw StateError(QStringLiteral("patient_policy_requires_database_status"));
}

ClinicalCanonicalErasureDecision ClinicalCanonicalLifecyclePolicies::erasureFor(ClinicalErasureStrategy strategy)
{
    using S = ClinicalErasureStrategy;
    using D = ClinicalCanonicalErasureDisposition;
    if (strategy == S::preserveClinicMetadata)
        return {S::preserveClinicMetadata, D::preserveClinicMetadata};
    if (strategy == S::protocolCompaction)
        return {S::protocolCompaction, D::rejectUntilPolicyOwner};
    // Whatever is not matched above lands here, so a newly added strategy throws until it gets its
    // own branch.
    throw StateError(QStringLiteral("patient_erasure_requires_patient_service"));
}
