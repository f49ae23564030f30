// The clinic's move to another Google account against the registry stand-in on 127.0.0.1: the
// administrator prepares it under the sealed ceremony, signs in as the new account and claims it;
// the registry moves the clinic only for that account, once, and the device's session follows.

#include "support/registry_test_clinic.h"
#include "runtime/format_error.h"
#include "services/registry/default_registry_drive_rebind_coordinator.h"
#include "services/registry/registry_authorization_unavailable.h"
#include "services/registry/registry_utc_time.h"
#include "utils/identifier_validators.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace registrytest;

namespace {
const QString kNewSubject = QStringLiteral("104000000000000000777");
const QString kNewEmail = QStringLiteral("new.clinic@example.in");
const QString kPrepare = QStringLiteral("registry_v2_prepare_drive_rebind");
const QString kClaim = QStringLiteral("registry_v2_claim_drive_rebind");

// A clinic whose first administrator A has approved B (authorized, not an administrator).
struct Clinic {
    Registry registry;
    Installation a{registry};
    Installation b{registry};

    Clinic()
    {
        a.join(QStringLiteral("Reception"), kBootstrap);
        b.join(QStringLiteral("Dental chair 2"));
        (void)a.admin.approval->approvePendingDevice(b.deviceId);
        (void)b.setup.refreshAuthorizedSession();
    }
    int calls(const QString& name) const { return registry.server.rpcCount(name); }
};
}  // namespace

TEST(RegistryDriveRebind, TheAdministratorMovesTheClinicToTheNamedAccountOnce)
{
    Clinic clinic;
    Registry& registry = clinic.registry;
    Installation& a = clinic.a;
    const std::int64_t revision = registry.server.clinicRevision(kClinic);
    const int prompts = a.device->prompts;

    // The e-mail is trimmed and lower-cased; the person confirms once, binding it.
    const DriveRebindPreparation prepared = a.admin.rebind->prepareRebind(QStringLiteral("  New.Clinic@Example.IN "));
    EXPECT_EQ(a.device->prompts, prompts + 1);
    EXPECT_EQ(a.device->lastReason, QStringLiteral("rebindDriveAccount"));
    EXPECT_EQ(prepared.expectedEmail, kNewEmail);
    EXPECT_TRUE(IdentifierValidators::isCanonicalLowercaseUuid(prepared.pendingId));
    EXPECT_TRUE(registry.clock.now() < prepared.expiresAt);
    EXPECT_EQ(registry.server.clinicRevision(kClinic), revision + 1);
    // Nothing moved yet.
    EXPECT_EQ(registry.server.clinicSettings(kClinic).googleEmail, QStringLiteral("clinic@example.in"));
    EXPECT_EQ(registry.server.clinicGoogleBindingGeneration(kClinic), 1);

    // Still under a sign-in the registry does not know, or as another account: refused as a
    // denial, so not asked twice, and nothing moves.
    EXPECT_EQ(thrownMessage<RegistryAuthorizationDenied>([&] { a.admin.rebind->claimRebind(prepared.pendingId); }),
              QStringLiteral("registry_google_identity_required"));
    EXPECT_EQ(clinic.calls(kClaim), 1);
    registry.signInAs(QStringLiteral("104000000000000000888"), QStringLiteral("someone.else@example.in"));
    EXPECT_EQ(thrownMessage<RegistryAuthorizationDenied>([&] { a.admin.rebind->claimRebind(prepared.pendingId); }),
              QStringLiteral("registry_rebind_email_mismatch"));
    EXPECT_EQ(clinic.calls(kClaim), 2);
    EXPECT_EQ(registry.server.clinicGoogleBindingGeneration(kClinic), 1);

    // As the named account: the clinic moves, and this device's session is the new account's.
    registry.signInAs(kNewSubject, kNewEmail);
    const RegistrySession moved = a.admin.rebind->claimRebind(prepared.pendingId);
    EXPECT_EQ(moved.deviceId, a.deviceId);
    EXPECT_TRUE(moved.isAuthorized());
    EXPECT_EQ(moved.googleSubject, kNewSubject);
    EXPECT_EQ(moved.googleDisplayEmail, kNewEmail);
    EXPECT_EQ(moved.googleBindingGeneration, 2);
    EXPECT_EQ(registry.server.clinicSettings(kClinic).googleSubject, kNewSubject);
    EXPECT_EQ(registry.server.clinicGoogleBindingGeneration(kClinic), 2);
    const std::optional<RegistrySession> held = a.lifecycle->currentSession();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->googleSubject, kNewSubject);
    EXPECT_TRUE(a.lifecycle->currentLease());

    // Asked again by the same account (a reply that was lost): the same move, not a second one.
    const RegistrySession again = a.admin.rebind->claimRebind(prepared.pendingId);
    EXPECT_EQ(again.googleBindingGeneration, 2);
    EXPECT_EQ(again.authorizationRevision, moved.authorizationRevision);
    // Another account cannot take the spent preparation.
    registry.signInAs(QStringLiteral("104000000000000000888"), QStringLiteral("someone.else@example.in"));
    EXPECT_EQ(thrownMessage<RegistryAuthorizationDenied>([&] { a.admin.rebind->claimRebind(prepared.pendingId); }),
              QStringLiteral("registry_rebind_conflict"));
    EXPECT_EQ(registry.server.clinicSettings(kClinic).googleSubject, kNewSubject);

    // The stand-in keeps the move across a restart.
    const JsonObject state = registry.server.enrollmentState();
    FakeRegistryServer restarted;
    restarted.addEnrollmentClinic({kClinic, kTenant, kJoinCode, kBootstrap, QString()});
    restarted.restoreEnrollmentState(state);
    EXPECT_EQ(restarted.clinicSettings(kClinic).googleEmail, kNewEmail);
    EXPECT_EQ(restarted.clinicGoogleBindingGeneration(kClinic), 2);
}

