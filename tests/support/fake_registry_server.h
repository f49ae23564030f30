#pragma once

#include "runtime/clock.h"
#include "runtime/instant.h"
#include "runtime/json_value.h"
#include "support/local_https_server.h"
#include "support/test_jwt_signer.h"

#include <QHash>
#include <QString>
#include <QList>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// The hosted registry as the client sees it, on a LocalHttpsServer:
//  - POST "/rest/v1/rpc/<name>": needs "apikey" equal to the anonymous key and a
//    "Bearer" authorization (401 otherwise), and answers with the handler set for
//    that name (404 for a name without one);
//  - GET "/auth/v1/.well-known/jwks.json": the signer's key set;
//  - POST "/auth/v1/token?grant_type=id_token" {provider "google", id_token,
//    access_token}: the auth service's sign-in with a Google ID token (its claims
//    read, not its signature): one registry user per Google subject, a session of a
//    300 s ES256 access token from the signer (iat = the server time) and a refresh
//    token; "grant_type=refresh_token" {refresh_token} renews a known refresh token
//    once (400 "invalid_grant" otherwise) within the same auth session, so its new
//    access token carries the same "session_id" (as the auth service's do); POST
//    "/auth/v1/logout" ends it (204);
//  - GET "/api/v3/PublicHolidays/<yyyy>/IN": the public-holidays service the
//    appointments fetch each year from (no key needed): the JSON array set for that
//    year, 404 for a year without one or another country. Its base address is
//    `origin()`.
//  - device enrollment, when a clinic is added with `addEnrollmentClinic`: the routes
//    "registry_v2_begin_enrollment", "registry_v2_issue_enrollment_challenge",
//    "registry_v2_submit_enrollment_proof", "registry_v2_bootstrap_first_administrator",
//    "registry_v2_get_session" and "registry_v2_prepare_emergency_recovery" answer as the
//    registry does: they check every member, recompute the request, bundle and proof digests,
//    verify the device and user-presence signatures against the keys the device enrolled,
//    authenticate each device call by its device secret (kept only as its SHA-256), spend
//    challenges and the bootstrap code once, and keep registrations per installation
//    (idempotency key). The first device of a clinic becomes its authorized administrator with
//    the clinic's bootstrap code; later devices wait for `setEnrolledDeviceStatus`.
// Handlers build their replies with `result` and `error`, which wrap the value in
// the registry's envelope {protocol_version 2, server_time, result | error}; they
// may also return any LocalHttpsResponse (a status, a redirect, an oversized or
// slow body). `failNext` / `failAll` replace the answer to any request. Any thread.
class FakeRegistryServer {
public:
    struct RpcCall {
        JsonObject body;
        QByteArray bearer;  // the token after "Bearer "
    };
    using RpcHandler = std::function<LocalHttpsResponse(const RpcCall&)>;

    explicit FakeRegistryServer(QString anonKey = QStringLiteral("test-anon-key"));
    // On the authority and loopback port given (0: the system picks), as the registry
    // stand-in serves it.
    FakeRegistryServer(QString anonKey, const TestCertificateAuthority& authority, quint16 port);
    ~FakeRegistryServer();

