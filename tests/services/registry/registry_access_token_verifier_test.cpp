/*
 * Checks that RegistryAccessTokenVerifier accepts a signed token only within its rules and hands
 * back the authority claim with its original bytes, and that RegistryJwksClient caches the key set
 * used for the signatures. Wiring joins a fake registry, a settable clock, the HTTP client, the
 * key client and the verifier. Tokens go to verifySnapshot with the expected subject, and the key
 * client fetches the set from the registry when its cached one will not do. The clock starts at
 * kNow, so limits can be tested to the second.
 */
#include "runtime/byte_codecs.h"
#include "runtime/json_writer.h"
#include "services/registry/registry_access_token_invalid.h"
#include "services/registry/registry_access_token_unavailable.h"
#include "services/registry/registry_access_token_verifier.h"
#include "services/registry/registry_http_client.h"
#include "services/registry/registry_jwks_client.h"
#include "support/fake_registry_server.h"
#include "support/settable_clock.h"
#include "support/test_certificate_authority.h"

#include <gtest/gtest.h>

namespace {
const Instant kNow = Instant::fromUtc(2026, 5, 1, 6, 0, 0);
const QString kSubject = QStringLiteral("5b0e0e5c-3d1f-4c8e-9f35-7f7a2b1c9d00");
const QString kSession = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

// Members are built in this order and use earlier ones: the key client needs the registry's
// origin, and the verifier needs the key client. Both get the same clock, so setting it serves the
// two of them.
struct Wiring {
    FakeRegistryServer registry;
    SettableClock clock{kNow};
    std::shared_ptr<RegistryHttpClient> http = std::make_shared<RegistryHttpClient>(
        RegistryHttpClient::Options{RegistryHttpClient::DefaultBudget, TestCertificateAuthority::shared().caCertificates()});
    std::shared_ptr<RegistryJwksClient> keys =
        std::make_shared<RegistryJwksClient>(http, RegistryOrigin::parse(registry.origin()), registry.anonKey(), clock);
    RegistryAccessTokenVerifier verifier{keys, clock};

    // Folds both kinds of refusal into one string so that a table can hold it. The prefix keeps a
    // key set that could not be had apart from a token that is bad.
    std::string outcome(const QString& token, const QString& subject = kSubject)
    {
        try {
            verifier.verifySnapshot(token, subject);
            return "<accepted>";
        } catch (const RegistryAccessTokenInvalid& e) {
            return e.what();
        } catch (const RegistryAccessTokenUnavailable& e) {
            return std::string("unavailable:") + e.what();
        }
    }
};

// Holds no authority claim, and such a token is still accepted, so the claim is optional.
JsonObject claims(std::int64_t iat, std::int64_t exp, const QString& session = kSession)
{
    return JsonObject{{QStringLiteral("sub"), kSubject}, {QStringLiteral("session_id"), session},
                      {QStringLiteral("iat"), iat}, {QStringLiteral("exp"), exp}, {QStringLiteral("role"), "authenticated"}};
}

JsonObject header(const char* alg, const QString& kid)
{
    JsonObject h{{QStringLiteral("alg"), alg}, {QStringLiteral("typ"), "JWT"}};
    if (!kid.isEmpty())
        h.insert(QStringLiteral("kid"), kid);
    return h;
}
}  // namespace

