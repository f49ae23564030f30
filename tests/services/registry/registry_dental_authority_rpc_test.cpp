// The registry dental authority liveness call: the decoder accepts only the exactly shaped reply
// (each fault with its code), and over TLS against the registry stand-in the call carries the
// device credential, reads the clinic's live authority, and fails closed on redirects, statuses,
// oversized or held bodies and an unusable origin.

#include "support/registry_test_clinic.h"

#include "runtime/json_writer.h"
#include "services/registry/default_registry_dental_authority_rpc.h"
#include "services/registry/registry_access_token_verifier.h"
#include "services/registry/bounded_byte_stream_exception.h"
#include "services/registry/registry_dental_authority_liveness_invalid.h"
#include "services/registry/registry_dental_authority_response_reader.h"
#include "services/registry/registry_google_session_required.h"
#include "services/registry/registry_jwks_client.h"
#include "services/registry/secure_supabase_local_storage.h"
#include "services/registry/supabase_auth_client.h"
#include "services/registry/supabase_registry_dental_authority_raw_rpc.h"
#include "services/registry/supabase_registry_snapshot_watermark_rpc.h"
#include "support/test_jwt_signer.h"

#include <gtest/gtest.h>

using namespace registrytest;

namespace {

// The id passed to the decoder as the expected device and also written as the actor in the good
// result, so changing either side alone gives a mismatch. Both ids contain hex letters, which is
// what makes the upper-case cases further down differ from them.
const QString kDevice = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
const QString kLicense = QStringLiteral("5a1c0d2e-3b4f-4a6d-8e9f-0a1b2c3d4e5f");

// The smallest accepted result: exactly eight members, each valid. The certificate id is built
// from the license id, because the decoder compares the two. Cases start from this object and
// change one member, so the code that comes back can be tied to that change.
JsonObject goodResult()
{
    return JsonObject{{QStringLiteral("actor_device_id"), kDevice},
                      {QStringLiteral("authority_certificate_id"), QStringLiteral("registry.") + kLicense},
                      {QStringLiteral("authorization_revision"), 7},
                      {QStringLiteral("clinic_id"), QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7")},
                      {QStringLiteral("key_epoch"), 3},
                      {QStringLiteral("license_id"), kLicense},
                      {QStringLiteral("roster_sha256"), QString(64, u'e')},
                      {QStringLiteral("server_revision"), 12}};
}

// Wraps the given members in the two that each reply carries. Inserting replaces a member of the
// same name, so a caller may also override the protocol version or the server time.
JsonObject envelope(JsonObject members)
{
    JsonObject o{{QStringLiteral("protocol_version"), 2}, {QStringLiteral("server_time"), "2026-03-02T04:30:00.250Z"}};
    for (const QString& key : members.keys())
        o.insert(key, members.value(key));
    return o;
}

QByteArray bytesOf(const JsonObject& o) { return JsonWriter::write(JsonValue(o)); }

// The code the decoder refuses the reply with (empty: decoded).
QString codeOf(const QByteArray& reply)
{
    // Only these two exception types are turned into text; any other escapes and fails the test
    // instead of passing as a refusal. The "denied:" prefix keeps a well-formed refusal by the
    // registry apart from a malformed reply, even if both were to carry the same code.
    try {
        (void)DefaultRegistryDentalAuthorityRpc::decode(reply, kDevice);
    } catch (const RegistryDentalAuthorityLivenessInvalid& e) {
        return e.code();
    } catch (const RegistryAuthorizationDenied& e) {
        return QStringLiteral("denied:") + e.code();
    }
    return QString();
}

// A complete reply with one result member replaced. The envelope stays valid, so the decoder gets
// as far as the result before it finds a fault.
QByteArray withResult(const char* member, JsonValue value)
{
    JsonObject result = goodResult();
    result.insert(QLatin1String(member), std::move(value));
    return bytesOf(envelope(JsonObject{{QStringLiteral("result"), result}}));
}

// Works one level up from withResult: a known name such as server_time is replaced, while a new
// name such as note becomes an additional member beside a valid result.
QByteArray withTop(const char* member, JsonValue value)
{
    JsonObject o = envelope(JsonObject{{QStringLiteral("result"), goodResult()}});
    o.insert(QLatin1String(member), std::move(value));
    return bytesOf(o);
}

}  // namespace

TEST(RegistryDentalAuthorityRpc, DecodesTheExactReplyIntoTheLiveness)
{
    const VerifiedRegistryAuthorityLiveness live =
        DefaultRegistryDentalAuthorityRpc::decode(bytesOf(envelope(JsonObject{{QStringLiteral("result"), goodResult()}})), kDevice);
    EXPECT_EQ(live.actorDeviceId, kDevice);
    EXPECT_EQ(live.authorityCertificateId, QStringLiteral("registry.") + kLicense);
    // The tenant id is taken from the reply's license_id; no member of the reply is named after
    // the tenant.
    EXPECT_EQ(live.registryTenantId, kLicense);
    EXPECT_EQ(live.clinicId, u"7c9e6679-7425-40de-944b-e07fc1f90ae7");
    EXPECT_EQ(live.authorizationRevision, 7);
    EXPECT_EQ(live.keyEpoch, 3);
    EXPECT_EQ(live.serverRevision, 12);
    EXPECT_EQ(live.rosterSha256, QString(64, u'e'));
    // The fraction has to survive decoding: 04:30:00.250Z is 04:30 plus 250 milliseconds, and a
    // decoder that dropped it would still get the other fields right.
    EXPECT_EQ(live.serverTime, Instant::fromUtc(2026, 3, 2, 4, 30).plusMillis(250));
}

TEST(RegistryDentalAuthorityRpc, RefusesEveryOtherReplyWithTheFirstFailingPartsCode)
{
    JsonObject nine = goodResult();
    nine.insert(QStringLiteral("extra"), 1);
    // Three envelope-level faults and a ninth result member in one reply. Expecting only
    // protocol_version pins the order of the checks: the version is judged before the time and
    // before the result.
    JsonObject wrongAll = envelope(JsonObject{{QStringLiteral("result"), nine}});
    wrongAll.insert(QStringLiteral("protocol_version"), 1);
    wrongAll.insert(QStringLiteral("server_time"), "yesterday");
    // Builds a reply with an error in place of the result, since a reply holding both is refused
    // for its keys before the error is looked at.
    const auto error = [](JsonValue e) { return bytesOf(envelope(JsonObject{{QStringLiteral("error"), std::move(e)}})); };
    QByteArray duplicate = bytesOf(envelope(JsonObject{{QStringLiteral("result"), goodResult()}}));
    // The repeated member is made by editing the text, as inserting into a JsonObject replaces
    // rather than repeats. This relies on the writer putting no space after the colon: without a
    // match the reply would stay good and the case would fail. Both copies hold 2, so it is the
    // repetition that is refused, not a conflict of values.
    duplicate.replace("\"protocol_version\":2", "\"protocol_version\":2,\"protocol_version\":2");

    struct Case {
        const char* name;
        QByteArray reply;
        const char* code;
    };
    // Some inputs sit right at a limit. The nested license makes five levels: reply, result, a, b,
    // array. A valid certificate id is 9 characters of "registry." plus 36 of the license, 45 in
    // all, so one more x makes 46. The key epoch 9007199254740992 is 2^53, one above the largest
    // accepted value. The other tenant's certificate is well formed and fails only because its id
    // differs from license_id.
    const Case cases[] = {
        {"not JSON", "{\"protocol_version\":", "response"},
        {"an array", "[1,2]", "response"},
        {"a repeated member", duplicate, "response"},
        {"deeper than four", withResult("license_id", JsonObject{{"a", JsonObject{{"b", JsonArray{1}}}}}), "response"},
        {"protocol 1, every other member wrong too", bytesOf(wrongAll), "protocol_version"},
        {"server time without milliseconds", withTop("server_time", "2026-03-02T04:30:00Z"), "server_time"},
        {"the 30th of February", withTop("server_time", "2026-02-30T04:30:00.000Z"), "server_time"},
        {"a member beside the result", withTop("note", "x"), "response.keys"},
        {"result and error", withTop("error", JsonObject{{"code", "registry_device_denied"}}), "response.keys"},
        {"a result that is not an object", withTop("result", "ok"), "result"},
        {"a ninth result member", bytesOf(envelope(JsonObject{{QStringLiteral("result"), nine}})), "result.keys"},
        {"an error that is not an object", error("registry_device_denied"), "error"},
        {"an error with a message", error(JsonObject{{"code", "registry_device_denied"}, {"message", "no"}}), "error.keys"},
        {"an unknown error code", error(JsonObject{{"code", "registry_exploded"}}), "error.code"},
        {"an error code that is a number", error(JsonObject{{"code", 3}}), "error.code"},
        {"a known error code", error(JsonObject{{"code", "registry_device_denied"}}), "denied:registry_device_denied"},
        {"an upper-case license", withResult("license_id", kLicense.toUpper()), "result.license_id"},
        {"another tenant's certificate",
         withResult("authority_certificate_id", "registry.6a1c0d2e-3b4f-4a6d-8e9f-0a1b2c3d4e5f"), "result.authority_certificate_id"},
        {"a certificate over 45 bytes", withResult("authority_certificate_id", QStringLiteral("registry.") + kLicense + u'x'),
         "result.authority_certificate_id"},
        {"another actor", withResult("actor_device_id", "1f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40"), "result.actor_device_id"},
        {"an upper-case actor", withResult("actor_device_id", kDevice.toUpper()), "result.actor_device_id"},
        {"authorization revision 0", withResult("authorization_revision", 0), "result.authorization_revision"},
        {"an upper-case clinic", withResult("clinic_id", "7C9E6679-7425-40DE-944B-E07FC1F90AE7"), "result.clinic_id"},
        {"key epoch above 2^53 - 1", withResult("key_epoch", JsonValue(9007199254740992LL)), "result.key_epoch"},
        {"a short roster digest", withResult("roster_sha256", QString(63, u'e')), "result.roster_sha256"},
        {"a server revision as text", withResult("server_revision", "12"), "result.server_revision"},
    };
    // A mismatch is recorded without stopping the loop, so one run reports each failing case by
    // its name.
    for (const Case& c : cases)
        EXPECT_EQ(codeOf(c.reply), QLatin1String(c.code)) << c.name;
    EXPECT_EQ(RegistryDentalAuthorityLivenessInvalid(QStringLiteral("transport")).text(),
              u"RegistryDentalAuthorityLivenessInvalid(transport)");
}

namespace {

// An enrolled administrator of the stand-in's clinic, signed in to the registry with the clinic's
// Google account, and the liveness call as the wiring builds it.
struct Liveness {
    Registry registry;
    // Declared after the registry because it is built from it; members are constructed in
    // declaration order and destroyed in reverse, so the registry outlives the installation.
    Installation admin{registry};
    std::shared_ptr<SecureSupabaseLocalStorage> sessions;
    std::shared_ptr<SupabaseAuthClient> auth;

