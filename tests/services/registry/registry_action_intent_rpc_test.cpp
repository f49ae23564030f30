// The strict replies of the prepare and seal calls and the gateway's byte comparisons.

#include "runtime/json_writer.h"
#include "services/registry/default_action_authorization_gateway.h"
#include "services/registry/default_registry_action_intent_rpc.h"
#include "services/registry/registry_action_intent_invalid.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_authorization_mismatch.h"
#include "services/security/protocol_v2_framing.h"

#include <gtest/gtest.h>

namespace {
// Encodes without trailing = signs, the form the decoders expect. The padded-commitment case adds
// one = to such a value and is refused.
QString b64(const QByteArray& bytes) { return ProtocolV2Framing::base64UrlNoPadding(bytes); }

// The valid baseline that the tables change. Commitment, digests and nonce are 32 bytes each, and
// the deadline is exactly 60 s after the issue, the longest distance accepted, so moving either
// time can turn an unrelated case into prepared.time_order.
JsonObject preparedResult()
{
    return JsonObject{{QStringLiteral("intent_id"), "5c4b3a29-1807-4f6e-9d5c-4b3a29180706"},
                      {QStringLiteral("clinic_id"), "3f2a6c1e-8b4d-4e21-9a7f-0c5d2e8b1a44"},
                      {QStringLiteral("device_id"), "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d"},
                      {QStringLiteral("commitment"), b64(QByteArray(32, 'c'))},
                      {QStringLiteral("authorization_revision"), 4},
                      {QStringLiteral("key_epoch"), 1},
                      {QStringLiteral("registry_action_purpose"), "registry_v2_set_admin"},
                      {QStringLiteral("server_argument_digest"), b64(QByteArray(32, 'a'))},
                      {QStringLiteral("server_nonce"), b64(QByteArray(32, 'n'))},
                      {QStringLiteral("issued_at"), "2026-01-01T00:00:00.000Z"},
                      {QStringLiteral("seal_deadline"), "2026-01-01T00:01:00.000Z"},
                      {QStringLiteral("intent_digest"), b64(QByteArray(32, 'i'))}};
}

// Extends the prepared baseline, so a change there reaches the sealed cases too. The seal falls 30
// s after the issue, inside the deadline, and the incremental validity ends exactly 90 days after
// the seal: 31 days of January, 28 of February and 31 of March lead from 1 January to 1 April
// 2026.
JsonObject sealedResult()
{
    JsonObject r = preparedResult();
    r.insert(QStringLiteral("device_key_id"), QString(64, QLatin1Char('d')));
    r.insert(QStringLiteral("user_presence_key_id"), QString(64, QLatin1Char('e')));
    r.insert(QStringLiteral("user_presence_algorithm"), "RS256");
    r.insert(QStringLiteral("device_signature"), b64(QByteArray(64, 's')));
    r.insert(QStringLiteral("user_presence_signature"), b64(QByteArray(256, 'p')));
    r.insert(QStringLiteral("sealed_at"), "2026-01-01T00:00:30.000Z");
    r.insert(QStringLiteral("incremental_valid_until"), "2026-04-01T00:00:30.000Z");
    return r;
}

JsonObject reply(const JsonObject& result)
{
    return JsonObject{{QStringLiteral("protocol_version"), 2},
                      {QStringLiteral("server_time"), "2026-01-01T00:00:00.000Z"},
                      {QStringLiteral("result"), result}};
}

// Turns a decode into one comparable string. A malformed reply gives its bare code and a registry
// denial gives the code after denied:, so a table can tell the two apart. Another exception type
// is not caught here and fails the running test.
QString codeOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const RegistryActionIntentInvalid& e) {
        return e.code();
    } catch (const RegistryAuthorizationDenied& e) {
        return QStringLiteral("denied:") + e.code();
    }
    return QStringLiteral("<accepted>");
}
}  // namespace