TEST(RegistryDriveRebind, RefusalsBeforeTheRegistryAndAtIt)
{
    Clinic clinic;
    Registry& registry = clinic.registry;
    Installation& a = clinic.a;
    Installation& b = clinic.b;
    const std::int64_t revision = registry.server.clinicRevision(kClinic);
    const int sessions = clinic.calls(QStringLiteral("registry_v2_get_session"));

    // A malformed e-mail: refused before the registry or the person is asked.
    for (const QString& email : {QStringLiteral("no-at-sign"), QStringLiteral("a@b@c"), QStringLiteral("x@"),
                                 QStringLiteral("two words@example.in"), QString(255, u'a') + QStringLiteral("@x.in")}) {
        SCOPED_TRACE(email.left(40).toStdString());
        EXPECT_EQ(thrownMessage<FormatError>([&] { a.admin.rebind->prepareRebind(email); }),
                  QStringLiteral("invalid rebind email"));
    }
    EXPECT_EQ(clinic.calls(QStringLiteral("registry_v2_get_session")), sessions);

    // A device that is no administrator: refused after the session, before any ceremony.
    const int prompts = b.device->prompts;
    EXPECT_EQ(thrownMessage<RegistryAuthorizationMismatch>([&] { b.admin.rebind->prepareRebind(kNewEmail); }),
              QStringLiteral("rebind_admin_required"));
    EXPECT_EQ(b.device->prompts, prompts);
    EXPECT_EQ(clinic.calls(QStringLiteral("registry_v2_prepare_action")), 1);  // the approval's alone

    // A cancelled confirmation changes nothing at the registry.
    a.device->refuse = DeviceUserPresenceOutcome::cancelled;
    EXPECT_THROW(a.admin.rebind->prepareRebind(kNewEmail), DeviceUserPresenceRefused);
    a.device->refuse.reset();
    EXPECT_EQ(clinic.calls(kPrepare), 0);
    EXPECT_EQ(registry.server.clinicRevision(kClinic), revision);

    // The clinic's own account is nothing to move.
    EXPECT_EQ(thrownMessage<RegistryAuthorizationDenied>([&] { a.admin.rebind->prepareRebind(QStringLiteral("clinic@example.in")); }),
              QStringLiteral("registry_rebind_conflict"));
    EXPECT_EQ(registry.server.clinicRevision(kClinic), revision);

    // A pending id that is not a canonical lower-case UUID is never sent; neither is an unknown one accepted.
    const int claims = clinic.calls(kClaim);
    EXPECT_EQ(thrownMessage<RegistryAuthorizationMismatch>(
                  [&] { a.admin.rebind->claimRebind(QStringLiteral("3F2B8C1E-7A4D-4E2F-9B1C-5D6E7F8A9B0C")); }),
              QStringLiteral("pending_id"));
    EXPECT_EQ(clinic.calls(kClaim), claims);
    registry.signInAs(kNewSubject, kNewEmail);
    EXPECT_EQ(thrownMessage<RegistryAuthorizationDenied>(
                  [&] { a.admin.rebind->claimRebind(QStringLiteral("3f2b8c1e-7a4d-4e2f-9b1c-5d6e7f8a9b0c")); }),
              QStringLiteral("registry_rebind_conflict"));
    // Only an administrator device claims, even under the right account.
    registry.signOut();
    const DriveRebindPreparation prepared = a.admin.rebind->prepareRebind(kNewEmail);
    registry.signInAs(kNewSubject, kNewEmail);
    EXPECT_EQ(thrownMessage<RegistryAuthorizationDenied>([&] { b.admin.rebind->claimRebind(prepared.pendingId); }),
              QStringLiteral("registry_admin_required"));
    EXPECT_EQ(registry.server.clinicGoogleBindingGeneration(kClinic), 1);
}

