// Dental module authority: the manifest verifier's answers and time bounds, the registry resolver's
// verdicts against a roster that adopted a registry authority, and the refreshing resolver's
// handling of refreshes that do or do not adopt (the roster's authority and the dental runtime go).

#include "support/local_db_test_features.h"
#include "services/dental/dental_module_manifest_receipt_ledger.h"
#include "services/dental/dental_module_manifest_verifier.h"
#include "services/dental/refreshing_registry_dental_module_authority_resolver.h"
#include "services/dental/registry_dental_module_authority_resolver.h"

#include "runtime/argument_error.h"
#include "runtime/byte_codecs.h"
#include "runtime/json_reader.h"
#include "runtime/state_error.h"
#include "services/dental/core/dental_procedure_catalog_codec.h"
#include "services/local_db/local_db_inbound_apply.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_test_fixture.h"
#include "services/local_db/local_db_test_support.h"
#include "services/registry/registry_dental_authority_coordinator.h"
#include "services/security/crypto_primitives.h"
#include "services/security/p256_ecdsa.h"
#include "services/security/p256_public_key.h"
#include "services/security/pointy_castle_device_signature_verifier.h"
#include "services/sync/sqlite_sync_admission_authority_floor_store.h"
#include "services/sync/sync_admission_authority_floor_schema.h"
#include "services/sync/sync_admission_roster.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_inbound_quarantine.h"
#include "services/sync_bootstrap/sqlite_sync_state_bootstrap_factory.h"
#include "storage/database_factory.h"
#include "support/instant_bootstrapper.h"
#include "support/settable_clock.h"
#include "services/sync/sync_apply_test_support.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using Verdict = DentalModuleAuthorityVerdict;
using Verification = DentalModuleManifestVerification;

const QString kTenantNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
// The letters in this id matter: tests upper-case it to get a form that is not canonical, and an
// id of digits alone would come back unchanged. It differs from the tenant namespace, so mixing up
// the two ids shows.
const QString kRegistryTenant = QStringLiteral("3a2b2222-2222-4222-8222-22222222abcd");
// The certificate id is the prefix "registry." followed by the registry tenant, and the resolver
// recovers the tenant from it.
const QString kCertificate = QStringLiteral("registry.") + kRegistryTenant;
// Claims, roster and clocks count from this fixed instant, so the time limits can be tested to the
// second.
const Instant kNow = Instant::fromUtc(2026, 3, 2, 4, 30);

// A key pair that is the same on each run, because its private scalar is one byte repeated 32
// times. The key id is the SHA-256 of the public key's SPKI bytes in hexadecimal, the relation the
// resolver demands between a roster key and its id.
struct Signer {
    QByteArray scalar;
    QByteArray spki;
    QString keyId;

    explicit Signer(char fill) : scalar(32, fill)
    {
        // The order matters: the public key comes from the scalar, and the id from the public key.
        spki = P256PublicKey::forScalar(scalar).spki();
        keyId = ByteCodecs::hexEncode(CryptoPrimitives::sha256(spki));
    }
};

const Signer& admin()
{
    static const Signer s('\x11');
    return s;
}
const Signer& staff()
{
    static const Signer s('\x22');
    return s;
}

// A genesis manifest that passes as it stands: issued a minute before kNow, with key epoch 3 and
// authorization revision 7, the values Roster::adopt puts into the authority. Changing either pair
// in one place only makes otherwise valid manifests fail.
DentalModuleManifestClaimsV2 claims(const Signer& signer = admin(), const QString& device = QStringLiteral("dev-admin"))
{
    DentalModuleManifestClaimsV2 c;
    c.tenantNamespace = kTenantNamespace;
    c.revision = 1;
    // The first revision has no predecessor to hash and carries this word instead; a later
    // revision carries the hash of the manifest before it.
    c.previousManifestHash = QStringLiteral("GENESIS");
    c.manifestId = QStringLiteral("manifest-0000000001");
    c.issuedAt = kNow.plusSeconds(-60);
    c.signerDeviceId = device;
    c.signingKeyId = signer.keyId;
    c.keyGeneration = 1;
    c.keyEpoch = 3;
    c.authorizationRevision = 7;
    c.authorityMode = DentalModuleManifestAuthorityMode::registry;
    c.authorityCertificateId = kCertificate;
    return c;
}

QString signedText(const DentalModuleManifestClaimsV2& c, const Signer& signer = admin())
{
    // The receipt is filled with 64 placeholder bytes because the signature can be computed only
    // from a built receipt. Verification works on the real signature, so it succeeds only if
    // signatureInput does not depend on these bytes.
    DentalModuleManifestReceiptV2 r{c, QByteArray(64, '\1')};
    // A deterministic signature gives the same text for the same claims, which lets tests compare
    // whole texts and send the same manifest twice.
    r.signature = P256Ecdsa::signDeterministic(signer.scalar, DentalModuleManifestCodecV2::signatureInput(r));
    return DentalModuleManifestCodecV2::encode(r);
}

// Administrator status and the evidence for it are separate arguments, so a peer can be marked as
// administrator and still lack evidence.
SyncAdmissionPeer peer(const QString& id, const Signer& signer, bool isAdmin, bool evidence = true)
{
    SyncAdmissionPeer p;
    p.deviceId = id;
    p.signingKeyId = signer.keyId;
    p.keyGeneration = 1;
    p.signingKeySpkiDer = signer.spki;
    p.isAdmin = isAdmin;
    p.adminEvidence = evidence;
    return p;
}

// A roster bound to a floor store, adopting registry authorities of the clinic.
struct Roster {
    // The clock is declared first because members are initialised in declaration order and the
    // roster is constructed from it. Moving this clock changes what the roster and the resolvers
    // built on it see.
    SettableClock clock{kNow};
    QTemporaryDir dir;
    std::shared_ptr<SyncAdmissionRoster> roster = std::make_shared<SyncAdmissionRoster>(clock);
    std::int64_t revision = 0;

    Roster()
    {
        DatabaseFactory factory;
        const std::shared_ptr<Database> db = factory.open(dir.filePath("floor.db"), local_db_test::plainOptions());
        // The floor tables must exist before the store over this database is handed to the roster.
        db->transaction([](Database& tx) { SyncAdmissionAuthorityFloorSchema::install(tx); });
        EXPECT_TRUE(roster->configureAuthorityFloorStore(std::make_shared<SqliteSyncAdmissionAuthorityFloorStore>(db)));
    }

    static QList<SyncAdmissionPeer> defaultPeers()
    {
        // Copies the administrator's entry and then replaces only the id, so the entry names the
        // staff key but holds the administrator's key bytes. A manifest that names the staff key
        // id agrees with the entry, and only hashing the bytes shows the mismatch.
        SyncAdmissionPeer wrongKey = peer(QStringLiteral("dev-wrong-key"), admin(), true);
        wrongKey.signingKeyId = staff().keyId;  // the id of another key than the one held
        return {peer(QStringLiteral("dev-admin"), admin(), true), peer(QStringLiteral("dev-staff"), staff(), false),
                peer(QStringLiteral("dev-no-evidence"), staff(), true, false), wrongKey};
    }

    // Can be called again on the same roster, for instance to bring in another licence or to
    // replace the authority halfway through an apply.
    void adopt(QList<SyncAdmissionPeer> peers = defaultPeers(), const QString& licenseId = kRegistryTenant)
    {
        SyncAdmissionAuthorityRoster authority;
        // The epoch 3 and revision 7 given to the peers are repeated in the floor below; the two
        // have to be changed together.
        authority.peers = std::make_shared<SyncAdmissionRosterPeers>(std::move(peers), 3, 7);
        SyncAdmissionAuthorityFloor& f = authority.floor;
        f.tenantNamespace = kTenantNamespace;
        f.licenseId = licenseId;
        f.authorityCertificateId = QStringLiteral("registry.") + licenseId;
        // Counts up on each call, so a second adoption presents a newer server revision than the
        // one the floor store has already seen.
        f.serverRevision = ++revision;
        f.issuedAtUtcMs = clock.now().millis();
        f.serverTimeUtcMs = clock.now().millis();
        // Valid for 300,000 ms, that is 300 seconds from the clock's current time. Tests rely on
        // this end, both as evidence and as the moment the authority runs out.
        f.validUntilUtcMs = clock.now().millis() + 300'000;
        f.keyEpochFloor = 3;
        f.authorizationRevision = 7;
        f.rosterDigest = QString(64, u'd');
        // A failed ASSERT returns from this function only. The calling test continues and fails at
        // its own expectations as well.
        ASSERT_TRUE(roster->adoptVerifiedAuthority(authority));
    }
};

const DentalModuleManifestVerifier& verifier()
{
    // One instance for the whole run. Where an interface wants a shared_ptr, tests wrap its
    // address with a deleter that does nothing, because a static object must not be deleted.
    static const DentalModuleManifestVerifier v(PointyCastleDeviceSignatureVerifier::instance());
    return v;
}

// Builds the key that agrees with the given claims in device, generation, epoch and revision.
// Tests copy it and change one field, so a failure can be put down to that field.
DentalModuleManifestTrustedKey keyFor(const DentalModuleManifestClaimsV2& c, const Signer& signer = admin())
{
    return {c.signerDeviceId, signer.keyId, c.keyGeneration, signer.spki, c.keyEpoch, c.authorizationRevision};
}

// An authorized result becomes std::nullopt. Comparing with a verdict therefore fails both for a
// different verdict and for a manifest that was authorized when it should not be.
std::optional<Verdict> verdictOf(const DentalModuleAuthorityResult& result)
{
    return result.isAuthorized() ? std::nullopt : std::optional<Verdict>(result.verdict());
}

// Answers each refresh with a preset code and counts the calls. It never touches the roster, so
// even with the code adopted a test has to call Roster::adopt itself; otherwise there is no
// authority to resolve against.
class FixedCoordinator final : public RegistryDentalAuthorityCoordinator {
public:
    explicit FixedCoordinator(RegistryDentalAuthorityOutcomeCode code) : code(code) {}
    std::shared_ptr<const RegistryDentalAuthorityRefreshResult> refreshAndAdopt() override
    {
        ++calls;
        return std::make_shared<const RegistryDentalAuthorityRefreshResult>(RegistryDentalAuthorityRefreshResult{code});
    }
    // Public and not const, so a test can change the answer after the resolver has been built
    // around this object.
    RegistryDentalAuthorityOutcomeCode code;
    int calls = 0;
};

}  // namespace

