// A forgotten device's release at the registry stand-in on 127.0.0.1: the request is signed with
// the device key, the registry takes the device out and its installation must be approved again.

#include "support/registry_test_clinic.h"
#include "services/registry/registry_device_release.h"
#include "services/registry/registry_session_invalid.h"

#include <gtest/gtest.h>

using namespace registrytest;

namespace {
const QString kRelease = QString::fromLatin1(RegistryDeviceRelease::Rpc);
}  // namespace

TEST(RegistryDeviceRelease, AForgottenDeviceIsReleasedWithItsDeviceKeyAndEnrolsAnewForApproval)
{
    Registry registry;
    Installation a{registry};
    a.join(QStringLiteral("Reception"), kBootstrap);
    Installation b{registry};
    b.join(QStringLiteral("Dental chair 2"));
    (void)a.admin.approval->approvePendingDevice(b.deviceId);
    ASSERT_TRUE(b.setup.refreshAuthorizedSession().isAuthorized());
    const QString released = b.deviceId;
    const std::int64_t revision = registry.server.clinicRevision(kClinic);

    // Signed by another key than the one B enrolled: refused, nothing changes.
    const RegistryDeviceRelease forged(registry.invoker, b.credentials, a.device);
    EXPECT_EQ(thrownMessage<RegistryAuthorizationDenied>([&] { forged.release(); }), QStringLiteral("registry_proof_invalid"));
    EXPECT_EQ(b.atRegistry()->status, QStringLiteral("authorized"));
    EXPECT_EQ(registry.server.clinicRevision(kClinic), revision);
    // The request carries the credential, a fresh release id and the signature, nothing else.
    const std::optional<FakeRegistryServer::RpcCall> sent = registry.server.lastCall(kRelease);
    ASSERT_TRUE(sent);
    const JsonObject request = sent->body.value(QStringLiteral("p_request")).toObject();
    QStringList members = request.keys();
    members.sort();
    EXPECT_EQ(members, (QStringList{QStringLiteral("device_id"), QStringLiteral("device_secret"),
                                           QStringLiteral("release_id"), QStringLiteral("release_signature")}));

    // The clinic's last administrator is not released: nobody would be left to approve a device.
    EXPECT_EQ(thrownMessage<RegistryAuthorizationDenied>([&] { a.admin.release->release(); }),
              QStringLiteral("registry_last_administrator_required"));
    EXPECT_EQ(a.atRegistry()->status, QStringLiteral("authorized"));

    // B is released: revoked, counted out, and its session no longer authorizes it.
    b.admin.release->release();
    EXPECT_EQ(b.atRegistry()->status, QStringLiteral("revoked"));
    EXPECT_FALSE(b.atRegistry()->isAdmin);
    EXPECT_EQ(registry.server.clinicRevision(kClinic), revision + 1);
    EXPECT_FALSE(b.lifecycle->refresh().isAuthorized());
    EXPECT_EQ(a.lifecycle->refresh().authorizedDeviceCount, 1);
    // Asked again (an answer that was lost): the same answer, nothing more changes.
    b.admin.release->release();
    EXPECT_EQ(registry.server.clinicRevision(kClinic), revision + 1);

    // The next setup of the same installation is a new registration waiting for approval.
    b.setup.releaseDeviceBinding();
    const RegistryEnrollmentResult again = b.setup.beginEnrollment(QStringLiteral("Dental chair 2"), kJoinCode);
    EXPECT_NE(again.deviceId, released);
    EXPECT_EQ(again.status, QStringLiteral("pending"));
    EXPECT_EQ(registry.server.enrolledDevice(released)->status, QStringLiteral("revoked"));

    // The stand-in keeps the release across a restart: the installation stays with its new registration.
    FakeRegistryServer restarted;
    restarted.addEnrollmentClinic({kClinic, kTenant, kJoinCode, kBootstrap, QString()});
    restarted.restoreEnrollmentState(registry.server.enrollmentState());
    EXPECT_EQ(restarted.enrolledDevice(released)->status, QStringLiteral("revoked"));
    EXPECT_EQ(restarted.enrolledDevice(again.deviceId)->status, QStringLiteral("pending"));
}

TEST(RegistryDeviceRelease, AnAnswerOutOfShapeIsNotARelease)
{
    Registry registry;
    Installation a{registry};
    a.join(QStringLiteral("Reception"), kBootstrap);
    Installation b{registry};
    b.join(QStringLiteral("Dental chair 2"));
    struct Case {
        const char* name;
        JsonObject result;
    };
    const std::vector<Case> cases{
        {"still authorized", JsonObject{{QStringLiteral("device_id"), b.deviceId}, {QStringLiteral("status"), QStringLiteral("authorized")}}},
        {"another device", JsonObject{{QStringLiteral("device_id"), a.deviceId}, {QStringLiteral("status"), QStringLiteral("revoked")}}},
        {"extra member", JsonObject{{QStringLiteral("device_id"), b.deviceId},
                                    {QStringLiteral("status"), QStringLiteral("revoked")},
                                    {QStringLiteral("note"), JsonValue(1)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        registry.server.onRpc(kRelease, [&registry, result = c.result](const FakeRegistryServer::RpcCall&) {
            return registry.server.result(result);
        });
        EXPECT_THROW(b.admin.release->release(), RegistrySessionInvalid);
    }
}
