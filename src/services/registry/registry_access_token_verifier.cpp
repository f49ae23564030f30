/*
 * Checks a signed three-part access token and returns its claims as a snapshot. The header is
 * decoded under tight limits and names the key; the signature is verified before the payload is
 * parsed as JSON, so claims are read only from signed bytes. Subject, session and times are then
 * checked against the caller's expectation and the clock. Each refusal made here throws
 * RegistryAccessTokenInvalid with a code for the failed step.
 */
#include "services/registry/registry_access_token_verifier.h"

#include "runtime/byte_codecs.h"
#include "runtime/clock.h"
#include "runtime/format_error.h"
#include "runtime/secure_random.h"
#include "services/registry/registry_access_token_invalid.h"
#include "services/registry/registry_bounded_json.h"
#include "services/registry/registry_jwks_client.h"
#include "services/security/p256_ecdsa.h"

namespace {
[[noreturn]] void invalid(const char* code)
{
    throw RegistryAccessTokenInvalid(QStringLiteral("registry_access_token_") + QLatin1String(code));
}

QByteArray part(QStringView text)
{
    const std::optional<QByteArray> bytes = ByteCodecs::base64UrlDecode(text, ByteCodecs::Padding::Unpadded);
    if (!bytes || bytes->isEmpty())
        invalid("format");
    return *bytes;
}

std::int64_t integerClaim(const JsonObject& payload, const QString& name)
{
    // The upper bound of 2^40 seconds keeps the later multiplication by 1000 well inside 64 bits.
    const JsonValue& value = payload.value(name);
    if (!value.isInteger() || value.toInteger() < 0 || value.toInteger() > (std::int64_t(1) << 40))
        invalid("claims");
    return value.toInteger();
}
}  // namespace

RegistryAccessTokenVerifier::RegistryAccessTokenVerifier(std::shared_ptr<RegistryJwksClient> keys, const Clock& clock)
    : _keys(std::move(keys)), _clock(clock)
{
}

VerifiedRegistryAuthorityToken RegistryAccessTokenVerifier::verifySnapshot(const QString& token,
                                                                           const QString& expectedSubject) const
{
    // Bounds the work before anything is split or decoded.
    if (token.size() > 16'384)
        invalid("format");
    const QList<QStringView> parts = QStringView(token).split(QLatin1Char('.'));
    if (parts.size() != 3)
        invalid("format");
    const QByteArray headerBytes = part(parts[0]);
    const QByteArray payloadBytes = part(parts[1]);

    JsonObject header;
    try {
        // The limits are, in order, input bytes, nesting depth, string bytes and structural
        // tokens.
        header = RegistryBoundedJson::decodeObject(headerBytes, 1024, 2, 512, 64);
    } catch (const FormatError&) {
        invalid("format");
    }
    // The algorithm is fixed here, so the token cannot select another one.
    if (header.value(QStringLiteral("alg")).toString() != QLatin1String("ES256"))
        invalid("algorithm");
    const QString* kid = header.value(QStringLiteral("kid")).stringPtr();
    if (!kid || kid->isEmpty())
        invalid("kid");
    // The type may be left out, but if present it must be exactly "JWT".
    if (const JsonValue* typ = header.find(QStringLiteral("typ")); typ && typ->toString() != QLatin1String("JWT"))
        invalid("format");
    const QByteArray signature = part(parts[2]);
    if (signature.size() != P256Ecdsa::kSignatureBytes)
        invalid("signature");

    const std::optional<P256PublicKey> key = _keys->key(*kid);
    if (!key)
        invalid("kid");
    // The signature covers the first two parts and the dot between them exactly as received: parts
    // of 20 and 100 characters give 121.
    const qsizetype signedLength = parts[0].size() + 1 + parts[1].size();
    if (!P256Ecdsa::verify(*key, token.left(signedLength).toLatin1(), signature))
        invalid("signature");

    RegistryBoundedJsonObject payload;
    try {
        // A plain byte search selects the decoder that also returns the member's raw bytes; other
        // payloads are decoded under the same named limits.
        if (payloadBytes.contains(RegistryBoundedJson::RawMemberName)) {
            payload = RegistryBoundedJson::decodeObjectWithRawMember(payloadBytes);
        } else {
            payload.object = RegistryBoundedJson::decodeObject(
                payloadBytes, RegistryBoundedJson::RawMemberMaxInput, RegistryBoundedJson::RawMemberMaxDepth,
                RegistryBoundedJson::RawMemberMaxStringBytes, RegistryBoundedJson::RawMemberMaxStructuralTokens);
        }
    } catch (const FormatError&) {
        invalid("payload");
    }
    const JsonObject& claims = payload.object;
    // An empty expected subject is refused even when the token's subject is empty too.
    if (claims.value(QStringLiteral("sub")).toString() != expectedSubject || expectedSubject.isEmpty())
        invalid("subject");
    const QString sessionId = claims.value(QStringLiteral("session_id")).toString();
    if (!SecureRandom::isCanonicalUuid(sessionId))
        invalid("session");
    const std::int64_t iat = integerClaim(claims, QStringLiteral("iat"));
    const std::int64_t exp = integerClaim(claims, QStringLiteral("exp"));
    if (exp <= iat || exp - iat > MaxLifetimeSeconds)
        invalid("lifetime");
    const std::int64_t nowMillis = _clock.now().millis();
    // The skew allowance applies only to the issue time. Expiry is exact: with exp 2000, a clock
    // at 1,999,999 ms passes and 2,000,000 ms is refused.
    if (nowMillis < (iat - SkewSeconds) * 1000)
        invalid("not_yet_valid");
    if (nowMillis >= exp * 1000)
        invalid("expired");
    // The decoded claims can hold the member although no raw bytes were captured, for instance
    // when its name is written with JSON escapes that the byte search misses. Such a token is
    // refused, so the claim never appears without its raw form.
    if (payload.rawMember.isEmpty() && claims.contains(QLatin1String(RegistryBoundedJson::RawMemberName)))
        invalid("payload");

    VerifiedRegistryAuthorityToken verified;
    verified.subject = expectedSubject;
    verified.sessionId = sessionId;
    verified.issuedAt = Instant::fromMillis(iat * 1000);
    verified.expiresAt = Instant::fromMillis(exp * 1000);
    verified.authorityClaim = claims.value(QLatin1String(RegistryBoundedJson::RawMemberName)).toObject();
    verified.rawAuthorityClaim = payload.rawMember;
    // A token without the authority member still verifies, and its claim is not decoded; one that
    // has the member must decode fully.
    if (!payload.rawMember.isEmpty()) {
        verified.claim = RegistryAuthorityClaim::decode(verified.authorityClaim);
        if (!verified.claim)
            invalid("authority_claim");
    }
    return verified;
}