TEST(RegistryAccessTokenVerifier, RefusesEveryTokenOutsideTheRules)
{
    Wiring w;
    TestJwtSigner& signer = w.registry.signer();
    const QString kid = signer.firstKeyId();
    const std::int64_t t = kNow.seconds();
    TestJwtSigner stranger;  // same kid, another key

    const QString valid = signer.sign(claims(t, t + 300));
    const QStringList validParts = valid.split(QLatin1Char('.'));
    // Keeps the valid payload and ends in an empty third part, so there are still three parts and
    // the refusal is for the algorithm, not the format.
    const QString unsignedNone = ByteCodecs::base64UrlEncode(JsonWriter::write(header("none", kid)), ByteCodecs::Padding::Unpadded)
                                 + QLatin1Char('.') + validParts[1] + QLatin1Char('.');
    // Only exp differs, one second less, with the old header and signature. The claims would pass
    // by themselves, which leaves the signature as the one thing wrong.
    const QString tampered = validParts[0] + QLatin1Char('.')
                             + ByteCodecs::base64UrlEncode(JsonWriter::write(claims(t, t + 299)), ByteCodecs::Padding::Unpadded)
                             + QLatin1Char('.') + validParts[2];
    struct Case {
        const char* name;
        QString token;
        const char* outcome;
    };
    // Limits are met from both sides: a lifetime of 300 s passes and 301 fails, iat may lie 120 s
    // ahead but not 121, and exp equal to now has expired. With exp at t - 1 the token is also
    // expired, yet the lifetime code is expected, so that rule comes first. The last argument of
    // signWith picks the signing key apart from the kid in the header.
    const Case cases[] = {
        {"valid, full 300 s lifetime", valid, "<accepted>"},
        {"alg none without a signature", unsignedNone, "registry_access_token_algorithm"},
        {"alg none, signed anyway", signer.signWith(header("none", kid), claims(t, t + 60), kid), "registry_access_token_algorithm"},
        {"HS256", signer.signWith(header("HS256", kid), claims(t, t + 60), kid), "registry_access_token_algorithm"},
        {"no kid", signer.signWith(header("ES256", {}), claims(t, t + 60), kid), "registry_access_token_kid"},
        {"unknown kid", signer.signWith(header("ES256", QStringLiteral("rotated-away")), claims(t, t + 60), kid), "registry_access_token_kid"},
        {"another key under the published kid", stranger.sign(claims(t, t + 60)), "registry_access_token_signature"},
        {"payload changed after signing", tampered, "registry_access_token_signature"},
        {"lifetime of 301 s", signer.sign(claims(t, t + 301)), "registry_access_token_lifetime"},
        {"exp before iat", signer.sign(claims(t, t - 1)), "registry_access_token_lifetime"},
        {"issued 120 s ahead of this clock", signer.sign(claims(t + 120, t + 180)), "<accepted>"},
        {"issued 121 s ahead", signer.sign(claims(t + 121, t + 180)), "registry_access_token_not_yet_valid"},
        {"expiring now", signer.sign(claims(t - 60, t)), "registry_access_token_expired"},
        {"session id not lower case", signer.sign(claims(t, t + 60, kSession.toUpper())), "registry_access_token_session"},
        {"two parts", validParts[0] + QLatin1Char('.') + validParts[1], "registry_access_token_format"},
        {"padded part", valid + QLatin1Char('='), "registry_access_token_format"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(w.outcome(c.token), c.outcome) << c.name;
    EXPECT_EQ(w.outcome(valid, QStringLiteral("someone-else")), "registry_access_token_subject");
    // The set was fetched once: the unknown kid did not refetch a set younger than 30 s.
    EXPECT_EQ(w.registry.jwksCount(), 1);
}

namespace {
// Written as text and not through JsonWriter, so the tests control each byte. At kNow the claim is
// 30 s old and has 270 s left, and the certificate id ends in the registry tenant id, as the
// verifier demands.
QByteArray authorityClaim(const char* certificate = "registry.22222222-2222-4222-8222-222222222222")
{
    return QByteArray(R"({"tenant_id":"11111111-1111-4111-8111-111111111111",)"
                      R"("registry_tenant_id":"22222222-2222-4222-8222-222222222222",)")
           + R"("authority_certificate_id":")" + certificate + R"(","server_revision":9,"key_epoch":3,)"
           + R"("authorization_revision":7,"roster_sha256":")" + QByteArray(64, 'a')
           + R"(","issued_at":"2026-05-01T05:59:30.000Z","valid_until":"2026-05-01T06:04:30.000Z",)"
           + R"("subject":")" + kSubject.toUtf8() + R"(","session":")" + kSession.toUtf8()
           + R"(","devices":[{"device_id":"33333333-3333-4333-8333-333333333333","is_admin":true,)"
             R"("key_generation":1,"signing_key_id":"sig-1","signing_key":"MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE"}]})";
}

// A token built by hand so that the claim's bytes are exactly these.
QString tokenWithClaim(Wiring& w, const QByteArray& rawClaim)
{
    const std::int64_t t = kNow.seconds();
    // The space after the last colon lies outside the claim, so the returned raw bytes must start
    // at the brace.
    const QByteArray payload = R"({"sub":")" + kSubject.toUtf8() + R"(","session_id":")" + kSession.toUtf8()
                               + R"(","iat":)" + QByteArray::number(t) + R"(,"exp":)" + QByteArray::number(t + 120)
                               + R"(,"hv_registry_authority_v1": )" + rawClaim + "}";
    const QString head = ByteCodecs::base64UrlEncode(JsonWriter::write(header("ES256", w.registry.signer().firstKeyId())),
                                                     ByteCodecs::Padding::Unpadded);
    const QString input = head + QLatin1Char('.') + ByteCodecs::base64UrlEncode(payload, ByteCodecs::Padding::Unpadded);
    return w.registry.signer().signInput(input);
}
}  // namespace

TEST(RegistryAccessTokenVerifier, ReturnsTheClaimWithItsSignedBytes)
{
    Wiring w;
    const std::int64_t t = kNow.seconds();
    const QByteArray rawClaim = authorityClaim();
    const VerifiedRegistryAuthorityToken verified = w.verifier.verifySnapshot(tokenWithClaim(w, rawClaim), kSubject);
    EXPECT_EQ(verified.sessionId, kSession);
    EXPECT_EQ(verified.issuedAt, Instant::fromMillis(t * 1000));
    EXPECT_EQ(verified.expiresAt, Instant::fromMillis((t + 120) * 1000));
    // Compared byte for byte: a claim parsed and written again could differ in spacing or member
    // order and no longer be what was signed.
    EXPECT_EQ(verified.rawAuthorityClaim, rawClaim);
    ASSERT_TRUE(verified.claim.has_value());
    const RegistryAuthorityClaim& claim = *verified.claim;
    EXPECT_EQ(claim.tenantId, QStringLiteral("11111111-1111-4111-8111-111111111111"));
    EXPECT_EQ(claim.authorityCertificateId, QStringLiteral("registry.22222222-2222-4222-8222-222222222222"));
    EXPECT_EQ(claim.serverRevision, 9);
    EXPECT_EQ(claim.keyEpoch, 3);
    EXPECT_EQ(claim.authorizationRevision, 7);
    // Comes from valid_until in the claim. The token itself ends earlier, at 06:02:00.
    EXPECT_EQ(claim.validUntil, Instant::fromUtc(2026, 5, 1, 6, 4, 30));
    EXPECT_EQ(claim.session, kSession);
    ASSERT_EQ(claim.devices.size(), 1);
    EXPECT_TRUE(claim.devices[0].isAdmin);
    EXPECT_EQ(claim.devices[0].signingKeyId, QStringLiteral("sig-1"));
    EXPECT_FALSE(claim.devices[0].signingKey.isEmpty());
}

