// Two clinic devices, each with its own data root and secure store: A keeps its keys in
// a (software) TPM through the program's device-key channel, B is a device whose keys
// were already held in software. A rotates the clinic's epoch 1 -> 2 while B adopts the
// new epoch and raises its floor; a rollback to epoch 1 is refused on both. And the
// start-up gate's verdicts for TPM custody, software custody and no custody.
#include "clinic_device.h"
#include "windows_runner/device_keys/device_keys_rig.h"

#include "services/security/device_crypto_startup_gate.h"
#include "services/security/device_crypto_unavailable.h"
#include "services/security/native_device_key_method_channel.h"
#include "services/security/platform_device_key_gateway.h"
#include "services/security/resilient_device_key_gateway.h"
#include "support/swtpm_test.h"
#include "support/thrown_message.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <future>

namespace {

using namespace devicekeytest;
using tessaro::security::TpmTarget;

const QString kClinic = QStringLiteral("4e3d2c1b-0a9f-4e8d-b7c6-5a4b3c2d1e0f");
const QString kDeviceA = QStringLiteral("aaaaaaaa-1111-4111-8111-aaaaaaaaaaaa");
const QString kDeviceB = QStringLiteral("bbbbbbbb-2222-4222-8222-bbbbbbbbbbbb");
const QString kPin = QStringLiteral("pin:2468");

// One machine: the program's device-key channel (with the TPM it has, in its own
// folder) and the application's resilient gateway over its own secure store.
struct Machine {
    explicit Machine(TpmTarget tpm) : rig(tpm)
    {
        channel = std::make_shared<NativeDeviceKeyMethodChannel>(rig.window.get());
        platform = std::make_shared<PlatformDeviceKeyGateway>(crypto(), channel,
                                                              PointyCastleDeviceSignatureVerifier::instance());
        software = std::make_shared<SoftwareDeviceKeyGateway>(crypto(), SerializedSecureStorage(secure));
        gateway = std::make_shared<ResilientDeviceKeyGateway>(platform, software, SerializedSecureStorage(secure));
    }

    devicekeys::DeviceKeysRig rig;
    std::shared_ptr<InMemorySecureStorage> secure = std::make_shared<InMemorySecureStorage>();
    std::shared_ptr<NativeDeviceKeyMethodChannel> channel;
    std::shared_ptr<PlatformDeviceKeyGateway> platform;
    std::shared_ptr<SoftwareDeviceKeyGateway> software;
    std::shared_ptr<ResilientDeviceKeyGateway> gateway;
};

using TwoDeviceTest = SwtpmTest;

QString verdict(DeviceKeyGateway& gateway)
{
    try {
        const DeviceCryptoCapabilities caps =
            DeviceCryptoStartupGate::instance().requireSupported(gateway, UserPresenceAlgorithm::rs256);
        return caps.hardwareBacked ? QStringLiteral("passes: hardware-backed RS256") : QStringLiteral("passes?");
    } catch (const DeviceCryptoUnavailable& e) {
        return e.reason();
    }
}

TEST_F(TwoDeviceTest, ARotationOnTheTpmDeviceIsAdoptedByTheSoftwareDeviceAndNeitherRollsBack)
{
    Machine machineA(TpmTarget::simulator(s_simulator->port()));
    Machine machineB(TpmTarget::none());
    machineA.rig.prompt->append(kPin);  // the TPM's presence key asks for its PIN to be chosen
    machineB.secure->write(ResilientDeviceKeyGateway::kOwnerKey, "software");

    InProcessRegistry registry(kClinic);
    ClinicDevice a(registry, kDeviceA, machineA.gateway, machineA.secure);
    ClinicDevice b(registry, kDeviceB, machineB.gateway, machineB.secure);
    const DevicePublicKeyBundle bundleA = a.gateway->ensureKeyBundle();
    EXPECT_EQ(bundleA.userPresenceAlgorithm(), UserPresenceAlgorithm::rs256);
    EXPECT_EQ(machineA.secure->read(ResilientDeviceKeyGateway::kOwnerKey)->toByteArray(), "platform");
    EXPECT_EQ(machineA.gateway->custody(), DeviceKeyCustody::hardware);
    EXPECT_EQ(machineB.gateway->custody(), DeviceKeyCustody::software);
    registry.enroll(kDeviceA, bundleA);
    registry.enroll(kDeviceB, b.gateway->ensureKeyBundle());

    // Epoch 1 from the first administrator (A, signing in the TPM); both adopt it.
    const QByteArray epochOne(32, '\x5a');
    registry.bootstrap(kDeviceA, *a.envelopes, epochOne);
    EXPECT_TRUE(a.adoption.requireActive(kClinic, 1).key().constantTimeEquals(epochOne));
    EXPECT_TRUE(b.adoption.requireActive(kClinic, 1).key().constantTimeEquals(epochOne));

    // A rotates 1 -> 2; B adopts epoch 2 and raises its floor.
    const ActiveEpochKey two = a.coordinator.rotate(a.rotation(1));
    ASSERT_EQ(two.epoch(), 2);
    EXPECT_EQ(a.store->minimumAcceptedEpoch(kClinic), 2);
    const ActiveEpochKey adopted = b.adoption.requireActive(kClinic, 2);
    EXPECT_TRUE(adopted.key().constantTimeEquals(two.key().view()));
    EXPECT_EQ(b.store->minimumAcceptedEpoch(kClinic), 2);

    // Rollback to epoch 1: the registry (or whoever answers in its place) serves the old
    // envelope again. Both keep epoch 2; neither store takes epoch 1.
    registry.replayEpoch = 1;
    const ActiveEpochKey one(kClinic, 1, epochOne, epochKeyCommitment(epochOne, crypto()));
    for (ClinicDevice* d : {&a, &b}) {
        SCOPED_TRACE(d->id.toStdString());
        EXPECT_EQ(thrownWhat<HalvyraError>([&] { d->store->storeActivated(one); }), "EpochRollbackRejected");
        EXPECT_EQ(thrownWhat<HalvyraError>([&] { d->adoption.requireActive(kClinic, 3); }), "EpochRollbackRejected");
        EXPECT_EQ(d->adoption.requireActive(kClinic, 0).epoch(), 2);
        EXPECT_EQ(d->store->minimumAcceptedEpoch(kClinic), 2);
        EXPECT_EQ(d->store->retainedArchiveEpochs(kClinic, {}), (QList<qint64>{1}));
    }
}

TEST_F(TwoDeviceTest, StartupGateVerdictsForTpmSoftwareAndNoCustody)
{
    Machine tpm(TpmTarget::simulator(s_simulator->port()));
    tpm.rig.prompt->append(kPin);
    EXPECT_EQ(verdict(*tpm.gateway), QStringLiteral("passes: hardware-backed RS256"));
    EXPECT_EQ(tpm.gateway->custody(), DeviceKeyCustody::hardware);

    Machine software(TpmTarget::none());
    software.secure->write(ResilientDeviceKeyGateway::kOwnerKey, "software");
    EXPECT_EQ(verdict(*software.gateway), QStringLiteral("This device has no hardware-backed security profile."));
    EXPECT_EQ(software.gateway->custody(), DeviceKeyCustody::software);

    // No custody yet on a machine without a TPM: the program answers unsupported, the
    // software capabilities are reported, and the gate refuses them; nothing is recorded.
    Machine none(TpmTarget::none());
    EXPECT_EQ(verdict(*none.gateway), QStringLiteral("This device has no hardware-backed security profile."));
    EXPECT_EQ(verdict(*none.platform), QStringLiteral("Windows Hello signing is unavailable on this device"));
    EXPECT_EQ(none.gateway->custody(), DeviceKeyCustody::undecided);
    EXPECT_FALSE(none.secure->contains(ResilientDeviceKeyGateway::kOwnerKey));

    // No program at all (no channel): the same refusal.
    auto detached = std::make_shared<PlatformDeviceKeyGateway>(
        crypto(), std::make_shared<NativeDeviceKeyMethodChannel>(nullptr), PointyCastleDeviceSignatureVerifier::instance());
    auto secure = std::make_shared<InMemorySecureStorage>();
    ResilientDeviceKeyGateway alone(detached, std::make_shared<SoftwareDeviceKeyGateway>(crypto(), SerializedSecureStorage(secure)),
                                    SerializedSecureStorage(secure));
    EXPECT_EQ(verdict(alone), QStringLiteral("This device has no hardware-backed security profile."));
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { alone.ensureKeyBundle(); }),
              "DeviceCryptoUnavailable(The device security plugin is missing from this build.)");
}

