/*
 * Decides whether a registry-mode manifest text is authorized, answering with an authorized result
 * or a denial verdict. A caller holding a decoded receipt gets a resolver from resolverFor, which
 * fixes the tenant namespace, tenant id and certificate id. verifyCanonical then decodes the text
 * and tests it against those values, the roster's authority and the signer's roster entry, in that
 * order, and the first failure decides the verdict. The signature comes last, checked with a key
 * built from the roster and not from the manifest. The verifier and the clock are held as plain
 * pointers, so both must outlive the resolver; the roster is shared.
 */
#include "services/dental/registry_dental_module_authority_resolver.h"

#include "runtime/byte_codecs.h"
#include "runtime/clock.h"
#include "runtime/secure_random.h"
#include "services/dental/dental_module_manifest_verifier.h"
#include "services/security/crypto_primitives.h"
#include "services/security/protocol_v2_spki.h"
#include "services/sync/sync_admission_roster.h"

#include <QRegularExpression>

namespace {
using Verdict = DentalModuleAuthorityVerdict;

DentalModuleAuthorityResult denied(Verdict verdict) { return DentalModuleAuthorityResult::denied(verdict); }

bool isCanonicalLowerUuid(const QString& text)
{
    // The third group may start with any hex digit, but the fourth must start with 8, 9, a or b.
    // Upper-case digits fail, because the tenant id is later compared as plain text.
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return pattern.match(text).hasMatch();
}

const QString& registryPrefix()
{
    static const QString prefix = QStringLiteral("registry.");
    return prefix;
}
}  // namespace

RegistryDentalModuleAuthorityResolver::RegistryDentalModuleAuthorityResolver(
    QString tenantNamespace, const DentalModuleManifestVerifier& verifier, const Clock& clock,
    std::shared_ptr<const SyncAdmissionRoster> roster, QString registryTenantId, QString authorityCertificateId)
    : _tenantNamespace(std::move(tenantNamespace)),
      _verifier(&verifier),
      _clock(&clock),
      _roster(std::move(roster)),
      _registryTenantId(std::move(registryTenantId)),
      _authorityCertificateId(std::move(authorityCertificateId))
{
}

std::optional<RegistryDentalModuleAuthorityResolver> RegistryDentalModuleAuthorityResolver::resolverFor(
    const DentalModuleManifestReceiptV2& receipt, const DentalModuleManifestVerifier& verifier, const Clock& clock,
    std::shared_ptr<const SyncAdmissionRoster> roster)
{
    const QString& certificate = receipt.claims.authorityCertificateId;
    if (!certificate.startsWith(registryPrefix()))
        return std::nullopt;
    // The prefix has 9 characters, so mid(9) leaves the tenant id. A bare "registry." leaves an
    // empty text, which the pattern refuses.
    const QString tenant = certificate.mid(registryPrefix().size());
    if (!isCanonicalLowerUuid(tenant))
        return std::nullopt;
    // The namespace comes from the manifest's own claims, so it proves nothing by itself. It gains
    // weight in verifyCanonical, where it must equal the namespace of the roster's authority.
    return RegistryDentalModuleAuthorityResolver(receipt.claims.tenantNamespace, verifier, clock, std::move(roster),
                                                 tenant, certificate);
}

bool RegistryDentalModuleAuthorityResolver::isP256KeyIdPair(QByteArrayView spki, const QString& keyId)
{
    // Parsing serves only as a test: its result is dropped, and an exception from it or from the
    // hashing becomes false. The id is compared as exact text, so upper-case hex does not match.
    try {
        (void)ProtocolV2Spki::parseP256(spki);
        return ByteCodecs::hexEncode(CryptoPrimitives::sha256(spki)) == keyId;
    } catch (...) {
        return false;
    }
}

DentalModuleAuthorityResult RegistryDentalModuleAuthorityResolver::withVerifiedManifest(
    const QString& text, const DentalModuleManifestTrustedKey& key, const DentalModuleReaderAuthorityEvidence& evidence,
    const DentalModuleManifestReceiptV2& receipt) const
{
    // Any answer other than valid gives this one verdict, so a failed time bound also reads as
    // manifestSignatureInvalid. The key and evidence are taken as given; a direct caller must have
    // matched them with the roster first.
    if (_verifier->verifyCanonical(text, _tenantNamespace, _clock->now(), key) != DentalModuleManifestVerification::valid)
        return denied(Verdict::manifestSignatureInvalid);
    return AuthorizedDentalModuleAuthority{receipt, key, evidence};
}