TEST(DentalModuleManifestVerifier, AnswersEachWayAManifestCanFailItsKeyAndTimeBounds)
{
    const DentalModuleManifestClaimsV2 base = claims();
    const DentalModuleManifestTrustedKey key = keyFor(base);
    // Positive seconds lie in the past and -1 is one second ahead of kNow. The issue time is part
    // of the signed claims, so each variant is signed anew and fails only for its time.
    const auto at = [](std::int64_t secondsAgo) {
        DentalModuleManifestClaimsV2 c = claims();
        c.issuedAt = kNow.plusSeconds(-secondsAgo);
        return signedText(c);
    };
    QString tampered = signedText(base);
    // The replaced id has the same length and form, so the text still decodes. Only the signature,
    // made over the old id, can reveal the change, hence signatureInvalid and not malformed.
    tampered.replace(QStringLiteral("manifest-0000000001"), QStringLiteral("manifest-0000000009"));
    DentalModuleManifestTrustedKey otherSigner = key;
    // The key now belongs to another device than the one the manifest names. That has an answer of
    // its own, separate from a wrong epoch or revision.
    otherSigner.signerDeviceId = QStringLiteral("dev-staff");
    DentalModuleManifestTrustedKey otherEpoch = key;
    otherEpoch.keyEpoch = 4;
    DentalModuleManifestTrustedKey otherRevision = key;
    otherRevision.authorizationRevision = 8;
    DentalModuleManifestTrustedKey otherSpki = key;
    otherSpki.signingKey = staff().spki;  // same ids, another key: only the signature shows it

    struct Case {
        const char* name;
        QString text;
        QString tenant;
        DentalModuleManifestTrustedKey key;
        Verification expected;
    };
    // The age limit is inclusive: 48 × 3,600 = 172,800 seconds is still valid and 172,801 is
    // stale. In the other direction a single second ahead already counts as the future.
    const Case cases[] = {
        {"valid", signedText(base), kTenantNamespace, key, Verification::valid},
        {"exactly 48 hours old", at(172'800), kTenantNamespace, key, Verification::valid},
        {"48 hours and a second old", at(172'801), kTenantNamespace, key, Verification::stale},
        {"a second ahead", at(-1), kTenantNamespace, key, Verification::future},
        {"not a manifest", QStringLiteral("{}"), kTenantNamespace, key, Verification::malformed},
        {"tampered after signing", tampered, kTenantNamespace, key, Verification::signatureInvalid},
        {"another tenant", signedText(base), QStringLiteral("tenant-2"), key, Verification::tenantMismatch},
        {"another signer", signedText(base), kTenantNamespace, otherSigner, Verification::signerMismatch},
        {"another key epoch", signedText(base), kTenantNamespace, otherEpoch, Verification::keyMismatch},
        {"another authorization revision", signedText(base), kTenantNamespace, otherRevision, Verification::keyMismatch},
        {"another key's bytes", signedText(base), kTenantNamespace, otherSpki, Verification::signatureInvalid},
    };
    for (const Case& c : cases)
        EXPECT_EQ(verifier().verifyCanonical(c.text, c.tenant, kNow, c.key), c.expected) << c.name;

    // An empty expected namespace is a mistake of the caller and not a property of the manifest,
    // so it is thrown and not returned as one of the verification answers.
    try {
        (void)verifier().verifyCanonical(signedText(base), QString(), kNow, key);
        ADD_FAILURE() << "an empty expected tenant namespace passed";
    } catch (const ArgumentError& e) {
        EXPECT_EQ(e.code(), u"Must be a bounded identifier.");
    }
}

TEST(RegistryDentalModuleAuthorityResolver, AuthorizesAnAdministratorsManifestWithTheRostersKeyAndEvidence)
{
    Roster r;
    r.adopt();
    const QString text = signedText(claims());
    // The factory reads the registry tenant from the manifest's certificate id and returns an
    // optional, which is empty when that id does not have the required form.
    const auto resolver = RegistryDentalModuleAuthorityResolver::resolverFor(DentalModuleManifestCodecV2::decode(text),
                                                                             verifier(), r.clock, r.roster);
    ASSERT_TRUE(resolver);
    EXPECT_EQ(resolver->registryTenantId(), kRegistryTenant);
    const DentalModuleAuthorityResult result = resolver->verifyCanonical(text);
    // ASSERT, because authorized() is read next and there is nothing to read after a denial; the
    // message prints the verdict in that case.
    ASSERT_TRUE(result.isAuthorized()) << qPrintable(dentalModuleAuthorityVerdictText(result.verdict()));
    const AuthorizedDentalModuleAuthority& authorized = result.authorized();
    // The key comes from the roster's peer entry, as the manifest text carries only the key's id.
    EXPECT_EQ(authorized.trustedKey.signingKey, admin().spki);
    EXPECT_EQ(authorized.trustedKey.keyEpoch, 3);
    EXPECT_EQ(authorized.trustedKey.authorizationRevision, 7);
    EXPECT_EQ(authorized.evidence.authorityCertificateId, kCertificate);
    EXPECT_EQ(authorized.evidence.registryTenantId, kRegistryTenant);
    // The evidence ends when the adopted authority does, 300 seconds after kNow.
    EXPECT_EQ(authorized.evidence.validUntil, kNow.plusSeconds(300));
    // Encoding the decoded receipt again gives the identical text, so nothing was lost or
    // reordered on the way through the resolver.
    EXPECT_EQ(DentalModuleManifestCodecV2::encode(authorized.receipt), text);
}

TEST(RegistryDentalModuleAuthorityResolver, DeniesWithTheFirstRuleAManifestOrTheRosterBreaks)
{
    // The change is made before signing, so each text has a valid signature over its altered
    // claims and the denial comes from the altered rule. The signer parameter sets both the key id
    // in the claims and the key that signs.
    const auto with = [](auto change, const Signer& signer = admin()) {
        DentalModuleManifestClaimsV2 c = claims(signer);
        change(c);
        return signedText(c, signer);
    };
    const auto none = [](DentalModuleManifestClaimsV2&) {};
    struct Case {
        const char* name;
        QString text;
        Verdict expected;
    };
    const Case cases[] = {
        {"not a manifest", QStringLiteral("{\"version\":2}"), Verdict::malformed},
        {"offline authority",
         with([](DentalModuleManifestClaimsV2& c) { c.authorityMode = DentalModuleManifestAuthorityMode::offline; }),
         Verdict::authorityModeMismatch},
        {"another tenant namespace", with([](DentalModuleManifestClaimsV2& c) { c.tenantNamespace = QStringLiteral("tenant-2"); }),
         Verdict::tenantMismatch},
        {"another certificate",
         with([](DentalModuleManifestClaimsV2& c) {
             c.authorityCertificateId = QStringLiteral("registry.42222222-2222-4222-8222-222222222222");
         }),
         Verdict::registryAuthorityCertificateMismatch},
        {"a device the roster does not list",
         with([](DentalModuleManifestClaimsV2& c) { c.signerDeviceId = QStringLiteral("dev-unknown"); }),
         Verdict::registryDeviceUnknown},
        {"no administrator evidence",
         with([](DentalModuleManifestClaimsV2& c) { c.signerDeviceId = QStringLiteral("dev-no-evidence"); }, staff()),
         Verdict::registryMissingAdminEvidence},
        {"a non-administrator",
         with([](DentalModuleManifestClaimsV2& c) { c.signerDeviceId = QStringLiteral("dev-staff"); }, staff()),
         Verdict::registryAdministratorRequired},
        {"a roster key whose SHA-256 is not its id",
         with([](DentalModuleManifestClaimsV2& c) {
             // This device's roster entry carries the staff key id, so the claims must name it
             // too. If they kept the administrator's id, the ids would already differ and the hash
             // over the key bytes would not be what is tested.
             c.signerDeviceId = QStringLiteral("dev-wrong-key");
             c.signingKeyId = staff().keyId;
         }),
         Verdict::registryKeyMismatch},
        {"another key generation", with([](DentalModuleManifestClaimsV2& c) { c.keyGeneration = 2; }), Verdict::registryKeyMismatch},
        {"another key epoch", with([](DentalModuleManifestClaimsV2& c) { c.keyEpoch = 4; }), Verdict::registryEpochMismatch},
        {"another authorization revision", with([](DentalModuleManifestClaimsV2& c) { c.authorizationRevision = 6; }),
         Verdict::registryAuthorizationRevisionMismatch},
        {"stale", with([](DentalModuleManifestClaimsV2& c) { c.issuedAt = kNow.plusSeconds(-172'801); }),
         Verdict::manifestSignatureInvalid},
        {"from the future", with([](DentalModuleManifestClaimsV2& c) { c.issuedAt = kNow.plusSeconds(1); }),
         Verdict::manifestSignatureInvalid},
        {"signed by another key", signedText(claims(), staff()), Verdict::manifestSignatureInvalid},
        {"valid", with(none), Verdict::malformed /* unused */},
    };
    Roster r;
    r.adopt();
    // Constructed directly, with the certificate fixed. Through resolverFor the certificate would
    // come from each manifest itself, and the row with another certificate could not disagree with
    // it.
    const RegistryDentalModuleAuthorityResolver resolver(kTenantNamespace, verifier(), r.clock, r.roster, kRegistryTenant,
                                                         kCertificate);
    // One resolver and one roster serve all rows, so a denial must leave the authority in place;
    // the valid manifest in the last row confirms that it does. Stale and future manifests appear
    // here under the same verdict as a bad signature, although the verifier itself tells the three
    // apart.
    for (const Case& c : cases) {
        // Handled by name, because an authorized result has no verdict to compare with the table.
        if (QLatin1String(c.name) == QLatin1String("valid"))
            EXPECT_TRUE(resolver.verifyCanonical(c.text).isAuthorized());
        else
            EXPECT_EQ(verdictOf(resolver.verifyCanonical(c.text)), c.expected) << c.name;
    }
}

TEST(RegistryDentalModuleAuthorityResolver, TheRostersAuthorityMustBeCurrentAndOfTheManifestsProvenance)
{
    const QString text = signedText(claims());
    // A null roster is accepted at construction and leads to a denial when a manifest is resolved,
    // not to a crash.
    const RegistryDentalModuleAuthorityResolver resolverFor(kTenantNamespace, verifier(), Clock::system(), nullptr,
                                                            kRegistryTenant, kCertificate);
    EXPECT_EQ(verdictOf(resolverFor.verifyCanonical(text)), Verdict::registryRosterUnavailable) << "no roster";

    Roster r;
    const RegistryDentalModuleAuthorityResolver resolver(kTenantNamespace, verifier(), r.clock, r.roster, kRegistryTenant,
                                                         kCertificate);
    EXPECT_EQ(verdictOf(resolver.verifyCanonical(text)), Verdict::registryRosterUnavailable) << "nothing adopted";

    r.adopt();
    // The clock now stands 121 seconds before the time at which the authority was adopted, which
    // is reported as a rollback and not as an expired authority.
    r.clock.set(kNow.plusSeconds(-121));
    EXPECT_EQ(verdictOf(resolver.verifyCanonical(text)), Verdict::registryClockRollback);
    // Exactly the end of the validity period. The authority is already unusable at this instant,
    // so the end is exclusive.
    r.clock.set(kNow.plusSeconds(300));
    EXPECT_EQ(verdictOf(resolver.verifyCanonical(text)), Verdict::registryRosterUnavailable) << "the authority ran out";
    // With the clock back at kNow the same manifest is authorized again: neither the rollback nor
    // the expiry removed the authority from the roster. Forgetting it, as the next step does,
    // lasts until another adoption.
    r.clock.set(kNow);
    EXPECT_TRUE(resolver.verifyCanonical(text).isAuthorized());

    r.roster->forgetAuthorityOnly();
    EXPECT_EQ(verdictOf(resolver.verifyCanonical(text)), Verdict::registryRosterUnavailable) << "forgotten";

    // Another registry tenant's authority vouches for nothing of this one.
    r.adopt(Roster::defaultPeers(), QStringLiteral("42222222-2222-4222-8222-222222222222"));
    // The new authority is current and lists the same peers and keys, but its licence and
    // certificate belong to another registry tenant than the resolver's.
    EXPECT_EQ(verdictOf(resolver.verifyCanonical(text)), Verdict::registryProvenanceMismatch);
}

TEST(RegistryDentalModuleAuthorityResolver, BuildsAResolverOnlyForARegistryCertificateOfACanonicalUuid)
{
    Roster r;
    // Returns only whether a resolver could be built. The receipt has an empty signature and the
    // first call still succeeds, so the signature plays no part at this stage.
    const auto resolverFor = [&](const QString& certificate) {
        DentalModuleManifestClaimsV2 c = claims();
        c.authorityCertificateId = certificate;
        return RegistryDentalModuleAuthorityResolver::resolverFor(DentalModuleManifestReceiptV2{c, {}}, verifier(),
                                                                  r.clock, r.roster)
            .has_value();
    };
    EXPECT_TRUE(resolverFor(kCertificate));
    // Upper-case letters name the same UUID but are not its canonical form, so they are refused
    // and not converted.
    EXPECT_FALSE(resolverFor(QStringLiteral("registry.") + kRegistryTenant.toUpper()));
    EXPECT_FALSE(resolverFor(QStringLiteral("offline.") + kRegistryTenant));
    EXPECT_FALSE(resolverFor(QStringLiteral("registry.32222222-2222-4222-c222-222222222222")));  // not an RFC variant
    // The prefix alone leaves an empty tenant id, which is no UUID.
    EXPECT_FALSE(resolverFor(QStringLiteral("registry.")));

    // The pair is valid only if the bytes are a P-256 key and the id is their SHA-256.
    EXPECT_TRUE(RegistryDentalModuleAuthorityResolver::isP256KeyIdPair(admin().spki, admin().keyId));
    EXPECT_FALSE(RegistryDentalModuleAuthorityResolver::isP256KeyIdPair(admin().spki, staff().keyId));
    // The id is the correct hash of the shortened bytes, so the hash comparison alone would pass.
    // The refusal has to come from checking the form of the key.
    EXPECT_FALSE(RegistryDentalModuleAuthorityResolver::isP256KeyIdPair(admin().spki.left(90),
                                                                       ByteCodecs::hexEncode(CryptoPrimitives::sha256(admin().spki.left(90)))));
}

TEST(RefreshingRegistryDentalModuleAuthorityResolver, TrustsAManifestOnlyAfterARefreshThatAdopted)
{
    Roster r;
    r.adopt();
    int clears = 0;
    const auto adopted = std::make_shared<FixedCoordinator>(RegistryDentalAuthorityOutcomeCode::adopted);
    // A non-owning shared_ptr: the empty deleter keeps it from deleting the function's static
    // verifier.
    const auto verifierPtr = std::shared_ptr<const DentalModuleManifestVerifier>(&verifier(), [](auto*) {});
    RefreshingRegistryDentalModuleAuthorityResolver resolver(adopted, r.roster, verifierPtr, r.clock, [&] { ++clears; });

    const QString text = signedText(claims());
    // The coordinator reports adopted and the roster already holds an authority, so the manifest
    // resolves. The counter shows one refresh for one verification.
    EXPECT_TRUE(resolver.verifyCanonical(text).isAuthorized());
    EXPECT_EQ(adopted->calls, 1);

    // Offline mode and undecodable texts are refused without asking the registry.
    DentalModuleManifestClaimsV2 offline = claims();
    // The mode and the decoding are judged before the coordinator is called, which is why the
    // counter stays at 1 and the runtime is not cleared. A text that cannot succeed costs neither
    // a refresh nor the authority.
    offline.authorityMode = DentalModuleManifestAuthorityMode::offline;
    EXPECT_EQ(verdictOf(resolver.verifyCanonical(signedText(offline))), Verdict::authorityModeMismatch);
    EXPECT_EQ(verdictOf(resolver.verifyCanonical(QStringLiteral("not json"))), Verdict::malformed);
    EXPECT_EQ(adopted->calls, 1);
    EXPECT_EQ(clears, 0);

    // A certificate of an upper-case UUID after an adopted refresh: the authority goes.
    DentalModuleManifestClaimsV2 upper = claims();
    upper.authorityCertificateId = QStringLiteral("registry.") + kRegistryTenant.toUpper();
    // Here the refresh did succeed, yet no resolver can be built from the certificate. Unlike the
    // two refusals above, this one clears the runtime and forgets the authority.
    EXPECT_EQ(verdictOf(resolver.verifyCanonical(signedText(upper))), Verdict::registryAuthorityCertificateMismatch);
    EXPECT_EQ(clears, 1);
    // Only the authority goes. The peer list remains and can still be read through current().
    EXPECT_FALSE(r.roster->currentAuthority());
    EXPECT_FALSE(r.roster->current()->isEmpty()) << "the peers stay";
}

TEST(RefreshingRegistryDentalModuleAuthorityResolver, ARefreshThatDoesNotAdoptForgetsTheAuthorityAndClearsTheRuntime)
{
    using Code = RegistryDentalAuthorityOutcomeCode;
    const QString text = signedText(claims());
    const auto verifierPtr = std::shared_ptr<const DentalModuleManifestVerifier>(&verifier(), [](auto*) {});
    // Each code gets a fresh roster, since the first refusal forgets the authority and the next
    // round would otherwise be denied for lack of one. All four outcomes end in the same verdict,
    // so the caller cannot tell them apart by it.
    for (const Code code : {Code::livenessUnavailable, Code::stateUnavailable, Code::authorizationDenied, Code::timeInvalid}) {
        Roster r;
        r.adopt();
        int clears = 0;
        RefreshingRegistryDentalModuleAuthorityResolver resolver(std::make_shared<FixedCoordinator>(code), r.roster,
                                                                 verifierPtr, r.clock, [&] { ++clears; });
        EXPECT_EQ(verdictOf(resolver.verifyCanonical(text)), Verdict::registryRosterUnavailable)
            << qPrintable(registryDentalAuthorityOutcomeCodeText(code));
        // One verification clears the runtime once, although the authority was adopted and current
        // until then.
        EXPECT_EQ(clears, 1);
        EXPECT_FALSE(r.roster->currentAuthority());
    }
    // Without a coordinator (a registry that is not set up) nothing is trusted either.
    Roster r;
    r.adopt();
    // Both the coordinator and the clearing callback are empty, so the resolver must check the
    // callback before calling it. A roster with a current authority is not enough without a
    // refresh.
    RefreshingRegistryDentalModuleAuthorityResolver none(nullptr, r.roster, verifierPtr, r.clock, nullptr);
    EXPECT_EQ(verdictOf(none.verifyCanonical(text)), Verdict::registryRosterUnavailable);
}

TEST(RefreshingRegistryDentalModuleAuthorityResolver, InsideATransactionItResolvesAgainstTheHeldAuthorityAlone)
{
    Roster r;
    r.adopt();
    int clears = 0;
    // This code would cause a denial if the coordinator were asked. An accidental refresh inside
    // the transaction would therefore show twice: in the first manifest being denied and in the
    // counter.
    const auto coordinator = std::make_shared<FixedCoordinator>(RegistryDentalAuthorityOutcomeCode::livenessUnavailable);
    const auto verifierPtr = std::shared_ptr<const DentalModuleManifestVerifier>(&verifier(), [](auto*) {});
    RefreshingRegistryDentalModuleAuthorityResolver resolver(coordinator, r.roster, verifierPtr, r.clock, [&] { ++clears; });
    DatabaseFactory factory;
    const std::shared_ptr<Database> db = factory.open(r.dir.filePath("clinic.db"), local_db_test::plainOptions());

    // The same upper-case certificate that forgets the authority outside a transaction. Inside one
    // it must yield the same verdict without that effect.
    DentalModuleManifestClaimsV2 upper = claims();
    upper.authorityCertificateId = QStringLiteral("registry.") + kRegistryTenant.toUpper();
    DentalModuleManifestClaimsV2 staffSigned = claims(staff(), QStringLiteral("dev-staff"));
    // Reached as the transaction form of the authority, as the manifest ledger reaches it.
    const DentalModuleTransactionAuthorityResolver& inTransaction = resolver;
    // The manifest of a staff device is resolved last and reaches the administrator rule, so the
    // denial just before it left the authority usable.
    db->transaction([&](Database& tx) {
        EXPECT_TRUE(inTransaction.verifyCanonicalInTransaction(signedText(claims()), tx).isAuthorized());
        EXPECT_EQ(verdictOf(inTransaction.verifyCanonicalInTransaction(signedText(upper), tx)),
                  Verdict::registryAuthorityCertificateMismatch);
        EXPECT_EQ(verdictOf(inTransaction.verifyCanonicalInTransaction(signedText(staffSigned, staff()), tx)),
                  Verdict::registryAdministratorRequired);
        // The unconfigured authority denies inside a transaction too.
        EXPECT_EQ(verdictOf(DentalModuleTransactionAuthorityResolver().verifyCanonicalInTransaction(signedText(claims()), tx)),
                  Verdict::registryRosterUnavailable);
    });
    // No call and no clearing: resolving inside a transaction neither contacts the registry nor
    // touches state outside the database.
    EXPECT_EQ(coordinator->calls, 0);
    EXPECT_EQ(clears, 0);
    EXPECT_TRUE(r.roster->currentAuthority()) << "a denial inside a transaction forgets nothing";
}

TEST(DentalModuleAuthorityVerdict, TextFormsNameTheEnumerationAndTheValue)
{
    // The text consists of the enumeration's name, a dot and the value's name; the failure
    // messages of other tests print these forms.
    EXPECT_EQ(dentalModuleAuthorityVerdictText(Verdict::registryKeyMismatch), u"DentalModuleAuthorityVerdict.registryKeyMismatch");
    EXPECT_EQ(registryDentalAuthorityOutcomeCodeText(RegistryDentalAuthorityOutcomeCode::adopted),
              u"RegistryDentalAuthorityOutcomeCode.adopted");
}

TEST(DentalModuleManifestReceiptLedger, OnlyAnAuthorizedCanonicalManifestOfItsTenantIsVerified)
{
    using Code = DentalModuleManifestAcceptanceCode;
    Roster r;
    r.adopt();
    const auto verifierPtr = std::shared_ptr<const DentalModuleManifestVerifier>(&verifier(), [](auto*) {});
    auto resolver = std::make_shared<RefreshingRegistryDentalModuleAuthorityResolver>(
        std::make_shared<FixedCoordinator>(RegistryDentalAuthorityOutcomeCode::adopted), r.roster, verifierPtr, r.clock, nullptr);
    // Built without a database. That is enough to prepare and judge a text, while reading the
    // stored chain needs one, as a later test shows.
    const DentalModuleManifestReceiptLedger ledger(kTenantNamespace, resolver);

    const QString text = signedText(claims());
    const DentalModuleManifestAcceptance verified = ledger.prepareCanonical(text);
    ASSERT_EQ(verified.code, Code::verified);
    EXPECT_EQ(verified.canonicalText, text);
    // The hash is taken over the UTF-8 bytes of the canonical text, signature included.
    EXPECT_EQ(verified.manifestHash, ByteCodecs::hexEncode(CryptoPrimitives::sha256(text.toUtf8())));
    ASSERT_TRUE(verified.authority);
    EXPECT_EQ(verified.authority->trustedKey.signingKey, admin().spki);
    // No database was passed, so the acceptance is bound to no transaction. The call with db.get()
    // further down gets that pointer back.
    EXPECT_FALSE(verified.boundaryTransaction);

    // The three refusals have different origins: "{}" does not decode, the staff manifest is
    // denied by the resolver, and the last one was vouched for but belongs to another tenant than
    // its ledger.
    DentalModuleManifestClaimsV2 staffSigned = claims(staff(), QStringLiteral("dev-staff"));
    DentalModuleManifestClaimsV2 otherTenant = claims();
    otherTenant.tenantNamespace = QStringLiteral("tenant-2");
    EXPECT_EQ(ledger.prepareCanonical(QStringLiteral("{}")).code, Code::malformed);
    EXPECT_EQ(ledger.prepareCanonical(signedText(staffSigned, staff())).code, Code::authorityDenied);
    // The resolver vouches for another tenant's manifest under its own namespace; the ledger refuses it.
    const DentalModuleManifestReceiptLedger otherLedger(QStringLiteral("tenant-3"), resolver);
    EXPECT_EQ(otherLedger.prepareCanonical(text).code, Code::tenantMismatch);
    // A denial for the tenant keeps its own code and is not folded into authorityDenied, which is
    // what the staff manifest gets.
    EXPECT_EQ(ledger.acceptanceForAuthority(text, DentalModuleAuthorityResult::denied(Verdict::tenantMismatch)).code,
              Code::tenantMismatch);

    // An authorization of one receipt says nothing of another text.
    const DentalModuleAuthorityResult authorized = resolver->verifyCanonical(text);
    // The result was obtained for the first text. Pairing it with another validly signed text is
    // refused, so an authorization cannot be reused for a manifest it was not issued for.
    EXPECT_EQ(ledger.acceptanceForAuthority(signedText(otherTenant), authorized).code, Code::malformed);
    DatabaseFactory factory;
    const std::shared_ptr<Database> db = factory.open(r.dir.filePath("clinic.db"), local_db_test::plainOptions());
    const auto bound = ledger.acceptanceForAuthority(text, authorized, db.get());
    EXPECT_EQ(bound.code, Code::verified);
    EXPECT_EQ(bound.boundaryTransaction, db.get());

    // The primary namespace must be a bounded identifier; the error names the parameter.
    for (const QString& primary : {QString(), QStringLiteral("-tenant"), QStringLiteral("tenant 1"), QString(129, u'a')}) {
        try {
            (void)DentalModuleManifestReceiptLedger(primary, resolver);
            ADD_FAILURE() << "accepted " << primary.toStdString();
        } catch (const ArgumentError& e) {
            EXPECT_EQ(e.name(), u"primaryTenantNamespace") << primary.toStdString();
            EXPECT_EQ(e.code(), u"Must be a bounded identifier.") << primary.toStdString();
        }
    }
}

namespace {

// The devices the engine admits, with the roster's epoch (as the program's roster answers).
class Senders final : public SyncSourceAuthority {
public:
    // Says who may send events, which is a separate question from who may sign manifests.
    explicit Senders(std::shared_ptr<const SyncAdmissionRoster> roster) : _roster(std::move(roster)) {}
    bool isAdmitted(const QString& id) const override { return admitted.contains(id); }
    // Always false, so an applied manifest cannot owe its authority to this object. It has to come
    // from the dental resolver and the roster's peers.
    bool isAdministrator(const QString&) const override { return false; }
    // Read from the roster on each call, so an adoption during an apply is visible to the engine
    // at once.
    std::optional<SyncAuthorityEpoch> authorityEpoch() const override { return _roster->authorityEpoch(); }
    QSet<QString> admitted;

private:
    std::shared_ptr<const SyncAdmissionRoster> _roster;
};

// A clinic database of the manifests' tenant with the program's apply engine, whose dental
// authority is the refreshing resolver over an adopted roster (the refresh itself stands in).
struct ManifestClinic {
    // Declared first because the senders below are built from it. Destruction runs the other way
    // round, so the engine goes before the database, the resolver and the roster it uses.
    Roster roster;
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
    std::shared_ptr<Senders> senders = std::make_shared<Senders>(roster.roster);
    std::shared_ptr<FixedCoordinator> coordinator =
        std::make_shared<FixedCoordinator>(RegistryDentalAuthorityOutcomeCode::adopted);
    // The engine's clock is a different object from roster.clock, which the resolver uses. Both
    // start at kNow, but setting one does not move the other.
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>(kNow);
    int refreshes = 0;
    int clears = 0;
    std::shared_ptr<const DentalModuleAuthorityResolver> resolver;
    // Runs inside the domain write of a shared setting, before the setting is written.
    std::function<void(const QString& key)> duringSettingWrite;
    std::unique_ptr<SyncApplyEngine> engine;

    // The callbacks below capture this, so a clinic has to stay at the address where it was
    // constructed.
    ManifestClinic()
    {
        // The authority has to be there before the first event arrives, because the coordinator
        // only reports adopted and does not adopt anything.
        roster.adopt();
        db = syncdb::openClinic(factory, dir.filePath("clinic.db"), kTenantNamespace, local_db_test::plainOptions());
        // Records the sync bootstrap as completed for this namespace, so the apply tests can start
        // with events right away. The bootstrap test deletes this row again to get a clinic that
        // still needs it.
        db->execute(QStringLiteral("INSERT OR REPLACE INTO device_settings (key, value) VALUES ('sync_state_bootstrap_v1', ?)"),
                    {QStringLiteral("{\"completed_at\":\"2026-03-02T04:00:00.000Z\",\"schema_version\":1,"
                                    "\"tenant_namespace\":\"") + kTenantNamespace + QStringLiteral("\"}")});
        senders->admitted = {QStringLiteral("dev-admin"), QStringLiteral("dev-staff")};
        SyncApplyEnvironment env;
        env.sourceAuthority = senders;
        env.isSharedSettingKey = applytest::isSharedKey;
        env.clock = clock;
        env.domainRecords = LocalDbSyncDomainRecords::make();
        // The original function is copied before it is replaced and captured by value. Calling it
        // through env.domainRecords from inside the replacement would make the replacement call
        // itself.
        const auto merge = env.domainRecords.mergeSharedSetting;
        env.domainRecords.mergeSharedSetting = [this, merge](Database& tx, const QString& key, const QString& value,
                                                             const QString& source, std::int64_t micros) {
            // Runs inside the engine's transaction just before the merge, which lets a test change
            // the authority in the middle of an apply. It is empty unless a test sets it.
            if (duringSettingWrite)
                duringSettingWrite(key);
            return merge(tx, key, value, source, micros);
        };
        resolver = std::make_shared<const RefreshingRegistryDentalModuleAuthorityResolver>(
            coordinator, roster.roster, std::shared_ptr<const DentalModuleManifestVerifier>(&verifier(), [](auto*) {}),
            roster.clock, [this] { ++clears; });
        env.dentalModuleAuthorityResolver = resolver;
        // Counted separately from clears: this one follows an applied manifest, the other a
        // refused authority.
        env.dentalRuntimeRefresh = [this] { ++refreshes; };
        engine = std::make_unique<SyncApplyEngine>(db, QStringLiteral("dev-local"), kTenantNamespace, QSet<QString>{}, env);
    }

    // The manifest as the synced setting, sent by `device` at `second` seconds.
    SyncEventRecord event(const QString& text, const QString& device, int second,
                          const QString& key = QStringLiteral("dental_module_manifest_v2"))
    {
        // Versions start 600 seconds before kNow and grow with `second`, so a larger number is a
        // newer event; second 1 lies 599 seconds in the past.
        const SyncVersion v(kNow.plusSeconds(-600 + second).micros(), 0, device);
        // The text is not among the inputs of the id. Key, device and second decide it, so sending
        // with the same three gives the same event, and another second makes a new one.
        const QString id = SyncEventStore::eventIdFor(SyncAction::upsert, device, key, SyncEntityType::sharedSetting,
                                                      kTenantNamespace, v);
        // The 3 is the key epoch of the adopted authority.
        return SyncEventRecord(id, SyncEntityType::sharedSetting, key, SyncAction::upsert, v, device, 3,
                               JsonObject{{"key", key}, {"value", text}});
    }
    // A result without an error code reads as "-", so comparing an applied event with an expected
    // code fails with a readable text.
    QString code(const SyncApplyResult& r) const { return r.errorCode().value_or(QStringLiteral("-")); }
    QString setting(const QString& key = QStringLiteral("dental_module_manifest_v2")) const
    {
        // A missing row and an empty value both read as an empty text, which the tests use to show
        // that nothing was stored.
        return db->queryValue(QStringLiteral("SELECT value FROM device_settings WHERE key = ?"), {key}).toText();
    }
    // A ledger over the clinic's database, as the bootstrap and the engine build it.
    DentalModuleManifestReceiptLedger ledger() const { return DentalModuleManifestReceiptLedger(kTenantNamespace, resolver, db); }
    qint64 count(const char* sql) const { return db->queryValue(QString::fromLatin1(sql)).toInteger(); }
};

// Links to the previous text by its hash, but takes the revision as given, so a test can ask for
// revision 3 directly after 1 and get a manifest that is well formed and skips a step. The other
// claims are those of claims(), without any module states.
DentalModuleManifestClaimsV2 revisionAfter(const QString& previousText, std::int64_t revision)
{
    DentalModuleManifestClaimsV2 c = claims();
    c.revision = revision;
    c.previousManifestHash =
        DentalModuleManifestCodecV2::manifestHash(*DentalModuleManifestCodecV2::tryDecode(previousText));
    // Padded to ten digits with zeros: revision 2 becomes "manifest-0000000002".
    c.manifestId = QStringLiteral("manifest-%1").arg(revision, 10, 10, QLatin1Char('0'));
    return c;
}

}  // namespace

TEST(DentalModuleManifestApply, AnAdministratorsManifestIsAppliedThroughTheLedgerAndOthersAreQuarantined)
{
    ManifestClinic clinic;
    const QString first = signedText(claims());
    // Passes through the sender check, the resolver and the ledger before the setting is written;
    // the expectations that follow look at each trace this leaves.
    const SyncApplyResult applied = clinic.engine->apply(clinic.event(first, QStringLiteral("dev-admin"), 1),
                                                         SyncApplyPolicy::versioned);
    ASSERT_EQ(applied.outcome(), SyncApplyOutcome::applied) << clinic.code(applied).toStdString();
    EXPECT_EQ(clinic.setting(), first);
    EXPECT_EQ(clinic.coordinator->calls, 1);  // renewed before it was trusted
    EXPECT_EQ(clinic.refreshes, 1);
    EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM dental_module_manifest_receipt_ledger"), 1);
    // The floor keeps the highest revision accepted so far, next to the ledger rows, and rises
    // with each accepted manifest.
    EXPECT_EQ(clinic.count("SELECT highest_revision FROM dental_module_reader_floor"), 1);
    EXPECT_EQ(clinic.db->queryValue(QStringLiteral("SELECT reader_registry_license_id FROM "
                                                   "dental_module_manifest_receipt_ledger")).toText(),
              kRegistryTenant);
    // The same manifest again: the event is a duplicate, the same manifest in another event stale.
    EXPECT_EQ(clinic.engine->apply(clinic.event(first, QStringLiteral("dev-admin"), 1), SyncApplyPolicy::versioned).outcome(),
              SyncApplyOutcome::duplicate);
    // Second 2 makes this a new event, so it is not recognised by its id. It is stale because its
    // manifest is already the applied one, which is different from an equivocation: the text is
    // identical.
    EXPECT_EQ(clinic.engine->apply(clinic.event(first, QStringLiteral("dev-admin"), 2), SyncApplyPolicy::versioned).outcome(),
              SyncApplyOutcome::stale);

    // Each refusal leaves the applied manifest and the chain as they were.
    DentalModuleManifestClaimsV2 byStaff = revisionAfter(first, 2);
    // Device and key id are both changed so that they agree with the staff entry in the roster;
    // the manifest then fails for the missing administrator right and not for a key mismatch.
    byStaff.signerDeviceId = QStringLiteral("dev-staff");
    byStaff.signingKeyId = staff().keyId;
    DentalModuleManifestClaimsV2 wrongPredecessor = revisionAfter(first, 2);
    wrongPredecessor.previousManifestHash = QString(64, u'0');
    // Revision 1 again with another id, so its hash differs from the applied manifest of that
    // revision.
    DentalModuleManifestClaimsV2 sameRevision = claims();
    sameRevision.manifestId = QStringLiteral("manifest-0000000077");
    const struct {
        const char* name;
        QString text;
        QString sender;
        const char* code;
    } refused[] = {
        {"signed by a staff device", signedText(byStaff, staff()), QStringLiteral("dev-staff"),
         "dental_manifest_authority_denied"},
        {"a revision skipped", signedText(revisionAfter(first, 3)), QStringLiteral("dev-admin"),
         "dental_manifest_revision_skipped"},
        {"another predecessor", signedText(wrongPredecessor), QStringLiteral("dev-admin"),
         "dental_manifest_predecessor_mismatch"},
        {"another manifest at the applied revision", signedText(sameRevision), QStringLiteral("dev-admin"),
         "dental_manifest_equivocation"},
        {"not a manifest", QStringLiteral("{}"), QStringLiteral("dev-admin"), "dental_manifest_malformed"},
    };
    // Counted up for each row, so every event is newer than the applied one at second 1. The
    // refusals are thus due to the content and not to the version.
    int second = 10;
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const SyncApplyResult r = clinic.engine->apply(clinic.event(c.text, c.sender, ++second), SyncApplyPolicy::versioned);
        EXPECT_EQ(r.outcome(), SyncApplyOutcome::quarantined);
        EXPECT_EQ(clinic.code(r), QLatin1String(c.code));
        // The stored setting and the number of ledger rows are checked after each row, because a
        // partial write would otherwise go unnoticed until a later row.
        EXPECT_EQ(clinic.setting(), first);
        EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM dental_module_manifest_receipt_ledger"), 1);
    }
    // Still the one refresh from the first manifest: a quarantined manifest does not reload the
    // dental runtime.
    EXPECT_EQ(clinic.refreshes, 1);

    // The next revision by the administrator extends the chain.
    const QString second2 = signedText(revisionAfter(first, 2));
    // Revision 2 is accepted although several revision 2 manifests were refused before it, so
    // refusals do not use up a revision or raise the floor.
    EXPECT_EQ(clinic.engine->apply(clinic.event(second2, QStringLiteral("dev-admin"), 40), SyncApplyPolicy::versioned).outcome(),
              SyncApplyOutcome::applied);
    EXPECT_EQ(clinic.setting(), second2);
    EXPECT_EQ(clinic.count("SELECT highest_revision FROM dental_module_reader_floor"), 2);
    EXPECT_EQ(clinic.refreshes, 2);
}

TEST(DentalModuleManifestApply, WithoutAResolverOrWhenTheRefreshDoesNotAdoptNothingIsApplied)
{
    ManifestClinic clinic;
    // The resolver shares this coordinator, so the change takes effect on the next verification.
    clinic.coordinator->code = RegistryDentalAuthorityOutcomeCode::administratorRequired;
    const SyncApplyResult r =
        clinic.engine->apply(clinic.event(signedText(claims()), QStringLiteral("dev-admin"), 1), SyncApplyPolicy::versioned);
    EXPECT_EQ(clinic.code(r), u"dental_manifest_authority_denied");
    // The roster did hold a current authority when the event arrived. That the setting stays empty
    // shows that a refused refresh outweighs it.
    EXPECT_TRUE(clinic.setting().isEmpty());
    EXPECT_EQ(clinic.clears, 1);  // the refused refresh cleared the runtime
    EXPECT_FALSE(clinic.roster.roster->currentAuthority());
    EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM dental_module_manifest_receipt_ledger"), 0);
}

TEST(DentalModuleManifestApply, TheChainRefusesAGenesisSkipARollbackAndAFloorItCannotTrust)
{
    ManifestClinic clinic;
    const auto apply = [&clinic](const QString& text, int second) {
        return clinic.engine->apply(clinic.event(text, QStringLiteral("dev-admin"), second), SyncApplyPolicy::versioned);
    };
    const QString first = signedText(claims());
    // Revision 2 is linked correctly to `first`, but `first` has not been applied yet, so the
    // chain is still empty and can begin only with a genesis manifest.
    DentalModuleManifestClaimsV2 noGenesis = revisionAfter(first, 2);
    EXPECT_EQ(clinic.code(apply(signedText(noGenesis), 1)), u"dental_manifest_genesis_required");
    ASSERT_EQ(apply(first, 2).outcome(), SyncApplyOutcome::applied);
    const QString second = signedText(revisionAfter(first, 2));
    ASSERT_EQ(apply(second, 3).outcome(), SyncApplyOutcome::applied);
    // Revision 1 is now below the head, so it counts as a rollback. In the test before, the same
    // kind of manifest met a head at revision 1 and was an equivocation.
    DentalModuleManifestClaimsV2 older = claims();
    older.manifestId = QStringLiteral("manifest-0000000099");
    EXPECT_EQ(clinic.code(apply(signedText(older), 4)), u"dental_manifest_revision_rollback");

    // A floor row this device cannot read, or one of another registry tenant, stops the chain.
    const QString third = signedText(revisionAfter(second, 3));
    // The signature and the adopted authority are in order here; only the licence recorded in the
    // floor disagrees with the manifest's registry tenant.
    clinic.db->execute(QStringLiteral("UPDATE dental_module_reader_floor SET registry_license_id = 'another-tenant'"));
    EXPECT_EQ(clinic.code(apply(third, 5)), u"dental_manifest_authority_denied");
    // The licence is put back in the same statement. Otherwise the previous denial would come
    // first and the unreadable revision would not be reached.
    clinic.db->execute(QStringLiteral("UPDATE dental_module_reader_floor SET registry_license_id = ?, "
                                      "highest_revision = 'two'"),
                       {kRegistryTenant});
    EXPECT_EQ(clinic.code(apply(third, 6)), u"dental_manifest_ledger_corrupt");
    // The third manifest would have been the correct next link, so both refusals come from the
    // floor row alone.
    EXPECT_EQ(clinic.setting(), second);

    // The ledger works only inside a transaction of its own database.
    const std::shared_ptr<const DentalModuleManifestReceiptLedger> ledger =
        std::make_shared<const DentalModuleManifestReceiptLedger>(kTenantNamespace, nullptr, clinic.db);
    QTemporaryDir otherDir;
    const std::shared_ptr<Database> other =
        clinic.factory.open(otherDir.filePath("other.db"), local_db_test::plainOptions());
    const DentalModuleManifestAcceptance none = DentalModuleManifestAcceptance::refused(DentalModuleManifestAcceptanceCode::verified);
    other->transaction([&](Database& tx) {
        // The transaction is open, but it belongs to another database than the ledger's, so the
        // ledger throws instead of returning a refusal.
        EXPECT_THROW((void)ledger->acceptRevision(tx, none, std::nullopt, std::nullopt), StateError);
    });
    // The opposite case: the ledger's own database, but with no transaction open on it.
    EXPECT_THROW((void)ledger->reverifyAtTransactionBoundary(*clinic.db, none), StateError);
}

namespace {

// A manifest of the clinic's dental mode with "dental.core" in `core`, signed by the administrator.
DentalModuleManifestClaimsV2 dentalClaims(DentalModuleState core = DentalModuleState::enabled, bool dentalMode = true)
{
    // Revision 1 with the genesis marker, like claims(), so it can be applied directly to an empty
    // clinic.
    DentalModuleManifestClaimsV2 c = claims();
    c.dentalModeEnabled = dentalMode;
    c.moduleStates = {{DentalModuleId{QStringLiteral("dental.core")}, core}};
    return c;
}

// Merging the seeds into an empty catalogue and encoding the result gives a text in the codec's
// own form, which matters because a catalogue that does not load as stored is refused.
QString catalogueText() { return DentalProcedureCatalogCodec::encode(DentalProcedureCatalog({}).mergeMissingSeeds()); }

const QString kCatalogKey = QStringLiteral("dental_procedure_catalog_v1");

}  // namespace

TEST(DentalModuleManifestReceiptLedger, TheSnapshotIsTheStoredManifestOnlyWhenTheChainProvesItTheHead)
{
    // The texts are created once and used by all clinics. They can be shared because each clinic
    // has the same tenant, keys and start time.
    const QString first = signedText(claims());
    const QString second = signedText(revisionAfter(first, 2));
    // Each clinic applies revisions 1 and 2 through the engine, then has one thing broken.
    const struct {
        const char* name;
        // Receives the clinic after both revisions are applied and changes the database or roster
        // directly, past the engine that would refuse such a change.
        std::function<void(ManifestClinic&)> breakIt;
    } unprovable[] = {
        {"no stored manifest", [](ManifestClinic& c) { c.db->execute("DELETE FROM device_settings WHERE key = 'dental_module_manifest_v2'"); }},
        {"a stored value that is not text",
         [](ManifestClinic& c) {
             // A blob literal changes the storage type of the value, so the row is still there but
             // no longer holds text.
             c.db->execute("UPDATE device_settings SET value = x'7b7d' WHERE key = 'dental_module_manifest_v2'");
         }},
        {"the authority no longer vouches for it", [](ManifestClinic& c) { c.roster.roster->forgetAuthorityOnly(); }},
        {"a gap in the chain", [](ManifestClinic& c) { c.db->execute("UPDATE dental_module_manifest_receipt_ledger SET revision = 3 WHERE revision = 2"); }},
        {"a fork in the chain",
         [](ManifestClinic& c) {
             // The head now points to a predecessor that is not revision 1, although both rows and
             // their revisions are complete.
             c.db->execute(QStringLiteral("UPDATE dental_module_manifest_receipt_ledger SET previous_manifest_hash = ? "
                                          "WHERE revision = 2"),
                           {QString(64, u'0')});
         }},
        {"a first link that is not GENESIS",
         [](ManifestClinic& c) {
             c.db->execute(QStringLiteral("UPDATE dental_module_manifest_receipt_ledger SET previous_manifest_hash = ? "
                                          "WHERE revision = 1"),
                           {QString(64, u'0')});
         }},
        {"the stored manifest is not the head",
         [&first](ManifestClinic& c) {
             // The first manifest is genuine and is part of the chain, but it has been superseded.
             // Restoring it as the setting must not bring back the older module states.
             c.db->execute("UPDATE device_settings SET value = ? WHERE key = 'dental_module_manifest_v2'", {first});
         }},
        {"the chain's head is another manifest of that revision",
         [](ManifestClinic& c) {
             // The revision numbers still agree, so only comparing the stored manifest's hash with
             // the ledger row finds the difference.
             c.db->execute(QStringLiteral("UPDATE dental_module_manifest_receipt_ledger SET manifest_hash = ? "
                                          "WHERE revision = 2"),
                           {QString(64, u'a')});
         }},
        {"rows of the chain are missing", [](ManifestClinic& c) { c.db->execute("DELETE FROM dental_module_manifest_receipt_ledger WHERE revision = 1"); }},
    };
    for (const auto& c : unprovable) {
        SCOPED_TRACE(c.name);
        // A new clinic per row, so one kind of damage cannot hide another.
        ManifestClinic clinic;
        ASSERT_EQ(clinic.engine->apply(clinic.event(first, QStringLiteral("dev-admin"), 1), SyncApplyPolicy::versioned).outcome(),
                  SyncApplyOutcome::applied);
        ASSERT_EQ(clinic.engine->apply(clinic.event(second, QStringLiteral("dev-admin"), 2), SyncApplyPolicy::versioned).outcome(),
                  SyncApplyOutcome::applied);
        const DentalModuleManifestReceiptLedger ledger = clinic.ledger();
        // Proves that the snapshot exists before the damage, so the empty answer afterwards is the
        // effect of breakIt.
        ASSERT_TRUE(ledger.snapshotV2());  // provable before it is broken
        c.breakIt(clinic);
        EXPECT_FALSE(ledger.snapshotV2());
        // The form for use inside a transaction takes a different path to the authority but has to
        // reach the same answer for the stored chain.
        clinic.db->transaction([&](Database& tx) { EXPECT_FALSE(ledger.snapshotV2InTransaction(tx)); });
    }

    // The provable head, outside and inside a transaction.
    ManifestClinic clinic;
    const DentalModuleManifestReceiptLedger ledger = clinic.ledger();
    // A clinic without any manifest has no snapshot; this is an empty optional and not an error.
    EXPECT_FALSE(ledger.snapshotV2());
    ASSERT_EQ(clinic.engine->apply(clinic.event(first, QStringLiteral("dev-admin"), 1), SyncApplyPolicy::versioned).outcome(),
              SyncApplyOutcome::applied);
    ASSERT_EQ(clinic.engine->apply(clinic.event(second, QStringLiteral("dev-admin"), 2), SyncApplyPolicy::versioned).outcome(),
              SyncApplyOutcome::applied);
    // Taken after the two applies, which each caused refreshes of their own, so only the
    // snapshot's refresh is counted below.
    const int refreshesBefore = clinic.coordinator->calls;
    const auto head = ledger.snapshotV2();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->canonicalText, second);
    EXPECT_EQ(head->receipt.claims.revision, 2);
    EXPECT_EQ(DentalModuleManifestCodecV2::encode(head->receipt), second);
    EXPECT_EQ(clinic.coordinator->calls, refreshesBefore + 1);  // renewed outside a transaction
    clinic.db->transaction([&](Database& tx) {
        const auto inside = ledger.snapshotV2InTransaction(tx);
        ASSERT_TRUE(inside);
        EXPECT_EQ(inside->canonicalText, second);
    });
    // Unchanged since the call before the transaction: inside one, the snapshot uses the authority
    // already held.
    EXPECT_EQ(clinic.coordinator->calls, refreshesBefore + 1);  // not inside one

    // Only a transaction of the ledger's own database; a ledger without one proves nothing.
    QTemporaryDir otherDir;
    const std::shared_ptr<Database> other = clinic.factory.open(otherDir.filePath("other.db"), local_db_test::plainOptions());
    other->transaction([&](Database& tx) {
        try {
            (void)ledger.snapshotV2InTransaction(tx);
            ADD_FAILURE() << "another database's transaction was read";
        } catch (const StateError& e) {
            // The wrong database has a code of its own and is thrown, because returning an empty
            // snapshot would look like a clinic without a manifest.
            EXPECT_EQ(e.code(), u"dental_manifest_transaction_database_mismatch");
        }
    });
    EXPECT_THROW((void)ledger.snapshotV2InTransaction(*clinic.db), StateError);  // not in a transaction
    // A ledger without a database answers with an empty snapshot, while wrong use of a transaction
    // throws.
    EXPECT_FALSE(DentalModuleManifestReceiptLedger(kTenantNamespace, clinic.resolver).snapshotV2());
}

TEST(DentalProcedureCatalogApply, OnlyTheSignerOfTheHeadManifestChangesTheCatalogue)
{
    const QString catalogue = catalogueText();
    // An empty text stands for the valid catalogue, so the refused senders are tested with content
    // that would be accepted from the signer.
    const auto catalogueFrom = [&](ManifestClinic& clinic, const QString& device, int second,
                                   const QString& text = QString()) {
        return clinic.engine->apply(clinic.event(text.isEmpty() ? catalogue : text, device, second, kCatalogKey),
                                    SyncApplyPolicy::versioned);
    };
    // Refused: the catalogue's sender or the head manifest does not carry the authority.
    const struct {
        const char* name;
        // Empty means that no manifest is applied at all, which leaves no signer to compare the
        // sender with.
        std::optional<DentalModuleManifestClaimsV2> head;
        QString sender;
    } denied[] = {
        {"no manifest applied", std::nullopt, QStringLiteral("dev-admin")},
        {"sent by another device than the signer", dentalClaims(), QStringLiteral("dev-staff")},
        {"dental.core disabled", dentalClaims(DentalModuleState::disabled), QStringLiteral("dev-admin")},
        {"dental.core read-only", dentalClaims(DentalModuleState::readOnly), QStringLiteral("dev-admin")},
        {"dental mode off", dentalClaims(DentalModuleState::disabled, false), QStringLiteral("dev-admin")},
    };
    for (const auto& c : denied) {
        SCOPED_TRACE(c.name);
        ManifestClinic clinic;
        clinic.senders->admitted.insert(QStringLiteral("dev-staff"));
        // The head must really be applied, otherwise each row would be denied for the reason of
        // the first one, the lack of a manifest.
        if (c.head)
            ASSERT_EQ(clinic.engine->apply(clinic.event(signedText(*c.head), QStringLiteral("dev-admin"), 1),
                                           SyncApplyPolicy::versioned).outcome(),
                      SyncApplyOutcome::applied);
        const SyncApplyResult r = catalogueFrom(clinic, c.sender, 5);
        EXPECT_EQ(r.outcome(), SyncApplyOutcome::quarantined);
        EXPECT_EQ(clinic.code(r), u"dental_procedure_catalog_authority_denied");
        EXPECT_TRUE(r.payloadHash());
        EXPECT_TRUE(clinic.setting(kCatalogKey).isEmpty());
        // A refused catalogue leaves no applied-event row, so the event is not recorded as dealt
        // with.
        EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM sync_applied_events WHERE entity_id = 'dental_procedure_catalog_v1'"), 0);
    }

    // The signer of the verified head manifest: applied, and its state and ledger rows written.
    ManifestClinic clinic;
    ASSERT_EQ(clinic.engine->apply(clinic.event(signedText(dentalClaims()), QStringLiteral("dev-admin"), 1),
                                   SyncApplyPolicy::versioned).outcome(),
              SyncApplyOutcome::applied);
    // The same catalogue, device and second as in the refused rows; the difference is a head
    // manifest with dental.core enabled and signed by this sender.
    const SyncApplyResult applied = catalogueFrom(clinic, QStringLiteral("dev-admin"), 5);
    ASSERT_EQ(applied.outcome(), SyncApplyOutcome::applied) << clinic.code(applied).toStdString();
    EXPECT_EQ(clinic.setting(kCatalogKey), catalogue);
    EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM sync_applied_events WHERE entity_id = 'dental_procedure_catalog_v1' "
                           "AND outcome = 'applied'"),
              1);
    EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM sync_entity_state WHERE entity_id = 'dental_procedure_catalog_v1'"), 1);
    // Even the signer cannot store a catalogue that does not load as stored.
    const SyncApplyResult invalid = catalogueFrom(clinic, QStringLiteral("dev-admin"), 6, QStringLiteral("{\"version\":1}"));
    // The code differs from the authority denial, which shows that the sender passed and the
    // content was the reason. The catalogue stored before stays.
    EXPECT_EQ(clinic.code(invalid), u"dental_procedure_catalog_invalid");
    EXPECT_EQ(clinic.setting(kCatalogKey), catalogue);

    // A later manifest by the same signer that disables dental.core takes the authority away.
    const QString head = clinic.setting();
    DentalModuleManifestClaimsV2 disabled = dentalClaims(DentalModuleState::disabled);
    // The link is set by hand because revisionAfter() starts from claims(), which has no module
    // states, and the point here is a manifest that explicitly disables dental.core.
    disabled.revision = 2;
    disabled.previousManifestHash = DentalModuleManifestCodecV2::manifestHash(*DentalModuleManifestCodecV2::tryDecode(head));
    disabled.manifestId = QStringLiteral("manifest-0000000002");
    ASSERT_EQ(clinic.engine->apply(clinic.event(signedText(disabled), QStringLiteral("dev-admin"), 7),
                                   SyncApplyPolicy::versioned).outcome(),
              SyncApplyOutcome::applied);
    // The sender is still the signer of the head manifest. The authority depends on the current
    // module state and not on an earlier catalogue having been accepted.
    EXPECT_EQ(clinic.code(catalogueFrom(clinic, QStringLiteral("dev-admin"), 8)), u"dental_procedure_catalog_authority_denied");
}

// The authority checked at the start of an apply has to be the one still in force at its end. Each
// row moves it at one of two points in between and expects the complete apply to be undone.
TEST(DentalProcedureCatalogApply, AnAuthorityChangeWhileTheCatalogueIsAppliedVoidsTheWholeApply)
{
    const struct {
        const char* name;
        bool duringDomainWrite;  // else during the terminal write
        bool newRoster;          // else the authority alone is forgotten
    } races[] = {
        {"a new roster adopted during the domain write", true, true},
        {"the authority forgotten during the domain write", true, false},
        {"a new roster adopted during the terminal write", false, true},
        {"the authority forgotten during the terminal write", false, false},
    };
    for (const auto& c : races) {
        SCOPED_TRACE(c.name);
        ManifestClinic clinic;
        ASSERT_EQ(clinic.engine->apply(clinic.event(signedText(dentalClaims()), QStringLiteral("dev-admin"), 1),
                                       SyncApplyPolicy::versioned).outcome(),
                  SyncApplyOutcome::applied);
        // The new roster has the same peers, keys, epoch and authorization revision; only its
        // server revision is higher. The apply is voided even so, although the sender would
        // qualify under the new authority too.
        const auto moveAuthority = [&clinic, &c] {
            if (c.newRoster)
                clinic.roster.adopt();
            else
                clinic.roster.roster->forgetAuthorityOnly();
        };
        // Limits the change to one occasion. The terminal write runs a second time when the
        // refusal is recorded, and it must not move the authority again.
        bool moved = false;
        if (c.duringDomainWrite)
            clinic.duringSettingWrite = [&](const QString& key) {
                // The hook sees every shared setting that is written, so it waits for the
                // catalogue's key.
                if (key == kCatalogKey && !moved) {
                    moved = true;
                    moveAuthority();
                }
            };
        QList<SyncApplyResult> terminal;
        // Each call inserts a row numbered by how often the callback has run. The list keeps calls
        // whose transaction was rolled back, while the table keeps only committed ones, and
        // comparing the two shows which call survived.
        const SyncApplyEngine::TerminalWrite write = [&](Database& tx, const SyncApplyResult& result) {
            terminal.append(result);
            tx.execute(QStringLiteral("INSERT INTO device_settings (key, value) VALUES (?, 'x')"),
                       {QStringLiteral("terminal_%1").arg(terminal.size())});
            if (!c.duringDomainWrite && !moved) {
                moved = true;
                moveAuthority();
            }
        };
        const SyncApplyResult r =
            clinic.engine->apply(clinic.event(catalogueText(), QStringLiteral("dev-admin"), 5, kCatalogKey),
                                 SyncApplyPolicy::versioned, write);
        // Without this check a hook that never ran would leave the race untested.
        EXPECT_TRUE(moved);
        EXPECT_EQ(r.outcome(), SyncApplyOutcome::quarantined);
        EXPECT_EQ(clinic.code(r), u"dental_procedure_catalog_authority_denied");
        ASSERT_TRUE(r.payloadHash());
        // Nothing of the apply is kept, the refusal is written on its own.
        EXPECT_TRUE(clinic.setting(kCatalogKey).isEmpty());
        EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM sync_applied_events WHERE entity_id = 'dental_procedure_catalog_v1'"), 0);
        EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM sync_entity_state WHERE entity_id = 'dental_procedure_catalog_v1'"), 0);
        ASSERT_FALSE(terminal.isEmpty());
        // The caller's last notice has to agree with the returned result, in outcome as well as
        // payload hash.
        EXPECT_EQ(terminal.last().outcome(), SyncApplyOutcome::quarantined);
        EXPECT_EQ(terminal.last().payloadHash(), r.payloadHash());
        // Only the last terminal write committed.
        EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM device_settings WHERE key LIKE 'terminal_%'"), 1);
        EXPECT_EQ(clinic.setting(QStringLiteral("terminal_%1").arg(terminal.size())), u"x");
        // A change during the domain write is noticed before the terminal write, so the callback
        // runs once, for the refusal. A change during the terminal write voids that call, and the
        // refusal needs a second one; the surviving row is then terminal_2.
        EXPECT_EQ(terminal.size(), c.duringDomainWrite ? 1 : 2);
    }
}

TEST(DentalModuleManifestBootstrap, TheBootstrapSeedsTheVerifiedHeadManifestAsItsSharedSetting)
{
    const QString first = signedText(dentalClaims());
    const struct {
        const char* name;
        bool withResolver;
        bool breakChain;
        // Seeding needs both a resolver and a provable chain; the second and third rows each take
        // one of them away.
        bool seeded;
    } cases[] = {
        {"a provable head", true, false, true},
        {"a head the chain cannot prove", true, true, false},
        {"no dental authority", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManifestClinic clinic;
        ASSERT_EQ(clinic.engine->apply(clinic.event(first, QStringLiteral("dev-admin"), 1), SyncApplyPolicy::versioned).outcome(),
                  SyncApplyOutcome::applied);
        // The clinic before sync was set up on it: the manifest and its chain, no sync state.
        for (const char* sql : {"DELETE FROM device_settings WHERE key = 'sync_state_bootstrap_v1'", "DELETE FROM sync_entity_state",
                                "DELETE FROM sync_applied_events"})
            clinic.db->execute(QString::fromLatin1(sql));
        // The only ledger row is revision 1, so overwriting its predecessor removes the genesis
        // marker and the chain has no valid beginning.
        if (c.breakChain)
            clinic.db->execute("UPDATE dental_module_manifest_receipt_ledger SET previous_manifest_hash = ?", {QString(64, u'0')});

        SyncStateBootstrapper::Parameters p;
        p.ownerToken = QStringLiteral("3d0c5a52-6b57-4c53-9d8a-0c1f0b6e2f41");
        p.database = clinic.db;
        // The store is given the same device and namespace as the parameters below, so the seeded
        // event belongs to this clinic.
        p.eventStore = std::make_shared<SyncEventStore>(clinic.db, QStringLiteral("dev-local"), kTenantNamespace);
        p.isCurrent = [] { return true; };
        p.deviceId = QStringLiteral("dev-local");
        p.tenantNamespace = kTenantNamespace;
        p.acceptedTenantNamespaces = {kTenantNamespace};
        // Fixed at kNow, a minute after the manifest was issued. That gap lets the last
        // expectation tell the two times apart.
        p.nowMicros = [] { return kNow.micros(); };
        // Left empty in the third case, although the manifest had been applied with a resolver
        // before. The bootstrap then has nothing that could vouch for it.
        if (c.withResolver)
            p.dentalModuleAuthorityResolver = clinic.resolver;
        const auto bootstrapper = SqliteSyncStateBootstrapFactory::make(p);
        bootstrapper->preflightClock();
        // Has to return normally in all three cases: a manifest that cannot be proven is left out
        // and does not stop the bootstrap.
        bootstrapper->ensureComplete();

        const QList<SqlRow> rows = clinic.db->query(
            QStringLiteral("SELECT payload, action FROM drive_outbox WHERE entity_id = 'dental_module_manifest_v2'"));
        // Exactly one outbox row for a seeded head and none otherwise; the entity state must
        // agree, so nothing is half seeded. ASSERT protects the access to the first row below.
        ASSERT_EQ(rows.size(), c.seeded ? 1 : 0);
        EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM sync_entity_state WHERE entity_id = 'dental_module_manifest_v2'"),
                  c.seeded ? 1 : 0);
        if (!c.seeded)
            continue;
        EXPECT_EQ(rows.first().at(1).toText(), u"upsert");
        const JsonReader::Result payload = JsonReader::read(rows.first().at(0).toText().toUtf8());
        ASSERT_TRUE(payload.ok() && payload.value.isObject());
        // The payload carries the manifest text unchanged, since any other text would no longer
        // match its signature.
        EXPECT_EQ(payload.value.toObject().value(QStringLiteral("value")), JsonValue(first));
        EXPECT_EQ(payload.value.toObject().value(QStringLiteral("key")), JsonValue(QStringLiteral("dental_module_manifest_v2")));
        // Seeded at the manifest's issue time.
        const SyncVersion version = SyncVersion::parse(
            clinic.db->queryValue("SELECT version FROM sync_entity_state WHERE entity_id = 'dental_module_manifest_v2'").toText());
        // The version equals kNow minus 60 seconds, the issue time, and not the bootstrap's own
        // time.
        EXPECT_EQ(version.physicalMicros(), dentalClaims().issuedAt.micros());
    }
}

// The store as the program wires it: its roster is the inbound source authority and its dental
// module authority resolver reaches both the apply engine and the bootstrap of every lifecycle.
TEST(DentalProcedureCatalogApply, TheStoreTakesTheSignersCatalogueThroughItsRosterAndResolver)
{
    // Here the roster itself is the source authority, so the devices admitted are its peers and
    // there is no separate list of senders.
    Roster roster;
    roster.adopt();
    QTemporaryDir dir;
    const QString folder = dir.path();
    auto clock = std::make_shared<SettableClock>(kNow);
    // The service receives only a pointer to the bus. Declared before the service, the bus is
    // destroyed after it.
    AppEventBus bus;
    LocalDbService::Dependencies deps;
    deps.secureStorage = std::make_shared<InMemorySecureStorage>();
    deps.preferences = std::make_shared<Preferences>(folder + QStringLiteral("/preferences.ini"));
    ClinicalDataRoot::Options o;
    o.applicationSupport = [folder] { return folder + QStringLiteral("/support"); };
    o.documents = [folder] { return folder + QStringLiteral("/documents"); };
    o.clock = clock;
    // The documents folder is created before the data root that is told to use it is built.
    QDir().mkpath(folder + QStringLiteral("/documents"));
    deps.dataRoot = std::make_shared<ClinicalDataRoot>(o);
    const auto factory = std::make_shared<DatabaseFactory>();
    deps.factoryProvider = [factory] { return factory; };
    deps.clock = clock;
    deps.schema = LocalDbSchemaAdapter::create(LocalDbInstallerRegistry::shared());
    deps.eventBus = &bus;
    LocalDbTestFeatures dbFeatures;
    auto service = std::make_unique<LocalDbService>(std::move(deps), dbFeatures.features());
    std::shared_ptr<const DentalModuleAuthorityResolver> bootstrapResolver;
    {
        auto& h = dbFeatures;
        // The replacement bootstrapper records the resolver it was given, which makes the wiring
        // visible. It is set before init().
        h.makeSyncStateBootstrapper = [&bootstrapResolver](const SyncStateBootstrapper::Parameters& p) {
            bootstrapResolver = p.dentalModuleAuthorityResolver;
            return std::make_shared<InstantBootstrapper>(p);
        };
        h.enqueueCommittedSyncEvents = [](const QList<SyncEventRecord>&) {};
    }
    service->init();
    // The namespace has to match the one in the manifests' claims and in the event ids, or the
    // manifest would belong to another tenant.
    service->saveSetting(QStringLiteral("local_data_tenant_namespace"), kTenantNamespace);
    service->saveSetting(QStringLiteral("device_id"), QStringLiteral("dev-local"));
    service->inboundApply().configureSourceAuthority(roster.roster);
    const auto resolver = std::make_shared<const RefreshingRegistryDentalModuleAuthorityResolver>(
        std::make_shared<FixedCoordinator>(RegistryDentalAuthorityOutcomeCode::adopted), roster.roster,
        std::shared_ptr<const DentalModuleManifestVerifier>(&verifier(), [](auto*) {}), roster.clock, nullptr);
    // Configured before waiting for the bootstrap, because the parameters of the bootstrapper must
    // already contain it.
    service->configureDentalModuleAuthorityResolver(resolver);
    service->waitForSyncStateBootstrap();
    // Compares the pointers: the bootstrap must get this very resolver and not merely one that is
    // equally configured.
    EXPECT_EQ(bootstrapResolver, resolver);

    int second = 0;
    const auto deliver = [&](const QString& key, const QString& value, const QString& device) {
        // The counter grows with each delivery, so a later call is always a newer event than the
        // one before, whatever its key.
        const SyncVersion v(kNow.plusSeconds(-600 + ++second).micros(), 0, device);
        const SyncEventRecord record(
            SyncEventStore::eventIdFor(SyncAction::upsert, device, key, SyncEntityType::sharedSetting, kTenantNamespace, v),
            SyncEntityType::sharedSetting, key, SyncAction::upsert, v, device, 3, JsonObject{{"key", key}, {"value", value}});
        // The event takes the inbound path of the service, with its quarantine writer and a read
        // binding captured for this call, and not the engine directly as in the tests above.
        return service->inboundApply().applySyncEvent(
            record,
            SyncInboundQuarantine::writer(record.id(), kTenantNamespace, QStringLiteral("ref-%1").arg(second),
                                          QStringLiteral("drive_event"), [clock] { return clock->now(); }),
            service->captureReadBinding());
    };
    const auto stored = [&](const char* key) {
        return service->database()->queryValue(QStringLiteral("SELECT value FROM device_settings WHERE key = ?"),
                                               {QString::fromLatin1(key)}).toText();
    };
    const SyncApplyResult manifest =
        deliver(QStringLiteral("dental_module_manifest_v2"), signedText(dentalClaims()), QStringLiteral("dev-admin"));
    ASSERT_EQ(manifest.outcome(), SyncApplyOutcome::applied) << manifest.errorCode().value_or("-").toStdString();

    // The staff device is a peer of the roster and may send events, so the denial concerns its
    // right to change the catalogue.
    const SyncApplyResult fromStaff = deliver(kCatalogKey, catalogueText(), QStringLiteral("dev-staff"));
    EXPECT_EQ(fromStaff.errorCode(), u"dental_procedure_catalog_authority_denied");
    EXPECT_TRUE(stored("dental_procedure_catalog_v1").isEmpty());
    // The identical catalogue is accepted from the signer, which leaves the sender as the only
    // reason for the refusal before.
    const SyncApplyResult fromSigner = deliver(kCatalogKey, catalogueText(), QStringLiteral("dev-admin"));
    EXPECT_EQ(fromSigner.outcome(), SyncApplyOutcome::applied) << fromSigner.errorCode().value_or("-").toStdString();
    EXPECT_EQ(stored("dental_procedure_catalog_v1"), catalogueText());
    // Closed explicitly while the temporary folder still exists; the folder is removed when the
    // test's objects are destroyed.
    service->database()->close();
}
