#pragma once

#include "services/security/device_key_custody.h"
#include "services/security/device_key_gateway.h"
#include "services/security/serialized_secure_storage.h"

#include <memory>

// The gateway start-up builds and hands to every other part: it routes each operation
// to the key holder named by the custody record "tessaro.devicekeys.owner.v1"
// ("platform" or "software"), deciding for the platform holder the first time keys are
// needed and the platform's bundle could be obtained. Software custody is used only
// when the record already says so. Keeps no state of its own in memory.
class ResilientDeviceKeyGateway final : public DeviceKeyGateway {
public:
    static const QString kOwnerKey;
    static const QString kPlatformFailuresKey;

    ResilientDeviceKeyGateway(std::shared_ptr<DeviceKeyGateway> platform, std::shared_ptr<DeviceKeyGateway> software,
                              SerializedSecureStorage storage);

    DeviceCryptoCapabilities capabilities() override;
    DevicePublicKeyBundle ensureKeyBundle() override;
    QByteArray signDeviceMessage(QByteArrayView framedMessage) override;
    UserPresenceSignature signWithUserPresence(QByteArrayView signatureInput, const QString& reason,
                                               std::chrono::microseconds timeout) override;
    EphemeralAgreement deriveEphemeralSharedSecret(QByteArrayView recipientSpki) override;
    SecureBuffer deriveStaticSharedSecret(QByteArrayView peerSpki) override;

    // software for the record "software"; for "platform", hardware only while the
    // platform holder reports its keys hardware-backed (software otherwise); undecided
    // for anything else. Failures of the store or the platform pass through.
    DeviceKeyCustody custody();
    // Deletes the custody record and the platform-failure record; never fails.
    void releaseCustodyForReenrollment();

private:
    DeviceKeyGateway& holder();

    std::shared_ptr<DeviceKeyGateway> _platform;
    std::shared_ptr<DeviceKeyGateway> _software;
    SerializedSecureStorage _storage;
};
