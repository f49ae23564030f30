/*
 * Checks at start-up that device crypto can be used, and supplies the fallback capabilities for
 * when it cannot. The check runs from the proof secret through a storage read to the start-up
 * gate, and the first step that throws ends it.
 */
#include "app/device_crypto_startup.h"

#include "services/security/device_crypto_startup_gate.h"
#include "services/security/device_crypto_unavailable.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/security/secure_device_proof_store.h"
#include "services/security/serialized_secure_storage.h"

const char* const DeviceCryptoStartup::kPreflightKey = "tessaro.crypto.epoch.v2.startup-preflight";

DeviceCryptoCapabilities DeviceCryptoStartup::initializeDeviceCryptoForStartup(DeviceKeyGateway& gateway,
                                                                               const SerializedSecureStorage& storage)
{
    try {
        const PointyCastleProtocolV2Crypto crypto;
        // Built over `crypto`, which is declared first and so is destroyed after it.
        SecureDeviceProofStore proofs(storage, crypto);
        (void)proofs.getOrCreateSecret();
        (void)storage.read(QString::fromLatin1(kPreflightKey));
        // Reached only when both storage steps returned without throwing; the gate's answer is the
        // result of the whole check.
        return DeviceCryptoStartupGate::instance().requireSupported(gateway, UserPresenceAlgorithm::rs256);
    } catch (const DeviceCryptoUnavailable&) {
        // This handler must stand before the catch-all, which would otherwise replace the specific
        // reason with the general one.
        throw;
    } catch (...) {
        throw DeviceCryptoUnavailable(QStringLiteral("Secure device state is unavailable."));
    }
}

DeviceCryptoCapabilities DeviceCryptoStartup::degraded()
{
    // A fixed answer that touches neither gateway nor storage, so it can be given after either has
    // failed.
    DeviceCryptoCapabilities caps;
    caps.supported = false;
    caps.hardwareBacked = false;
    caps.userPresenceAlgorithm = UserPresenceAlgorithm::es256;
    return caps;
}
