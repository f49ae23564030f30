#pragma once

#include "runtime/instant.h"
#include "services/dental/dental_module_registry.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

enum class DentalModuleManifestAuthorityMode { registry, offline };

// What a signed dental module manifest states: which modules the clinic runs, for one tenant
// namespace, as one revision of the tenant's hash chain of manifests, and the signer's key.
struct DentalModuleManifestClaimsV2 {
    QString tenantNamespace;
    std::int64_t revision = 1;
    QString previousManifestHash;  // "GENESIS" or 64 lower-case hex
    QString manifestId;
    bool dentalModeEnabled = false;
    DentalModuleRegistry::StateMap moduleStates;
    Instant issuedAt;
    QString signerDeviceId;
    QString signingKeyId;
    std::int64_t keyGeneration = 1;
    std::int64_t keyEpoch = 1;
    std::int64_t authorizationRevision = 0;
    DentalModuleManifestAuthorityMode authorityMode = DentalModuleManifestAuthorityMode::registry;
    QString authorityCertificateId;
};

struct DentalModuleManifestReceiptV2 {
    DentalModuleManifestClaimsV2 claims;
    QByteArray signature;  // raw P-256 r||s, 64 bytes, low S
};

// The one codec of the manifest text (the synced setting "dental_module_manifest_v2"): a JSON
// object of sixteen members in canonical form, at most 16 KiB. decode refuses every text that
// is not exactly the canonical encoding of a valid receipt, so encode(decode(t)) == t. It does
// not verify the signature (that needs the signer's trusted key); it checks its form.
// Failures are FormatError with the codec's sentences ("Dental manifest is not canonical.", ...).
class DentalModuleManifestCodecV2 {
public:
    static constexpr qsizetype kMaximumBytes = 16384;

    static constexpr const char* kSignatureLabel = "Halvyra/v2/dental-module-manifest/signature";

    static DentalModuleManifestReceiptV2 decode(const QString& text);
    // The receipt, or nothing when decode refuses the text (a format or argument error).
    static std::optional<DentalModuleManifestReceiptV2> tryDecode(const QString& text);
    static QString encode(const DentalModuleManifestReceiptV2& receipt);
    // Lower-case hex SHA-256 of the UTF-8 bytes of encode(receipt).
    static QString manifestHash(const DentalModuleManifestReceiptV2& receipt);
    // The fifteen claim members without the signature, canonical, after checking the claims.
    static QString canonicalClaims(const DentalModuleManifestClaimsV2& claims);
    // What the signer signs: the label's bytes, then the length-prefixed canonical claims.
    static QByteArray signatureInput(const DentalModuleManifestReceiptV2& receipt);

    static QString wireName(DentalModuleManifestAuthorityMode mode);
    static std::optional<DentalModuleManifestAuthorityMode> fromWireName(const QString& name);
};
