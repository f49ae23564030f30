#pragma once

// The verifier's answer for one manifest text under one trusted key.
enum class DentalModuleManifestVerification {
    valid,
    malformed,
    tenantMismatch,
    signerMismatch,
    keyMismatch,
    future,
    stale,
    signatureInvalid,
};
