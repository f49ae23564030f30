/*
 * Checks how a registry reply becomes an accepted result or a typed exception, and how the invoker
 * carries a call to a local HTTPS server and back. The reply tests decode JSON directly, while the
 * invoker tests go through a client wired to a fake registry server. Handlers registered on that
 * server produce the answers, and its record of calls shows what the invoker really sent. A
 * refusal by the registry and a malformed envelope arrive as different exception types, so
 * outcomes are compared by type and message together.
 */
#include "runtime/json_reader.h"
#include "services/registry/bounded_byte_stream_exception.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_google_session_required.h"
#include "services/registry/registry_http_client.h"
#include "services/registry/registry_rpc_error_codes.h"
#include "services/registry/registry_rpc_reply.h"
#include "services/registry/registry_session_invalid.h"
#include "services/registry/registry_transport_failure.h"
#include "services/registry/registry_utc_time.h"
#include "services/registry/supabase_registry_json_rpc_invoker.h"
#include "support/fake_registry_server.h"
#include "support/test_certificate_authority.h"

#include <gtest/gtest.h>

namespace {
// Reduces a decode to one string: the accepted marker, or the exception's kind and message joined
// by a colon. The prefix keeps a refusal the registry sent apart from a reply whose shape is
// wrong. Any other exception type leaves the helper and fails the test.
std::string decodeOutcome(const char* text, const std::optional<QStringList>& expected = std::nullopt)
{
    // The reader has to keep 2 and 2.0 distinguishable, since the table below accepts the first as
    // protocol version and refuses the second. Text that is not JSON ends as "unparsed", so a
    // typing error in a row cannot pass for a refusal.
    const JsonReader::Result parsed = JsonReader::read(QByteArray(text));
    if (!parsed)
        return "unparsed";
    try {
        RegistryRpcReply::decode(parsed.value, expected);
        return "<accepted>";
    } catch (const RegistryAuthorizationDenied& e) {
        return std::string("denied:") + e.what();
    } catch (const RegistrySessionInvalid& e) {
        return std::string("invalid:") + e.what();
    }
}

// Members are initialised in the order they stand: the invoker reads the server's origin and key
// and holds the client, so it has to come last. Destruction runs the other way, and the server
// outlives both.
struct Wiring {
    FakeRegistryServer registry;
    // The client is given the test authority's certificates, so it has something to check the
    // local server's certificate against.
    std::shared_ptr<RegistryHttpClient> http = std::make_shared<RegistryHttpClient>(
        RegistryHttpClient::Options{RegistryHttpClient::DefaultBudget, TestCertificateAuthority::shared().caCertificates()});
    // The token comes from a callback that runs during invoke, not in the constructor; the
    // signed-out invoker further down relies on this.
    SupabaseRegistryJsonRpcInvoker invoker{http, RegistryOrigin::parse(registry.origin()), registry.anonKey(),
                                           [] { return QStringLiteral("access-token"); }};
};
}  // namespace

