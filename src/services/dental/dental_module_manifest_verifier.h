#pragma once

#include "runtime/instant.h"
#include "services/dental/dental_module_manifest_trusted_key.h"
#include "services/dental/dental_module_manifest_verification.h"

#include <QString>

class DeviceSignatureVerifier;

// Checks one manifest text against one trusted key: its tenant, its signer and key (id,
// generation, epoch, authorization revision), its time bounds (not issued after now, at most
// 48 hours old) and its P-256 low-S signature over the manifest's signature input. A bad
// manifest is an answer, never an error; an expected tenant namespace that is not a bounded
// identifier is the caller's fault (ArgumentError "expectedPrimaryTenantNamespace").
class DentalModuleManifestVerifier {
public:
    static constexpr std::int64_t MaxAgeSeconds = 172'800;

    explicit DentalModuleManifestVerifier(const DeviceSignatureVerifier& signatures);

    DentalModuleManifestVerification verifyCanonical(const QString& text, const QString& expectedTenantNamespace,
                                                     Instant now, const DentalModuleManifestTrustedKey& key) const;

private:
    const DeviceSignatureVerifier& _signatures;
};
