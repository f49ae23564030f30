/*
 * Wires the key envelope, epoch key store, adoption and rotation classes to an in-process
 * registry, so that a test can act as one device. The envelope service is built on the given key
 * gateway and the epoch key store on the given secure storage. Adoption and the rotation
 * coordinator share these same two objects, so both work on the same stored keys.
 */
#pragma once

// One clinic device for the epoch-key tests: its key gateway, its own secure store, its
// epoch key store, its envelope service, and its view of the in-process registry (its
// own envelope, and the rotation port it uses as an administrator).

#include "in_process_registry.h"

#include "services/security/default_key_envelope_service.h"
#include "services/security/default_key_epoch_coordinator.h"
#include "services/security/pointy_castle_device_signature_verifier.h"
#include "services/security/registry_envelope_adoption.h"
#include "services/security/secure_epoch_key_storage.h"
#include "services/security/secure_epoch_key_store.h"

namespace devicekeytest {

// The codec is built on the first call and then shared by all devices; as the function is inline,
// every source file that includes it gets the same object.
inline const KeyEnvelopeV2Codec& envelopeCodec()
{
    static const KeyEnvelopeV2Codec codec(crypto());
    return codec;
}

// The gateway and the secure storage are shared with the caller, so a test can keep them and build
// a second device on the same storage.
struct ClinicDevice {
    // The parameters keys and secureStore are null once moved from, so the later initialisers must
    // read the members gateway and secure instead.
    ClinicDevice(InProcessRegistry& registry, QString deviceId, std::shared_ptr<DeviceKeyGateway> keys,
                 std::shared_ptr<SecureStorage> secureStore)
        : id(std::move(deviceId)), registryClinic(registry.clinicId), gateway(std::move(keys)), secure(std::move(secureStore)),
          envelopes(std::make_shared<DefaultKeyEnvelopeService>(gateway, crypto(),
                                                                PointyCastleDeviceSignatureVerifier::instance(),
                                                                envelopeCodec())),
          store(std::make_shared<SecureEpochKeyStore>(std::make_shared<SecureEpochKeyStorage>(SerializedSecureStorage(secure)),
                                                      crypto())),
          registryService(std::make_shared<InProcessRegistry::DeviceService>(registry, id)),
          port(std::make_shared<InProcessRegistry::RotationPort>(registry, id)),
          adoption(registryService, envelopes, store, gateway, envelopeCodec(), crypto()),
          coordinator(port, store, envelopes, crypto(), envelopeCodec())
    {
    }

    // Only builds the request and sends nothing. The default idempotency key is a constant, so two
    // calls that rely on it carry the same key; a test that needs distinct requests passes its
    // own.
    EpochRotationRequest rotation(qint64 priorEpoch, const QString& idempotencyKey = QStringLiteral(
                                                         "3b9f1c2d-4e5f-4a6b-8c7d-9e0f1a2b3c4d")) const
    {
        return EpochRotationRequest{EpochPrepareRequest{registryClinic, priorEpoch, QStringLiteral("admin_requested"),
                                                        idempotencyKey}};
    }

    // Members are built in this order of declaration, whatever the initialiser list says, and
    // later ones read earlier ones: id before registryService and port, gateway before envelopes,
    // secure before store, and all of these before adoption and coordinator.
    QString id;
    QString registryClinic;
    std::shared_ptr<DeviceKeyGateway> gateway;
    std::shared_ptr<SecureStorage> secure;
    std::shared_ptr<DefaultKeyEnvelopeService> envelopes;
    std::shared_ptr<SecureEpochKeyStore> store;
    std::shared_ptr<InProcessRegistry::DeviceService> registryService;
    std::shared_ptr<InProcessRegistry::RotationPort> port;
    RegistryEnvelopeAdoption adoption;
    DefaultKeyEpochCoordinator coordinator;
};

}  // namespace devicekeytest