TEST(RegistryAccessTokenVerifier, ATokenWithAClaimOutOfShapeIsRefused)
{
    Wiring w;
    QByteArray extraMember = authorityClaim();
    // Position 1 is just behind the opening brace, so the JSON stays well formed with one unknown
    // member.
    extraMember.insert(1, R"("extra":1,)");
    QByteArray upperCase = authorityClaim();
    upperCase.replace("11111111-1111-4111-8111-111111111111", "11111111-1111-4111-8111-11111111111A");
    QByteArray twoRows = authorityClaim();
    // Copies the first device row, from behind the bracket up to and including its closing brace,
    // and puts it with a comma before the original. The row holds no nested object, so the first
    // brace found is its end.
    const qsizetype rows = twoRows.indexOf('[') + 1;
    twoRows.insert(rows, twoRows.mid(rows, twoRows.indexOf('}', rows) - rows + 1) + ',');
    const QByteArray cases[] = {
        R"({"tenant_id":"c-1","key_epoch":3})",
        extraMember,
        upperCase,
        authorityClaim("registry.44444444-4444-4444-8444-444444444444"),  // another tenant's certificate
        QByteArray(authorityClaim()).replace(R"("server_revision":9)", R"("server_revision":0)"),
        QByteArray(authorityClaim()).replace(R"("is_admin":true)", R"("is_admin":"true")"),
        QByteArray(authorityClaim()).replace("2026-05-01T06:04:30.000Z", "2026-05-01T06:04:30Z"),
        twoRows,  // the same device twice
    };
    // Each token is properly signed and in time, so the claim alone causes the refusal. A bad
    // claim is not simply dropped to leave a token without one.
    for (const QByteArray& claim : cases)
        EXPECT_EQ(w.outcome(tokenWithClaim(w, claim)), "registry_access_token_authority_claim") << claim.constData();
}

TEST(RegistryJwksClient, CachesForFiveMinutesAndRefusesABadSet)
{
    Wiring w;
    const QString kid = w.registry.signer().firstKeyId();
    EXPECT_TRUE(w.keys->key(kid).has_value());
    // One second short of five minutes, so the cached set still serves.
    w.clock.set(kNow.plusSeconds(299));
    EXPECT_TRUE(w.keys->key(kid).has_value());
    EXPECT_EQ(w.registry.jwksCount(), 1);
    // A new key appears; an unknown kid refetches once the set is 30 s old.
    const QString next = w.registry.signer().addKey(QStringLiteral("test-key-2"));
    // The set is 299 s old here, past the 30 s, so the unknown kid triggers a fetch and the age
    // starts again.
    EXPECT_TRUE(w.keys->key(next).has_value());
    EXPECT_EQ(w.registry.jwksCount(), 2);

    // 300 s after that second fetch the set is too old. The registry now answers 500, and the old
    // keys are not used in its place.
    w.clock.set(kNow.plusSeconds(299 + 300));
    w.registry.failAll(LocalHttpsResponse::json(500, "{}"));
    EXPECT_THROW(w.keys->key(kid), RegistryAccessTokenUnavailable);

    struct Case {
        const char* name;
        const char* body;
    };
    // An EC key on another curve makes the whole set fail, unlike the RSA key below, which is
    // passed over. An x of four characters is too short for the 32 bytes of a P-256 coordinate.
    const Case bad[] = {
        {"not an object", "[]"},
        {"no keys", "{}"},
        {"short x", R"({"keys":[{"kty":"EC","crv":"P-256","kid":"k","x":"AAAA","y":"AAAA"}]})"},
        {"other curve", R"({"keys":[{"kty":"EC","crv":"P-384","kid":"k","x":"AAAA","y":"AAAA"}]})"},
        {"point off the curve",
         R"({"keys":[{"kty":"EC","crv":"P-256","kid":"k","x":"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","y":"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}]})"},
    };
    for (const Case& c : bad)
        EXPECT_THROW(RegistryJwksClient::parse(c.body), RegistryAccessTokenUnavailable) << c.name;
    // Keys of other types are skipped, not fatal.
    EXPECT_TRUE(RegistryJwksClient::parse(R"({"keys":[{"kty":"RSA","kid":"r","n":"AQAB","e":"AQAB"}]})").isEmpty());
}