    Liveness()
    {
        // Joining comes first because request() reads the device credential that the installation
        // holds. The bootstrap argument sets this device apart from the one that joins without it
        // later and is denied.
        admin.join(QStringLiteral("Reception"), kBootstrap);
        sessions = std::make_shared<SecureSupabaseLocalStorage>(
            std::make_shared<SerializedSecureStorage>(std::make_shared<InMemorySecureStorage>()),
            RegistryOrigin::parse(registry.server.origin()).sessionKey());
        sessions->initialize();
        auth = std::make_shared<SupabaseAuthClient>(registry.http, RegistryOrigin::parse(registry.server.origin()),
                                                    registry.server.anonKey(), sessions, registry.clock);
    }

    // Kept out of the constructor so that a test can also exercise the call while no session
    // exists. request() dereferences the current session, so this must run before it.
    void signIn()
    {
        TestJwtSigner google;
        const QString idToken = google.sign(JsonObject{{QStringLiteral("iss"), "https://accounts.google.com"},
                                                       {QStringLiteral("sub"), "109876543210"},
                                                       {QStringLiteral("email"), "clinic@example.in"}});
        auth->signInWithIdToken(idToken, QStringLiteral("ya29.token"), QString());
    }

    std::shared_ptr<SupabaseRegistryDentalAuthorityRawRpc> raw(const QString& origin = QString(),
                                                              std::shared_ptr<RegistryHttpClient> http = nullptr)
    {
        return std::make_shared<SupabaseRegistryDentalAuthorityRawRpc>(
            auth, http ? http : registry.http, origin.isEmpty() ? registry.server.origin() : origin, registry.server.anonKey());
    }