DentalModuleAuthorityResult RegistryDentalModuleAuthorityResolver::verifyCanonical(const QString& text, Database*) const
{
    // The claims are decoded from the same text whose signature is checked at the end, so what is
    // compared with the roster is what was signed.
    const std::optional<DentalModuleManifestReceiptV2> receipt = DentalModuleManifestCodecV2::tryDecode(text);
    if (!receipt)
        return denied(Verdict::malformed);
    const DentalModuleManifestClaimsV2& claims = receipt->claims;
    if (claims.authorityMode != DentalModuleManifestAuthorityMode::registry)
        return denied(Verdict::authorityModeMismatch);
    if (claims.tenantNamespace != _tenantNamespace)
        return denied(Verdict::tenantMismatch);
    if (claims.authorityCertificateId != _authorityCertificateId)
        return denied(Verdict::registryAuthorityCertificateMismatch);

    // The roster is asked once, so the floor, the peers, the epoch and the revision tested below
    // come from one answer. A null roster counts as having no authority.
    const std::optional<SyncAdmissionAuthorityRoster> authority = _roster ? _roster->currentAuthority() : std::nullopt;
    if (!authority || !authority->peers)
        return denied(Verdict::registryRosterUnavailable);
    const SyncAdmissionAuthorityFloor& floor = authority->floor;
    const std::int64_t nowMs = _clock->now().millis();
    // An issue time of 1,000,000 ms admits a clock reading of 880,000 and refuses 879,999. The end
    // below has no such allowance: a reading equal to validUntilUtcMs is already refused.
    if (nowMs < floor.issuedAtUtcMs - ClockSkewSeconds * 1000)
        return denied(Verdict::registryClockRollback);
    if (nowMs >= floor.validUntilUtcMs)
        return denied(Verdict::registryRosterUnavailable);
    if (floor.tenantNamespace != _tenantNamespace || floor.licenseId != _registryTenantId
        || floor.authorityCertificateId != _authorityCertificateId)
        return denied(Verdict::registryProvenanceMismatch);

    const SyncAdmissionRosterPeers& peers = *authority->peers;
    const SyncAdmissionPeer* entry = nullptr;
    // The loop does not stop at a match, so if a device id were listed twice the last entry would
    // count.
    for (const SyncAdmissionPeer& peer : peers.peers())
        if (peer.deviceId == claims.signerDeviceId)
            entry = &peer;
    if (!entry)
        return denied(Verdict::registryDeviceUnknown);
    // Absent evidence is tested before isAdmin, so that an entry without evidence is not reported
    // as a plain non-administrator.
    if (!entry->adminEvidence)
        return denied(Verdict::registryMissingAdminEvidence);
    if (!entry->isAdmin)
        return denied(Verdict::registryAdministratorRequired);
    // The order matters: both optionals are tested before they are dereferenced. The roster's own
    // key id must fit its key bytes before it is compared with the claims, so an inconsistent
    // entry is refused even when the manifest repeats its id.
    if (!entry->signingKeyId || !entry->signingKeySpkiDer || entry->keyGeneration <= 0
        || !isP256KeyIdPair(*entry->signingKeySpkiDer, *entry->signingKeyId) || *entry->signingKeyId != claims.signingKeyId
        || entry->keyGeneration != claims.keyGeneration)
        return denied(Verdict::registryKeyMismatch);
    // Epoch and revision belong to the peer list as a whole, not to the signer's entry. Both must
    // be equal, so a manifest made under an earlier or a later value is refused.
    if (peers.keyEpoch() != claims.keyEpoch)
        return denied(Verdict::registryEpochMismatch);
    if (peers.authorizationRevision() != claims.authorizationRevision)
        return denied(Verdict::registryAuthorizationRevisionMismatch);

    const DentalModuleManifestTrustedKey key{entry->deviceId,     *entry->signingKeyId,  entry->keyGeneration,
                                             *entry->signingKeySpkiDer, peers.keyEpoch(), peers.authorizationRevision()};
    const DentalModuleReaderAuthorityEvidence evidence{DentalModuleManifestAuthorityMode::registry,
                                                       floor.authorityCertificateId, floor.licenseId,
                                                       authority->validUntil()};
    return withVerifiedManifest(text, key, evidence, *receipt);
}