TEST(RegistryActionIntentRpc, ReplyEnvelopeTable)
{
    using Rpc = DefaultRegistryActionIntentRpc;
    // decodeResult gets the member list from its caller, which is how a result with an added note
    // ends in result.keys while the envelope is still well formed.
    const QStringList prepared = Rpc::preparedMembers();
    struct Case {
        const char* name;
        std::function<JsonValue()> reply;
        const char* code;
    };
    // The codes name the level that refused: response for size or kind, response.keys and
    // result.keys for member sets, a member name for a bad value. The three bad times break
    // separate rules: milliseconds are required, +00:00 is refused although it means the same
    // instant as Z, and 30 February has the right shape but is no calendar date.
    const Case cases[] = {
        {"exact", [] { return JsonValue(reply(preparedResult())); }, "<accepted>"},
        {"extra member",
         [] {
             JsonObject r = reply(preparedResult());
             r.insert(QStringLiteral("note"), "x");
             return JsonValue(r);
         },
         "response.keys"},
        {"extra result member",
         [] {
             JsonObject p = preparedResult();
             p.insert(QStringLiteral("note"), "x");
             return JsonValue(reply(p));
         },
         "result.keys"},
        {"protocol 3",
         [] {
             JsonObject r = reply(preparedResult());
             r.insert(QStringLiteral("protocol_version"), 3);
             return JsonValue(r);
         },
         "protocol_version"},
        {"time without milliseconds",
         [] {
             JsonObject r = reply(preparedResult());
             r.insert(QStringLiteral("server_time"), "2026-01-01T00:00:00Z");
             return JsonValue(r);
         },
         "server_time"},
        {"numeric offset",
         [] {
             JsonObject r = reply(preparedResult());
             r.insert(QStringLiteral("server_time"), "2026-01-01T00:00:00.000+00:00");
             return JsonValue(r);
         },
         "server_time"},
        {"30 February",
         [] {
             JsonObject r = reply(preparedResult());
             r.insert(QStringLiteral("server_time"), "2026-02-30T00:00:00.000Z");
             return JsonValue(r);
         },
         "server_time"},
        {"16,385 bytes",
         [] {
             JsonObject r = reply(preparedResult());
             const qsizetype base = JsonWriter::write(JsonValue(r)).size();
             JsonObject p = preparedResult();
             // The reply is measured with an empty pad first; every x then adds one byte, so the
             // final text has exactly 16,385 bytes. The pad member is also unknown to the result,
             // so the expected response code shows that the size is checked before the keys.
             p.insert(QStringLiteral("pad"), QString());
             const qsizetype withPad = JsonWriter::write(JsonValue(reply(p))).size();
             p.insert(QStringLiteral("pad"), QString(16'385 - withPad, QLatin1Char('x')));
             (void)base;
             return JsonValue(reply(p));
         },
         "response"},
        {"not an object", [] { return JsonValue(JsonArray{}); }, "response"},
        {"known code",
         [] {
             return JsonValue(JsonObject{{QStringLiteral("protocol_version"), 2},
                                         {QStringLiteral("server_time"), "2026-01-01T00:00:00.000Z"},
                                         {QStringLiteral("error"), JsonObject{{QStringLiteral("code"), "registry_intent_expired"}}}});
         },
         "denied:registry_intent_expired"},
        {"unknown code",
         [] {
             // This code is not in the known set, so the reply counts as malformed and no denial
             // carrying it reaches the caller.
             return JsonValue(JsonObject{{QStringLiteral("protocol_version"), 2},
                                         {QStringLiteral("server_time"), "2026-01-01T00:00:00.000Z"},
                                         {QStringLiteral("error"), JsonObject{{QStringLiteral("code"), "registry_teapot"}}}});
         },
         "error.code"},
        {"error with a detail",
         [] {
             // The error object may hold only its code. One extra member makes the reply malformed
             // instead of a denial.
             return JsonValue(JsonObject{
                 {QStringLiteral("protocol_version"), 2},
                 {QStringLiteral("server_time"), "2026-01-01T00:00:00.000Z"},
                 {QStringLiteral("error"), JsonObject{{QStringLiteral("code"), "registry_internal"}, {QStringLiteral("hint"), "x"}}}});
         },
         "error.keys"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(codeOf([&] { Rpc::decodePrepared(Rpc::decodeResult(c.reply(), prepared)); }), QLatin1String(c.code)) << c.name;
}

TEST(RegistryActionIntentRpc, PreparedAndSealedMemberTable)
{
    using Rpc = DefaultRegistryActionIntentRpc;
    struct Case {
        const char* name;
        bool sealed;
        const char* member;
        JsonValue value;
        const char* code;
    };
    // The rows sit on the edges of their rules. Epoch 2^53 is one above 2^53 - 1, the largest
    // integer a double holds without ambiguity. The deadline must lie after the issue and at most
    // 60 s later, so 0 s and 60.001 s fail and 60 s passes. The signature length has to fit the
    // algorithm: the baseline's 256 bytes pass with RS256 and fail once the row names ES256.
    const Case cases[] = {
        {"upper-case intent id", false, "intent_id", "5C4B3A29-1807-4F6E-9D5C-4B3A29180706", "intent_id"},
        {"padded commitment", false, "commitment", b64(QByteArray(32, 'c')) + QStringLiteral("="), "commitment"},
        {"revision 0", false, "authorization_revision", 0, "authorization_revision"},
        {"epoch 2^53", false, "key_epoch", JsonValue(9'007'199'254'740'992LL), "key_epoch"},
        {"unknown purpose", false, "registry_action_purpose", "registry_v2_reset", "registry_action_purpose"},
        {"purpose without digest", false, "server_argument_digest", nullptr, "registry_pair"},
        {"deadline at 60.001 s", false, "seal_deadline", "2026-01-01T00:01:00.001Z", "prepared.time_order"},
        {"deadline at the issue", false, "seal_deadline", "2026-01-01T00:00:00.000Z", "prepared.time_order"},
        {"deadline at 60 s", false, "seal_deadline", "2026-01-01T00:01:00.000Z", "<accepted>"},
        {"short nonce", false, "server_nonce", b64(QByteArray(31, 'n')), "server_nonce"},
        {"sealed exact", true, "sealed_at", "2026-01-01T00:00:30.000Z", "<accepted>"},
        {"90 days minus 1 ms", true, "incremental_valid_until", "2026-04-01T00:00:29.999Z", "sealed"},
        {"sealed after the deadline", true, "sealed_at", "2026-01-01T00:01:00.001Z", "sealed"},
        {"ES256 with 256 bytes", true, "user_presence_algorithm", "ES256", "user_presence_signature"},
        {"upper-case key id", true, "device_key_id", QString(64, QLatin1Char('D')), "device_key_id"},
        {"short device signature", true, "device_signature", b64(QByteArray(63, 's')), "device_signature"},
    };
    for (const Case& c : cases) {
        JsonObject result = c.sealed ? sealedResult() : preparedResult();
        // The member exists in the baseline, so insert overwrites it and the member set stays
        // exact; a key error could otherwise hide the value check.
        result.insert(QLatin1String(c.member), c.value);
        if (QLatin1String(c.name) == QLatin1String("purpose without digest"))
            result.insert(QStringLiteral("registry_action_purpose"), "registry_v2_set_admin");
        EXPECT_EQ(codeOf([&] {
                      if (c.sealed)
                          Rpc::decodeSealed(result);
                      else
                          Rpc::decodePrepared(result);
                  }),
                  QLatin1String(c.code))
            << c.name;
    }
    // Both absent is a purpose-less intent.
    JsonObject bare = preparedResult();
    // The keys stay and hold null. A purpose without its digest breaks the pair rule, while two
    // nulls decode to an empty optional.
    bare.insert(QStringLiteral("registry_action_purpose"), nullptr);
    bare.insert(QStringLiteral("server_argument_digest"), nullptr);
    EXPECT_FALSE(Rpc::decodePrepared(bare).purpose.has_value());
}

TEST(RegistryActionIntentRpc, RequestBoundAndByteComparisons)
{
    using Rpc = DefaultRegistryActionIntentRpc;
    // The size with an empty pad is subtracted from the target, so the text comes to exactly
    // 16,384 bytes, which passes, and then 16,385, which does not. Key, quotes and braces count
    // toward the bound.
    JsonObject request{{QStringLiteral("pad"), QString()}};
    const qsizetype base = JsonWriter::write(JsonValue(request)).size();
    request.insert(QStringLiteral("pad"), QString(16'384 - base, QLatin1Char('x')));
    EXPECT_EQ(codeOf([&] { Rpc::requireRequestWithinBound(request, "prepare.request"); }), QStringLiteral("<accepted>"));
    request.insert(QStringLiteral("pad"), QString(16'385 - base, QLatin1Char('x')));
    // The second argument labels the request and comes back as the error code, so a caller can
    // tell which request was too long.
    EXPECT_EQ(codeOf([&] { Rpc::requireRequestWithinBound(request, "seal.request"); }), QStringLiteral("seal.request"));

    using G = DefaultActionAuthorizationGateway;
    EXPECT_TRUE(G::sameBytes(QByteArray("abc"), QByteArray("abc")));
    EXPECT_FALSE(G::sameBytes(QByteArray("abc"), QByteArray("abd")));
    // The explicit length 4 makes the NUL part of the array. Lengths have to count, since a
    // comparison that stopped at the NUL would call these equal.
    EXPECT_FALSE(G::sameBytes(QByteArray("abc"), QByteArray("abc\0", 4)));
    EXPECT_FALSE(G::sameBytes(QByteArray(), QByteArray("a")));
    EXPECT_TRUE(G::sameNullableBytes(std::nullopt, std::nullopt));
    EXPECT_FALSE(G::sameNullableBytes(QByteArray(32, 'a'), std::nullopt));
    // The text leaves out the code, so a log line built from text() does not show which check
    // failed; code() does.
    EXPECT_EQ(RegistryActionIntentInvalid(QStringLiteral("seal.request")).text(), QStringLiteral("RegistryActionIntentInvalid()"));
}
