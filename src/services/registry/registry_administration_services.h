#pragma once

#include <QString>
#include <functional>
#include <memory>

class Clock;
class DefaultActionAuthorizationGateway;
class DefaultActionIntentCrypto;
class DefaultDeviceEnrollmentCrypto;
class DefaultKeyEpochCoordinator;
class DefaultRegistryActionBindingFactory;
class DefaultRegistryActionIntentRpc;
class DefaultRegistryDeviceAdminCoordinator;
class DefaultRegistryDeviceRosterRpc;
class DefaultRegistryDeviceService;
class DefaultRegistryDriveRebindCoordinator;
class DefaultRegistryLifecycleCoordinator;
class DeviceKeyGateway;
class EpochKeyStore;
class KeyEnvelopeService;
class KeyEnvelopeV2Codec;
class ProtocolV2Crypto;
class RegistryDeviceRelease;
class DefaultRegistryEnrollmentApprovalCoordinator;
class RegistryEnvelopeAdoption;
class RegistryFirstEpochBootstrap;
class SecureRegistryCredentialStore;
class SerializedSecureStorage;
class SupabaseRegistryJsonRpcInvoker;

// The registry's administration and clinic-key objects over one invoker, credential store,
// lifecycle, key holder and epoch-key store: the device service, the roster call, the envelope
// adoption, the action ceremony, the first epoch, approval with key delivery, the device
// administration and the clinic's move to another Google account, and this device's release.
// Built once by the registry wiring (and by tests, the same way).
struct RegistryAdministrationServices {
    struct Context {
        std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker;
        std::shared_ptr<SecureRegistryCredentialStore> credentials;
        std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle;
        std::shared_ptr<DeviceKeyGateway> deviceKeys;
        std::shared_ptr<EpochKeyStore> epochKeys;
        std::shared_ptr<SerializedSecureStorage> storage;
        std::shared_ptr<DefaultDeviceEnrollmentCrypto> enrollmentCrypto;
        const ProtocolV2Crypto* crypto = nullptr;
        const Clock* clock = nullptr;
    };

    static RegistryAdministrationServices build(const Context& context);

    std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle;
    std::shared_ptr<const KeyEnvelopeV2Codec> codec;
    std::shared_ptr<DefaultRegistryDeviceService> devices;
    std::shared_ptr<DefaultRegistryDeviceRosterRpc> roster;
    std::shared_ptr<KeyEnvelopeService> envelopes;
    std::shared_ptr<RegistryEnvelopeAdoption> adoption;
    std::shared_ptr<DefaultRegistryActionBindingFactory> bindings;
    std::shared_ptr<DefaultActionIntentCrypto> intents;
    std::shared_ptr<DefaultRegistryActionIntentRpc> intentRpc;
    std::shared_ptr<DefaultActionAuthorizationGateway> gateway;
    std::shared_ptr<DefaultKeyEpochCoordinator> firstEpochKeys;
    std::shared_ptr<RegistryFirstEpochBootstrap> firstEpoch;
    std::shared_ptr<DefaultRegistryEnrollmentApprovalCoordinator> approval;
    std::shared_ptr<DefaultRegistryDeviceAdminCoordinator> admin;
    // The administrator's clinic key rotation (each registry step a sealed ceremony).
    std::shared_ptr<DefaultKeyEpochCoordinator> rotation;
    // The administrator's move of the clinic to another Google account.
    std::shared_ptr<DefaultRegistryDriveRebindCoordinator> rebind;
    // This device's release from the clinic when it is forgotten (signed with the device key).
    std::shared_ptr<RegistryDeviceRelease> release;
};