    struct EnrollmentClinic {
        QString clinicId;
        QString tenantId;   // the session's "license_id"
        QString joinCode;   // "license_code" of an enrollment
        QString bootstrapCode;  // 43 base64url characters; empty: the clinic has none
        QString emergencyCode;  // 43 base64url characters; empty: none
        QString googleSubject = QStringLiteral("109876543210");
        QString googleEmail = QStringLiteral("clinic@example.in");
    };
    struct EnrolledDevice {
        QString deviceId;
        QString clinicId;
        QString installationId;
        QString name;
        QString status;
        bool isAdmin = false;
        bool proofVerified = false;
        std::int64_t revision = 0;
    };
    // Adds the clinic and serves the enrollment routes (replacing handlers set for them).
    void addEnrollmentClinic(const EnrollmentClinic& clinic);
    std::optional<EnrolledDevice> enrolledDevice(const QString& deviceId) const;
    // The Google account the device reported using for Drive (empty: none or no such device).
    QString deviceDriveAccount(const QString& deviceId) const;
    QList<EnrolledDevice> enrolledDevices() const;
    // An administrator's decision ("authorized", "denied", "revoked", ...); raises the revision.
    void setEnrolledDeviceStatus(const QString& deviceId, const QString& status, bool isAdmin);
    // Lifetime of the challenges issued from now on (default 60 s).
    void setChallengeLifetimeSeconds(std::int64_t seconds);
    // The administration routes served beside the enrollment ones: the action ceremony
    // ("registry_v2_prepare_action", "registry_v2_seal_action": a prepared intent lives 60 s and
    // is sealed only with the device and presence signatures of the enrolled keys over its
    // signature input), the sealed purpose calls (each spends one sealed intent once, at the
    // clinic's current revision and epoch, bound to its exact arguments, and raises the revision;
    // a retry with the same operation id and request gets the same answer), the enrollment
    // evidence, envelope publication and fetch, the roster and the first epoch; the move of the
    // clinic to another Google account ("registry_v2_prepare_drive_rebind", a sealed purpose
    // call that keeps one preparation for 24 h; "registry_v2_claim_drive_rebind" by an
    // administrator device under an access token this server issued to the account of that
    // e-mail, which moves the clinic to it and raises its binding generation); and a device's own
    // release when it is forgotten ("registry_v2_release_device", signed with its signing key:
    // it is revoked, its installation enrols anew, and the clinic's last administrator is
    // refused "registry_last_administrator_required"); and the liveness of the clinic's registry
    // authority ("registry_v2_get_dental_authority_liveness": for an authorized device, the
    // clinic's ids, key epoch, and the revision and roster digest its snapshot token carries).
    // Every call of a clinic's device (and every enrollment) made under a registry sign-in of
    // another Google account than the clinic's is refused "registry_google_binding_mismatch",
    // but for the claim of a move; a sign-in this server did not issue is not checked.
    static const QStringList& administrationRoutes();
    // The offline recovery coordinator, as the registry's operator plays it with the clinic's
    // offline kit: completes the live emergency recovery request `requestId` (from
    // "registry_v2_prepare_emergency_recovery"). Every epoch's key is opened from its recovery
    // envelope; the clinic moves to a new epoch whose envelope for the asking device is issued by
    // "offline_recovery:<the kit's signing key id>" and brings the older keys as one archive key
    // transfer; the clinic's other devices are revoked and the asking one becomes its authorized
    // administrator (revision + 1). False, and nothing changed, when there is no such live request
    // or the clinic has no epoch or no kit (a state kept before the kit was).
    bool completeEmergencyRecovery(const QString& requestId);
    // Serves the enrollment or administration route `name` again after `onRpc` replaced it.
    void serveRoute(const QString& name);
    std::int64_t clinicKeyEpoch(const QString& clinicId) const;
    QByteArray clinicCommitment(const QString& clinicId) const;
    std::int64_t clinicRevision(const QString& clinicId) const;
    // The clinic's Google account (subject, e-mail) and binding generation.
    EnrollmentClinic clinicSettings(const QString& clinicId) const;
    std::int64_t clinicGoogleBindingGeneration(const QString& clinicId) const;
    // An access token of the registry's auth service for this Google account, as a sign-in
    // with Google's ID token would give it.
    QString googleAccessToken(const QString& subject, const QString& email);
    // The enrollment clinics' devices (with their key bundles and secret digests), spent
    // bootstrap codes, recovery keys and recovery requests, to be kept across restarts
    // (challenges are not: they live a minute).
    JsonObject enrollmentState() const;
    // Into the clinics added by addEnrollmentClinic (entries of other clinics are skipped);
    // throws std::runtime_error for a state out of shape.
    void restoreEnrollmentState(const JsonObject& state);
    // Called (on the server's thread, no lock held) after an enrollment call changed the
    // state and before its reply goes out; when it throws, the reply is "registry_internal".
    void onEnrollmentStateChanged(std::function<void()> observer);
    // The name of the call this thread is answering (empty outside a call's handler), for an
    // observer that tells one call's change from another's.
    static QString rpcBeingAnswered();

    QString origin() const { return _server.origin(); }
    // Connections the server has accepted so far (it keeps them between requests).
    int connectionCount() const { return _server.connectionCount(); }
    const QString& anonKey() const { return _anonKey; }
    TestJwtSigner& signer() { return _signer; }

    void onRpc(const QString& name, RpcHandler handler);
    // Every later request gets this answer (std::nullopt restores the routes).
    void failAll(std::optional<LocalHttpsResponse> response);