    RegistryDentalAuthorityRequestSnapshot request(Installation& device)
    {
        // Held in a named local so that the view of the secret stays valid while the snapshot is
        // built from it. The fixed 1 and the 64 f characters satisfy the snapshot's checks; the
        // request body carries just the device id and the secret.
        const RegistryDeviceCredential credential = device.credentials->read();
        return RegistryDentalAuthorityRequestSnapshot::checked(
            auth->currentSession()->accessToken,
            RegistryDentalAuthorityCredentialSnapshot::checked(credential.deviceId, 1, QString(64, u'f'),
                                                               credential.deviceSecret.view()));
    }

    // Runs the whole path, from building the request through sending to decoding, and returns an
    // empty string on success. Liveness faults come back as their bare code, while other errors of
    // the family are prefixed with their type name. A denial therefore cannot be mistaken for an
    // expected code such as transport.
    QString failureOf(const std::shared_ptr<RegistryDentalAuthorityRawRpc>& rawRpc)
    {
        try {
            (void)DefaultRegistryDentalAuthorityRpc(rawRpc).fetch(request(admin));
        } catch (const RegistryDentalAuthorityLivenessInvalid& e) {
            return e.code();
        } catch (const HalvyraError& e) {
            return QString::fromLatin1(e.typeName()) + u':' + e.code();
        }
        return QString();
    }
};

}  // namespace

TEST(RegistryDentalAuthorityRpc, ReadsTheClinicsLiveAuthorityFromTheRegistryOverTls)
{
    Liveness l;
    l.signIn();
    const VerifiedRegistryAuthorityLiveness live = DefaultRegistryDentalAuthorityRpc(l.raw()).fetch(l.request(l.admin));
    EXPECT_EQ(live.actorDeviceId, l.admin.deviceId);
    EXPECT_EQ(live.clinicId, kClinic);
    EXPECT_EQ(live.registryTenantId, kTenant);
    EXPECT_EQ(live.authorityCertificateId, QStringLiteral("registry.") + kTenant);
    EXPECT_EQ(live.keyEpoch, l.registry.server.clinicKeyEpoch(kClinic));

    // The request is exactly the credential, and the liveness states what the signed roster does.
    const std::optional<FakeRegistryServer::RpcCall> call =
        l.registry.server.lastCall(QStringLiteral("registry_v2_get_dental_authority_liveness"));
    // Stops the test here if no call was recorded, because the lines below dereference it.
    ASSERT_TRUE(call);
    EXPECT_EQ(call->body.keys(), QStringList{QStringLiteral("p_request")});
    EXPECT_EQ(call->body.value(QStringLiteral("p_request")).toObject().keys(),
              (QStringList{QStringLiteral("device_id"), QStringLiteral("device_secret")}));
    // The access token travels as the bearer and is absent from the body, whose members are pinned
    // to the two credential fields above.
    EXPECT_EQ(call->bearer, l.auth->currentSession()->accessToken.toUtf8());
    const auto verifier = std::make_shared<RegistryAccessTokenVerifier>(
        std::make_shared<RegistryJwksClient>(l.registry.http, RegistryOrigin::parse(l.registry.server.origin()),
                                             l.registry.server.anonKey(), l.registry.clock),
        l.registry.clock);
    // The lambda captures its own copy of the shared pointer, so the credential store stays alive
    // as long as the watermark call may ask for it.
    auto credentials = l.admin.credentials;
    const SupabaseRegistrySnapshotWatermarkRpc watermark(
        l.registry.invoker,
        [credentials] {
            const RegistryDeviceCredential held = credentials->read();
            return DefaultRegistrySessionRpc::Credential{held.deviceId, held.deviceSecretText()};
        },
        verifier, l.admin.device);
    const auto snapshot = watermark.fetch(QStringLiteral("DEVA1234"));
    // Fetched again right after the snapshot, so that the digest and both revisions are compared
    // between neighbouring reads; the earlier reading is not used for this.
    const VerifiedRegistryAuthorityLiveness after = DefaultRegistryDentalAuthorityRpc(l.raw()).fetch(l.request(l.admin));
    EXPECT_EQ(after.rosterSha256, snapshot.claim.rosterSha256);
    EXPECT_EQ(after.serverRevision, snapshot.claim.serverRevision);
    EXPECT_EQ(after.authorizationRevision, snapshot.claim.authorizationRevision);

    // A device the clinic has not authorized is refused by the registry.
    Installation waiting(l.registry);
    // Joins without the bootstrap argument. The request below still uses the administrator's
    // signed-in session, so the device credential is the only thing that differs from the
    // successful call.
    waiting.join(QStringLiteral("Consult room"));
    try {
        (void)DefaultRegistryDentalAuthorityRpc(l.raw()).fetch(l.request(waiting));
        ADD_FAILURE() << "an unauthorized device got the liveness";
    } catch (const RegistryAuthorizationDenied& e) {
        EXPECT_EQ(e.code(), u"registry_device_denied");
    }
}

TEST(RegistryDentalAuthorityResponseReader, ReadsAtMost2048BytesWithinTheBudget)
{
    using std::chrono::microseconds;
    const QByteArray half(1024, 'a');
    // An absent declared length is different from a declared zero. The failure text is compared
    // with the error's message, not with a code.
    struct Case {
        const char* name;
        std::vector<QByteArray> chunks;
        std::optional<std::int64_t> declared;
        microseconds remaining;
        const char* failure;  // empty: read
    };
    // Two halves of 1024 make exactly 2048 and pass even with one microsecond left, so the budget
    // fails only at zero or below. The empty chunk in the middle must not end the body early. A
    // declared 2049 is refused although only 1024 bytes are supplied, and the case with no time
    // left has a fitting length, so time alone can refuse it.
    const Case cases[] = {
        {"two chunks of exactly 2048 bytes", {half, half}, 2048, microseconds(1), ""},
        {"no declared length", {half, QByteArray(), half}, std::nullopt, microseconds(1), ""},
        {"an empty body", {}, 0, microseconds(20'000'000), ""},
        {"one byte over, in the last chunk", {half, half, QByteArray("x")}, std::nullopt, microseconds(1),
         "registry_dental_authority_response_too_large"},
        {"a declared length of 2049", {half}, 2049, microseconds(1), "registry_dental_authority_response_too_large"},
        {"no time left", {half}, 1024, microseconds(0), "Registry dental authority request timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString failure;
        QByteArray bytes;
        try {
            bytes = RegistryDentalAuthorityResponseReader::read(c.chunks, c.declared, c.remaining);
        } catch (const HalvyraError& e) {
            failure = e.message();
        }
        EXPECT_EQ(failure, QLatin1String(c.failure));
        // Bytes are compared only after a successful read, where they must be the chunks joined in
        // order with nothing lost.
        if (failure.isEmpty()) {
            QByteArray joined;
            for (const QByteArray& chunk : c.chunks)
                joined += chunk;
            EXPECT_EQ(bytes, joined);
        }
    }
    // The table checks messages only; these two check the exception types. They also cover a
    // single chunk that is too large by itself, and a negative budget, which times out even when
    // there is no body to read.
    EXPECT_THROW(RegistryDentalAuthorityResponseReader::read({QByteArray(2049, 'b')}, std::nullopt, microseconds(1)),
                 BoundedByteStreamException);
    EXPECT_THROW(RegistryDentalAuthorityResponseReader::read({}, std::nullopt, microseconds(-5)),
                 RegistryDentalAuthorityRequestTimeout);
}

TEST(RegistryDentalAuthorityRpc, FailsClosedOnEveryTransportFault)
{
    Liveness l;
    l.signIn();
    const QString rpc = QStringLiteral("registry_v2_get_dental_authority_liveness");
    FakeRegistryServer& server = l.registry.server;
    // The actor is replaced by the administrator's own device id, because a reply that names
    // another device is refused. With kDevice left in place the accepted cases would fail on
    // result.actor_device_id.
    const QByteArray good = bytesOf(envelope(JsonObject{{QStringLiteral("result"), [&] {
                                                             JsonObject r = goodResult();
                                                             r.insert(QStringLiteral("actor_device_id"), l.admin.deviceId);
                                                             return r;
                                                         }()}}));
    // Trailing spaces are legal JSON whitespace, so padding changes the length and nothing else.
    // The requested size must not be below the length of the good reply, which is a few hundred
    // bytes.
    const auto padded = [&](qsizetype size) { return good + QByteArray(size - good.size(), ' '); };

    struct Case {
        const char* name;
        LocalHttpsResponse reply;
        const char* code;
    };
    // The body itself is small and valid, so the refusal can only come from the declared length.
    LocalHttpsResponse declaredOver = LocalHttpsResponse::json(200, good);
    declaredOver.declaredLength = 2049;
    LocalHttpsResponse cutShort = LocalHttpsResponse::json(200, good);
    // Promises ten bytes more than are sent. What arrives is already complete JSON, yet it must
    // count as a transport fault, since the body did not end where the head said it would.
    cutShort.declaredLength = good.size() + 10;
    // Size faults are reported as response and delivery or status faults as transport. The 500
    // carries a perfectly good body, which shows that the status is enough to refuse a reply.
    // Sending the body in pieces of 100 bytes is no fault and decodes as usual.
    const Case cases[] = {
        {"exactly 2048 bytes", LocalHttpsResponse::json(200, padded(2048)), ""},
        {"2049 bytes", LocalHttpsResponse::json(200, padded(2049)), "response"},
        {"a declared length of 2049", declaredOver, "response"},
        {"a body cut short", cutShort, "transport"},
        {"a redirect", LocalHttpsResponse::redirect(301, "https://elsewhere.example/"), "transport"},
        {"a server error", LocalHttpsResponse::json(500, good), "transport"},
        {"a chunked body", [&] {
             LocalHttpsResponse r = LocalHttpsResponse::json(200, good);
             r.chunkBytes = 100;
             return r;
         }(), ""},
    };
    for (const Case& c : cases) {
        // Each round replaces the handler of the one before. The reply is captured by value, so
        // the handler holds its own copy and does not depend on the loop variable.
        server.onRpc(rpc, [reply = c.reply](const FakeRegistryServer::RpcCall&) { return reply; });
        EXPECT_EQ(l.failureOf(l.raw()), QLatin1String(c.code)) << c.name;
    }

    // A head that never brings its body runs out of the (here short) budget.
    server.onRpc(rpc, [good](const FakeRegistryServer::RpcCall&) {
        LocalHttpsResponse r = LocalHttpsResponse::json(200, good);
        r.delivery = LocalHttpsResponse::Delivery::HeadThenHold;
        return r;
    });
    // A separate client, so the short budget of 300 milliseconds does not touch the shared one. It
    // needs the test authority's certificates as well; without them the TLS handshake would fail
    // and the result would not be a timeout.
    const auto shortBudget = std::make_shared<RegistryHttpClient>(
        RegistryHttpClient::Options{std::chrono::milliseconds(300), TestCertificateAuthority::shared().caCertificates()});
    EXPECT_EQ(l.failureOf(l.raw(QString(), shortBudget)), u"timeout");
    shortBudget->close();
}

TEST(RegistryDentalAuthorityRpc, NeedsAGoogleSignInAndABareHttpsOriginBeforeAnythingIsSent)
{
    Liveness l;
    const QString rpc = QStringLiteral("registry_v2_get_dental_authority_liveness");
    // Calls the raw layer directly, because request() cannot be built without a session. The token
    // is not empty, so the missing sign-in is the only reason left to refuse.
    try {
        (void)l.raw()->invoke("{}", QStringLiteral("token"));
        ADD_FAILURE() << "sent without a sign-in";
    } catch (const RegistryGoogleSessionRequired&) {
    }
    l.signIn();
    const QString origin = l.registry.server.origin();
    // Each origin departs from the good one in a single way: a path, plain http, a query, a
    // fragment, or user info. The sign-in is already done, so the origin is what gets refused.
    for (const QString& bad : {origin + QStringLiteral("/api"), QString(origin).replace(QStringLiteral("https:"), QStringLiteral("http:")),
                               origin + QStringLiteral("/?x=1"), origin + QStringLiteral("#top"),
                               QString(origin).replace(QStringLiteral("https://"), QStringLiteral("https://user@"))})
        EXPECT_EQ(l.failureOf(l.raw(bad)), u"configuration") << qPrintable(bad);
    // Zero calls covers both the attempt without a sign-in and all the bad origins: they were
    // refused before reaching the registry, not answered with an error by it.
    EXPECT_EQ(l.registry.server.rpcCount(rpc), 0);
    // The reverse of the first attempt: a session exists now but the token is empty, and that
    // raises the same exception.
    try {
        (void)l.raw()->invoke("{}", QString());
        ADD_FAILURE() << "sent without a token";
    } catch (const RegistryGoogleSessionRequired&) {
    }
    // A single trailing slash still counts as a bare origin. The empty string means the full call
    // succeeded, so the slash did not spoil the address that was built from it.
    EXPECT_EQ(l.failureOf(l.raw(origin + QStringLiteral("/"))), QString());
}