TEST(RegistryDriveRebind, AFailedClaimIsAskedOnceMoreAndAnAnswerOutOfShapeIsRefused)
{
    Clinic clinic;
    Registry& registry = clinic.registry;
    Installation& a = clinic.a;
    const DriveRebindPreparation prepared = a.admin.rebind->prepareRebind(kNewEmail);
    registry.signInAs(kNewSubject, kNewEmail);

    // The first claim does not reach the registry's answer (a 503): asked once more, it moves.
    std::atomic<int> failures{1};
    registry.server.onRpc(kClaim, [&](const FakeRegistryServer::RpcCall&) {
        --failures;
        registry.server.serveRoute(kClaim);
        return LocalHttpsResponse::json(503, "{}");
    });
    const int before = clinic.calls(kClaim);
    EXPECT_EQ(a.admin.rebind->claimRebind(prepared.pendingId).googleSubject, kNewSubject);
    EXPECT_EQ(clinic.calls(kClaim), before + 2);
    EXPECT_EQ(failures.load(), 0);

    // Two failures in a row: the second is the caller's, with nothing more asked.
    registry.server.onRpc(kClaim, [&](const FakeRegistryServer::RpcCall&) { return LocalHttpsResponse::json(503, "{}"); });
    const int now = clinic.calls(kClaim);
    EXPECT_ANY_THROW(a.admin.rebind->claimRebind(prepared.pendingId));
    EXPECT_EQ(clinic.calls(kClaim), now + 2);

    // A preparation answer out of shape is refused: an extra member, an id, e-mail or time out of
    // form, a session of another revision or out of shape. The untouched answer is accepted.
    registry.signOut();
    const RegistrySession s = a.lifecycle->refresh();
    const auto wireSession = [](const RegistrySession& v) {
        return JsonObject{{QStringLiteral("clinic_id"), v.clinicId},
                          {QStringLiteral("license_id"), v.tenantId},
                          {QStringLiteral("device_id"), v.deviceId},
                          {QStringLiteral("status"), v.status},
                          {QStringLiteral("is_admin"), v.isAdmin},
                          {QStringLiteral("authorization_revision"), JsonValue(static_cast<long long>(v.authorizationRevision))},
                          {QStringLiteral("key_epoch"), JsonValue(static_cast<long long>(v.keyEpoch))},
                          {QStringLiteral("authorized_device_count"), JsonValue(static_cast<long long>(v.authorizedDeviceCount))},
                          {QStringLiteral("pending_device_count"), JsonValue(static_cast<long long>(v.pendingDeviceCount))},
                          {QStringLiteral("google_subject"), v.googleSubject},
                          {QStringLiteral("google_display_email"), v.googleDisplayEmail},
                          {QStringLiteral("google_binding_generation"), JsonValue(static_cast<long long>(v.googleBindingGeneration))},
                          {QStringLiteral("transport_authorized_at"), RegistryUtcTime::format(v.transportAuthorizedAt)},
                          {QStringLiteral("authorization_expires_at"), RegistryUtcTime::format(v.authorizationExpiresAt)}};
    };
    RegistrySession next = s;
    next.authorizationRevision = s.authorizationRevision + 1;
    const QString expiry = RegistryUtcTime::format(registry.clock.now().plusSeconds(24 * 3600));
    const auto tamper = [&](const std::function<void(JsonObject&)>& change) {
        JsonObject result{{QStringLiteral("pending_id"), QStringLiteral("3f2b8c1e-7a4d-4e2f-9b1c-5d6e7f8a9b0c")},
                          {QStringLiteral("expected_email"), QStringLiteral("third@example.in")},
                          {QStringLiteral("expires_at"), expiry},
                          {QStringLiteral("session"), wireSession(next)}};
        change(result);
        registry.server.onRpc(kPrepare, [&registry, result](const FakeRegistryServer::RpcCall&) {
            return registry.server.result(result);
        });
    };
    struct Case {
        const char* name;
        std::function<void(JsonObject&)> change;
    };
    RegistrySession older = next;
    older.authorizationRevision = s.authorizationRevision;
    JsonObject extraSession = wireSession(next);
    extraSession.insert(QStringLiteral("note"), JsonValue(1));
    const std::vector<Case> cases{
        {"extra member", [](JsonObject& r) { r.insert(QStringLiteral("note"), JsonValue(1)); }},
        {"upper-case id", [](JsonObject& r) { r.insert(QStringLiteral("pending_id"), QStringLiteral("3F2B8C1E-7A4D-4E2F-9B1C-5D6E7F8A9B0C")); }},
        {"another e-mail", [](JsonObject& r) { r.insert(QStringLiteral("expected_email"), QStringLiteral("other@example.in")); }},
        {"no such day", [](JsonObject& r) { r.insert(QStringLiteral("expires_at"), QStringLiteral("2026-02-30T04:30:00.000Z")); }},
        {"already over", [](JsonObject& r) { r.insert(QStringLiteral("expires_at"), QStringLiteral("2026-03-01T04:30:00.000Z")); }},
        {"same revision", [&](JsonObject& r) { r.insert(QStringLiteral("session"), wireSession(older)); }},
        {"session extra member", [&](JsonObject& r) { r.insert(QStringLiteral("session"), extraSession); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tamper(c.change);
        EXPECT_ANY_THROW(a.admin.rebind->prepareRebind(QStringLiteral("third@example.in")));
    }
    tamper([](JsonObject&) {});
    EXPECT_EQ(a.admin.rebind->prepareRebind(QStringLiteral("third@example.in")).expectedEmail, QStringLiteral("third@example.in"));
    // The clinic stays on the account it moved to.
    EXPECT_EQ(registry.server.clinicGoogleBindingGeneration(kClinic), 2);
}

// After the move, every call made under the registry sign-in of the account the clinic left is
// refused "registry_google_binding_mismatch" (what the access gate turns into its account
// notice), for every device and for a new enrollment; signed in as the new account, each device
// is served again and its session shows the new binding.
TEST(RegistryDriveRebind, CallsUnderTheAccountTheClinicLeftAreRefusedAsABindingMismatch)
{
    Clinic clinic;
    Registry& registry = clinic.registry;
    Installation& a = clinic.a;
    Installation& b = clinic.b;
    const QString oldSubject = registry.server.clinicSettings(kClinic).googleSubject;
    const QString oldEmail = registry.server.clinicSettings(kClinic).googleEmail;

    // Before the move the clinic's own account is served.
    registry.signInAs(oldSubject, oldEmail);
    EXPECT_TRUE(b.setup.refreshAuthorizedSession().isAuthorized());
    // Another account is not the clinic's even before any move.
    registry.signInAs(QStringLiteral("104000000000000000888"), QStringLiteral("someone.else@example.in"));
    EXPECT_EQ(thrownMessage<RegistryAuthorizationDenied>([&] { (void)b.lifecycle->refresh(); }),
              QStringLiteral("registry_google_binding_mismatch"));

    registry.signInAs(oldSubject, oldEmail);
    const DriveRebindPreparation prepared = a.admin.rebind->prepareRebind(kNewEmail);
    registry.signInAs(kNewSubject, kNewEmail);
    (void)a.admin.rebind->claimRebind(prepared.pendingId);
    const std::int64_t revision = registry.server.clinicRevision(kClinic);

    // Under the old account: the session, the roster, the envelope and the administrator's calls.
    registry.signInAs(oldSubject, oldEmail);
    try {
        (void)b.setup.refreshAuthorizedSession();
        ADD_FAILURE() << "the session was served under the old account";
    } catch (const RegistryAuthorizationUnavailable& unavailable) {
        ASSERT_TRUE(unavailable.cause());
        EXPECT_EQ(thrownMessage<RegistryAuthorizationDenied>([&] { std::rethrow_exception(unavailable.cause()); }),
                  QStringLiteral("registry_google_binding_mismatch"));
    } catch (const RegistryAuthorizationDenied& denied) {
        EXPECT_EQ(denied.code(), QStringLiteral("registry_google_binding_mismatch"));
    }
    EXPECT_FALSE(b.lifecycle->currentLease());
    EXPECT_EQ(thrownMessage<RegistryRosterUnavailable>([&] { (void)b.admin.roster->listDevices(); }),
              QStringLiteral("registry_google_binding_mismatch"));
    EXPECT_EQ(thrownMessage<RegistryAuthorizationDenied>([&] { (void)b.admin.devices->fetchOwnEnvelope(); }),
              QStringLiteral("registry_google_binding_mismatch"));
    const int prompts = a.device->prompts;
    EXPECT_ANY_THROW(a.admin.admin->setDeviceAdmin(true, b.deviceId));
    EXPECT_EQ(a.device->prompts, prompts);  // refused at its session, before the person is asked
    // A device enrolling under the old account is refused too, and nothing is registered.
    Installation c{registry};
    const int devices = registry.server.enrolledDevices().size();
    EXPECT_EQ(thrownMessage<RegistryAuthorizationDenied>([&] { (void)c.setup.beginEnrollment(QStringLiteral("Lab"), kJoinCode); }),
              QStringLiteral("registry_google_binding_mismatch"));
    EXPECT_EQ(registry.server.enrolledDevices().size(), devices);
    EXPECT_EQ(registry.server.clinicRevision(kClinic), revision);

    // Signed in as the account the clinic moved to, B is served again under the new binding.
    registry.signInAs(kNewSubject, kNewEmail);
    const RegistrySession session = b.setup.refreshAuthorizedSession();
    EXPECT_TRUE(session.isAuthorized());
    EXPECT_EQ(session.googleSubject, kNewSubject);
    EXPECT_EQ(session.googleBindingGeneration, 2);
    EXPECT_TRUE(b.lifecycle->currentLease());
}