// The presence key in the TPM: the PIN the person types is checked by the TPM, the RS256
// signature is verified against the device's own presence key, and a refusal is the
// user's outcome.
TEST_F(TwoDeviceTest, PresenceSignaturesOfTheTpmKeyAreVerifiedAndRefusalsMapped)
{
    Machine machine(TpmTarget::simulator(s_simulator->port()));
    machine.rig.prompt->append(kPin);
    machine.rig.prompt->append(kPin);
    const QByteArray input("approve the clinic export");
    const UserPresenceSignature signature =
        machine.gateway->signWithUserPresence(input, QStringLiteral("Approve the export"), std::chrono::seconds(30));
    EXPECT_EQ(signature.algorithm(), UserPresenceAlgorithm::rs256);
    EXPECT_EQ(signature.signature().size(), 256);
    EXPECT_EQ(signature.keyId(), machine.gateway->ensureKeyBundle().userPresenceKeyId());

    machine.rig.prompt->append(QStringLiteral("cancel"));
    EXPECT_EQ(thrownWhat<HalvyraError>([&] {
                  machine.gateway->signWithUserPresence(input, QStringLiteral("Approve the export"), std::chrono::seconds(30));
              }),
              "DeviceUserPresenceRefused(cancelled)");
}

// A call from a worker thread is carried to the window's thread and answered there.
TEST(NativeDeviceKeyMethodChannel, CallsFromAnotherThreadAreAnsweredOnTheWindowsThread)
{
    Machine machine(TpmTarget::none());
    auto answer = std::async(std::launch::async, [&] { return machine.platform->capabilities(); });
    while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const DeviceCryptoCapabilities caps = answer.get();
    EXPECT_FALSE(caps.supported);
    EXPECT_EQ(caps.failureReason, QStringLiteral("Windows Hello signing is unavailable on this device"));

    // Without a window every call is "not implemented".
    EXPECT_TRUE(NativeDeviceKeyMethodChannel(nullptr).invoke(QStringLiteral("capabilities"), MethodValue()).isNotImplemented());
}

}  // namespace
