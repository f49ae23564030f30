#pragma once

#include "platform/method_value.h"
#include "services/security/device_key_gateway.h"

#include <memory>
#include <mutex>
#include <optional>

class DeviceKeyMethodChannel;
class DeviceSignatureVerifier;
class ProtocolV2Crypto;

// The device keys held by the program, reached through the device-key channel. The
// program is trusted for nothing: every answer is checked for its exact shape, every
// key parsed, every identifier recomputed and every signature verified against this
// device's own public key before it is handed on. The first bundle obtained is kept
// for the rest of the process.
class PlatformDeviceKeyGateway final : public DeviceKeyGateway {
public:
    PlatformDeviceKeyGateway(const ProtocolV2Crypto& crypto, std::shared_ptr<DeviceKeyMethodChannel> channel,
                             const DeviceSignatureVerifier& verifier);

    DeviceCryptoCapabilities capabilities() override;
    DevicePublicKeyBundle ensureKeyBundle() override;
    QByteArray signDeviceMessage(QByteArrayView framedMessage) override;
    UserPresenceSignature signWithUserPresence(QByteArrayView signatureInput, const QString& reason,
                                               std::chrono::microseconds timeout) override;
    EphemeralAgreement deriveEphemeralSharedSecret(QByteArrayView recipientSpki) override;
    SecureBuffer deriveStaticSharedSecret(QByteArrayView peerSpki) override;

private:
    enum class Mapping { raw, unavailable, presence };
    MethodValue call(const char* method, const MethodValue& arguments, Mapping mapping);

    const ProtocolV2Crypto& _crypto;
    std::shared_ptr<DeviceKeyMethodChannel> _channel;
    const DeviceSignatureVerifier& _verifier;
    std::mutex _mutex;
    std::optional<DevicePublicKeyBundle> _bundle;
};