    // The registry links this Google subject to the user instead of the ID token's
    // (a substitution a sign-in must catch); std::nullopt restores the honest link.
    void setLinkedGoogleSubject(std::optional<QString> subject);
    // Every auth request gets this answer (std::nullopt restores the routes).
    void failAuth(std::optional<LocalHttpsResponse> response);
    // "id_token", "refresh_token" or "logout" (a held request counts once, when it arrives).
    int authCount(const QString& grant) const;
    // The next request of that grant is left unanswered until answerHeldAuth(), and is then
    // answered as it would be at that moment (a registry slow to renew a session).
    void holdNextAuth(const QString& grant);
    void answerHeldAuth();
    void forgetRefreshTokens();

    // The year's answer (objects with "date", "localName", "name" and the
    // service's other members); `onPublicHolidays` replaces the route's answer
    // (a status, an oversized or held body, a redirect).
    void setPublicHolidays(int year, const JsonArray& holidays);
    void onPublicHolidays(std::function<LocalHttpsResponse(int year)> handler);
    int publicHolidaysCount() const;
    // A few of India's national holidays of that year, as the service lists them.
    static JsonArray indiaPublicHolidays(int year);
    int rpcCount(const QString& name) const;
    int jwksCount() const;
    std::optional<RpcCall> lastCall(const QString& name) const;

    // The time the envelopes carry (default 2026-01-01T00:00:00.000Z).
    void setServerTime(Instant time);
    // The envelopes and sessions carry this clock's time instead (nullptr: the set time).
    // The clock outlives the server.
    void setClock(const Clock* clock);
    // Sessions are signed by this signer from now on.
    void setSigner(TestJwtSigner signer);
    // The auth service's users and live refresh tokens, to be kept across restarts:
    // {"users":[{"subject","id"}], "refresh_tokens":[{"token","id","subject","email"}]}.
    JsonObject authState() const;
    void restoreAuthState(const JsonObject& state);
    // Called (on the server's thread, no lock held) after a sign-in, refresh or
    // log-out changed the auth state.
    void onAuthStateChanged(std::function<void()> observer);
    // The server's time is the system clock's from now on (a live stand-in for the program).
    void followSystemClock();
    LocalHttpsResponse result(const JsonObject& result) const;
    LocalHttpsResponse error(const QString& code) const;
    // The envelope with its members as given, for replies out of shape.
    static LocalHttpsResponse envelope(const JsonObject& members);

private:
    LocalHttpsResponse answer(const LocalHttpsRequest& request);
    Instant now() const;  // with the lock held
    struct Enrollment;
    LocalHttpsResponse enrollmentRoute(const QString& name, const RpcCall& call);
    LocalHttpsResponse administrationRoute(const QString& name, const RpcCall& call);
    // The Google subject of the registry user a call's access token was issued to (lock held);
    // nothing for a token this auth service does not know.
    std::optional<QString> bearerSubject(const QByteArray& bearer) const;
    std::unique_ptr<Enrollment> _enrollment;

    QString _anonKey;
    TestJwtSigner _signer;
    mutable std::mutex _mutex;
    QHash<QString, RpcHandler> _handlers;
    QHash<QString, int> _counts;
    QHash<QString, RpcCall> _lastCalls;
    int _jwksCount = 0;
    struct AuthUser {
        QString id;
        QString subject;
        QString email;
        QString session;  // the auth session a refresh token renews (empty: a new one)
    };
    LocalHttpsResponse auth(const LocalHttpsRequest& request);
    LocalHttpsResponse session(const AuthUser& user);
    std::optional<QString> _linkedSubject;
    std::optional<LocalHttpsResponse> _failAuth;
    QHash<QString, QString> _userIds;           // Google subject -> user id
    QHash<QString, AuthUser> _refreshTokens;    // refresh token -> user
    QHash<QString, AuthUser> _accessTokens;     // access token issued -> user (the linked subject)
    QHash<QString, int> _authCounts;
    QStringList _heldGrants;
    QHash<int, JsonArray> _holidays;
    std::function<LocalHttpsResponse(int)> _holidayHandler;
    int _holidayCount = 0;
    std::optional<LocalHttpsResponse> _failAll;
    Instant _serverTime = Instant::fromUtc(2026, 1, 1);
    const Clock* _clock = nullptr;
    std::function<void()> _authObserver;
    std::function<void()> _enrollmentObserver;
    LocalHttpsServer _server;  // last: it starts answering once everything above exists
};
