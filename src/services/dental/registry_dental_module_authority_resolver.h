#pragma once

#include "services/dental/dental_module_authority_result.h"

#include <QByteArrayView>
#include <QString>
#include <memory>
#include <optional>

class Clock;
class Database;
class DentalModuleManifestVerifier;
class SyncAdmissionRoster;

// Resolves one registry-mode manifest against the admission roster's adopted registry authority,
// for one tenant namespace, registry tenant and authority certificate ("registry." + the registry
// tenant id): the roster's authority must be current and of that provenance; the signer must be
// an administrator of the roster with exactly the manifest's key (a P-256 key whose SHA-256 is its
// id), key generation, key epoch and authorization revision. The trusted key is built from the
// signer's roster entry, then the verifier checks the signature and the time bounds. Every refusal
// is a verdict. Any thread.
class RegistryDentalModuleAuthorityResolver {
public:
    // A clock reading this far behind the registry's issue time of the adopted authority means the
    // device's clock went back (the registry's own skew allowance).
    static constexpr std::int64_t ClockSkewSeconds = 120;

    RegistryDentalModuleAuthorityResolver(QString tenantNamespace, const DentalModuleManifestVerifier& verifier,
                                          const Clock& clock, std::shared_ptr<const SyncAdmissionRoster> roster,
                                          QString registryTenantId, QString authorityCertificateId);

    // The resolver a manifest names: its certificate id must be "registry." followed by a
    // canonical lower-case UUID (the registry tenant id); nothing otherwise.
    static std::optional<RegistryDentalModuleAuthorityResolver> resolverFor(
        const DentalModuleManifestReceiptV2& receipt, const DentalModuleManifestVerifier& verifier, const Clock& clock,
        std::shared_ptr<const SyncAdmissionRoster> roster);

    // The roster is read as it stands; `transaction` is the caller's open transaction, which the
    // read joins (the adopted authority lives in memory, so nothing is read through it yet).
    DentalModuleAuthorityResult verifyCanonical(const QString& text, Database* transaction = nullptr) const;

    // The authorized result when the verifier finds the text valid under the key at the clock's
    // time; denied manifestSignatureInvalid otherwise.
    DentalModuleAuthorityResult withVerifiedManifest(const QString& text, const DentalModuleManifestTrustedKey& key,
                                                     const DentalModuleReaderAuthorityEvidence& evidence,
                                                     const DentalModuleManifestReceiptV2& receipt) const;

    // The bytes are an exact DER P-256 SubjectPublicKeyInfo and `keyId` is their lower-case hex SHA-256.
    static bool isP256KeyIdPair(QByteArrayView spki, const QString& keyId);

    const QString& tenantNamespace() const { return _tenantNamespace; }
    const QString& registryTenantId() const { return _registryTenantId; }
    const QString& authorityCertificateId() const { return _authorityCertificateId; }

private:
    QString _tenantNamespace;
    const DentalModuleManifestVerifier* _verifier;
    const Clock* _clock;
    std::shared_ptr<const SyncAdmissionRoster> _roster;
    QString _registryTenantId;
    QString _authorityCertificateId;
};