TEST(RegistryRpcReply, DecodesTheEnvelopeStrictly)
{
    // The first two rows list these keys in opposite orders and both pass, so the result is
    // compared as a set of keys: none missing, none extra.
    const QStringList expected{QStringLiteral("device_id"), QStringLiteral("status")};
    struct Case {
        const char* text;
        const char* outcome;
    };
    // The version and time rows carry an empty result, which would fail the key check by itself.
    // They therefore also fix the order: protocol_version and server_time are judged before the
    // result's keys. A missing server_time is reported under its own name, not as response.keys.
    const Case cases[] = {
        {R"({"protocol_version":2,"server_time":"2026-01-01T00:00:00.000Z","result":{"status":"authorized","device_id":"d"}})", "<accepted>"},
        {R"({"server_time":"2026-01-01T00:00:00.000Z","result":{"status":"a","device_id":"d"},"protocol_version":2})", "<accepted>"},
        {R"({"protocol_version":2,"server_time":"2026-01-01T00:00:00.000Z","error":{"code":"registry_device_denied"}})", "denied:registry_device_denied"},
        {R"({"protocol_version":2,"server_time":"2026-01-01T00:00:00.000Z","error":{"code":"registry_clinic_account_inactive"}})", "denied:registry_clinic_account_inactive"},
        {R"({"protocol_version":2,"server_time":"2026-01-01T00:00:00.000Z","error":{"code":"registry_made_up"}})", "invalid:error.code"},
        {R"({"protocol_version":2,"server_time":"2026-01-01T00:00:00.000Z","error":{"code":7}})", "invalid:error.code"},
        {R"({"protocol_version":2,"server_time":"2026-01-01T00:00:00.000Z","error":{"code":"registry_internal","hint":"x"}})", "invalid:error.keys"},
        {R"({"protocol_version":2,"server_time":"2026-01-01T00:00:00.000Z","error":"registry_internal"})", "invalid:error"},
        {R"({"protocol_version":2,"server_time":"2026-01-01T00:00:00.000Z","error":{"code":"registry_internal"},"result":{}})", "invalid:response.keys"},
        {R"({"protocol_version":2,"server_time":"2026-01-01T00:00:00.000Z","result":{"status":"a","device_id":"d"},"extra":1})", "invalid:response.keys"},
        {R"({"protocol_version":2,"server_time":"2026-01-01T00:00:00.000Z","result":[]})", "invalid:result"},
        {R"({"protocol_version":2,"server_time":"2026-01-01T00:00:00.000Z","result":{"status":"a"}})", "invalid:result.keys"},
        {R"({"protocol_version":2,"server_time":"2026-01-01T00:00:00.000Z","result":{"status":"a","device_id":"d","x":1}})", "invalid:result.keys"},
        {R"({"protocol_version":1,"server_time":"2026-01-01T00:00:00.000Z","result":{}})", "invalid:protocol_version"},
        {R"({"protocol_version":2.0,"server_time":"2026-01-01T00:00:00.000Z","result":{}})", "invalid:protocol_version"},
        {R"({"protocol_version":"2","server_time":"2026-01-01T00:00:00.000Z","result":{}})", "invalid:protocol_version"},
        {R"({"protocol_version":2,"server_time":"2026-01-01T00:00:00Z","result":{}})", "invalid:server_time"},
        {R"({"protocol_version":2,"server_time":"2026-01-01T05:30:00.000+05:30","result":{}})", "invalid:server_time"},
        {R"({"protocol_version":2,"server_time":"2026-02-30T00:00:00.000Z","result":{}})", "invalid:server_time"},
        {R"({"protocol_version":2,"result":{}})", "invalid:server_time"},
        {R"([1])", "invalid:response"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decodeOutcome(c.text, expected), c.outcome) << c.text;
    // The registry_ prefix is part of the code, so the bare word is unknown.
    EXPECT_TRUE(RegistryRpcErrorCodes::contains(QStringLiteral("registry_session_revoked")));
    EXPECT_FALSE(RegistryRpcErrorCodes::contains(QStringLiteral("session_revoked")));
}

// Each of the registry's codes arrives as a refusal carrying the code's value, which is what a
// caller branches on; the message stays the code.
TEST(RegistryRpcReply, EachKnownCodeArrivesAsItsRefusal)
{
    using Code = RegistryRpcErrorCodes::Code;
    // Wraps a code in an otherwise valid error envelope and returns the value carried by the
    // refusal. If the decode accepts the reply, the helper records a failure and returns nothing.
    const auto refusalOf = [](const QString& code) -> std::optional<Code> {
        const JsonObject reply{{QStringLiteral("protocol_version"), 2},
                               {QStringLiteral("server_time"), QStringLiteral("2026-01-01T00:00:00.000Z")},
                               {QStringLiteral("error"), JsonObject{{QStringLiteral("code"), code}}}};
        try {
            RegistryRpcReply::decode(JsonValue(reply));
        } catch (const RegistryAuthorizationDenied& e) {
            EXPECT_EQ(e.message(), code);
            return e.refusal();
        }
        ADD_FAILURE() << code.toStdString() << " accepted";
        return std::nullopt;
    };
    const QStringList& all = RegistryRpcErrorCodes::all();
    // Adding or removing a code means changing this count, and ASSERT stops the test before the
    // loop when it differs.
    ASSERT_EQ(all.size(), 30);
    // Both sides of this comparison come from the same set of codes, so a value shifted by one
    // place in both would still agree. The literal pairs below catch that.
    for (const QString& code : all)
        EXPECT_EQ(refusalOf(code), RegistryRpcErrorCodes::fromText(code)) << code.toStdString();
    // The values line up with the wire's words at the start, the middle and the end.
    const struct {
        const char* code;
        Code value;
    } anchors[] = {
        {"registry_device_denied", Code::deviceDenied},
        {"registry_idempotency_conflict", Code::idempotencyConflict},
        {"registry_device_envelope_required", Code::deviceEnvelopeRequired},
        {"registry_epoch_roster_changed", Code::epochRosterChanged},
        {"registry_rebind_conflict", Code::rebindConflict},
        {"registry_deletion_identity_changed", Code::deletionIdentityChanged},
        {"registry_clinic_account_inactive", Code::clinicAccountInactive},
    };
    // Each pair is checked both ways: word to value through a decoded refusal, and value to word
    // through text.
    for (const auto& a : anchors) {
        EXPECT_EQ(refusalOf(QString::fromLatin1(a.code)), a.value) << a.code;
        EXPECT_EQ(RegistryRpcErrorCodes::text(a.value), QString::fromLatin1(a.code));
    }
    // A code made outside the registry's set carries no value.
    EXPECT_FALSE(RegistryAuthorizationDenied(QStringLiteral("registry_made_up")).refusal());
}

TEST(RegistryRpcReply, UtcTimeTextRoundTripsOnlyInItsCanonicalForm)
{
    // The last argument is in microseconds: .089 s is 89 ms, or 89'000.
    EXPECT_EQ(RegistryUtcTime::parse(u"2026-03-04T05:06:07.089Z"), Instant::fromUtc(2026, 3, 4, 5, 6, 7, 89'000));
    // Each text breaks one rule: two fraction digits, second 60, hour 24, a space in place of the
    // T, a time before 1970, and four fraction digits.
    for (const char16_t* text : {u"2026-03-04T05:06:07.08Z", u"2026-03-04T05:06:60.000Z", u"2026-03-04T24:00:00.000Z",
                                 u"2026-03-04 05:06:07.089Z", u"1969-12-31T23:59:59.999Z", u"2026-03-04T05:06:07.0890Z"})
        EXPECT_FALSE(RegistryUtcTime::parse(text).has_value()) << QString::fromUtf16(text).toStdString();
}

TEST(SupabaseRegistryJsonRpcInvoker, PostsTheCallWithKeyAndBearerAndReturnsTheReply)
{
    Wiring w;
    w.registry.onRpc(QStringLiteral("registry_v2_get_session"), [&](const FakeRegistryServer::RpcCall&) {
        return w.registry.result(JsonObject{{QStringLiteral("status"), "authorized"}});
    });
    const JsonObject params{{QStringLiteral("p_request"), JsonObject{{QStringLiteral("device_id"), "d-1"}}}};
    // The invoker hands back the whole envelope; decoding it is the caller's separate step.
    const JsonValue reply = w.invoker.invoke(QStringLiteral("registry_v2_get_session"), params);
    EXPECT_EQ(RegistryRpcReply::decode(reply).result.value(QStringLiteral("status")).toString(), QStringLiteral("authorized"));
    const auto call = w.registry.lastCall(QStringLiteral("registry_v2_get_session"));
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->bearer, QByteArray("access-token"));
    // The parameters must arrive as they were given, with nothing added around them.
    EXPECT_EQ(call->body, params);
}

TEST(SupabaseRegistryJsonRpcInvoker, TransportAndSizeFailuresPropagate)
{
    Wiring w;
    const QString name = QStringLiteral("registry_v2_list_devices");
    // An envelope of exactly 16,384 bytes passes; one byte more is refused.
    auto padded = [&](qsizetype total) {
        // Measures an envelope with an empty pad, then fills the pad with the difference, as each
        // x takes one byte in JSON. If the shell takes 100 bytes, a total of 16,384 needs 16,284
        // of them.
        const QByteArray shell = w.registry.result(JsonObject{{QStringLiteral("pad"), ""}}).body;
        return w.registry.result(JsonObject{{QStringLiteral("pad"), QString(total - shell.size(), QLatin1Char('x'))}});
    };
    w.registry.onRpc(name, [&](const FakeRegistryServer::RpcCall&) { return padded(16'384); });
    EXPECT_NO_THROW(w.invoker.invoke(name, {}));
    w.registry.onRpc(name, [&](const FakeRegistryServer::RpcCall&) { return padded(16'385); });
    EXPECT_THROW(w.invoker.invoke(name, {}), BoundedByteStreamException);

    // This answer takes precedence over the handler still registered for the name, until it is
    // cleared with nullopt below.
    w.registry.failAll(LocalHttpsResponse::json(503, "{}"));
    try {
        w.invoker.invoke(name, {});
        // Reached only when invoke returns; without it a missing exception would let the test
        // pass.
        ADD_FAILURE() << "a 503 was accepted";
    } catch (const RegistryTransportFailure& e) {
        EXPECT_EQ(e.message(), QStringLiteral("http_status_503"));
        EXPECT_EQ(e.httpStatus(), 503);
    }
    w.registry.failAll(std::nullopt);

    // No session: the token source's failure, and no request leaves.
    SupabaseRegistryJsonRpcInvoker signedOut(w.http, RegistryOrigin::parse(w.registry.origin()), w.registry.anonKey(),
                                             []() -> QString { throw RegistryGoogleSessionRequired(); });
    // Earlier calls in this test have already been counted, so the check compares with this value
    // and not with zero.
    const int before = w.registry.rpcCount(name);
    EXPECT_THROW(signedOut.invoke(name, {}), RegistryGoogleSessionRequired);
    EXPECT_EQ(w.registry.rpcCount(name), before);
    // A name that would climb out of the RPC path must throw; the type of the exception is left
    // open.
    EXPECT_ANY_THROW(w.invoker.invoke(QStringLiteral("../auth/v1/user"), {}));
}
