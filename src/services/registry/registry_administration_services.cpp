/*
 * Builds the whole set of registry administration services in one pass, each object made after
 * those it is handed. The context is checked first, then come the codec and the registry calls,
 * then envelopes and adoption, then the action gateway, and last the coordinators that work
 * through it. Members are shared pointers, so the coordinators and the returned struct refer to
 * the same instances. Reordering assignments can hand a still-null pointer to a constructor.
 */
#include "services/registry/registry_administration_services.h"

#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/registry/default_action_authorization_gateway.h"
#include "services/registry/default_registry_action_intent_rpc.h"
#include "services/registry/default_registry_device_admin_coordinator.h"
#include "services/registry/default_registry_device_roster_rpc.h"
#include "services/registry/default_registry_device_service.h"
#include "services/registry/default_registry_drive_rebind_coordinator.h"
#include "services/registry/default_registry_epoch_rotation_port.h"
#include "services/registry/registry_device_release.h"
#include "services/registry/default_registry_enrollment_approval_coordinator.h"
#include "services/registry/registry_first_epoch_bootstrap.h"
#include "services/registry/registry_first_epoch_port.h"
#include "services/security/active_epoch_key.h"
#include "services/security/default_action_intent_crypto.h"
#include "services/security/default_key_envelope_service.h"
#include "services/security/default_key_epoch_coordinator.h"
#include "services/security/default_registry_action_binding_factory.h"
#include "services/security/key_envelope_v2_codec.h"
#include "services/security/pointy_castle_device_signature_verifier.h"
#include "services/security/protocol_v2_canonical_json.h"
#include "services/security/registry_envelope_adoption.h"

RegistryAdministrationServices RegistryAdministrationServices::build(const Context& c)
{
    // Runs before any pointer is dereferenced, so an incomplete context throws without a single
    // service having been built. The crypto and clock pointers are raw: nothing here extends their
    // lifetime.
    if (!c.invoker || !c.credentials || !c.lifecycle || !c.deviceKeys || !c.epochKeys || !c.storage || !c.enrollmentCrypto
        || !c.crypto || !c.clock)
        throw StateError(QStringLiteral("registry_administration_incomplete"));
    const ProtocolV2Crypto& crypto = *c.crypto;
    const std::function<QString()> uuids = [] { return SecureRandom::uuidV4(); };

    RegistryAdministrationServices s;
    s.lifecycle = c.lifecycle;
    // The codec sits on the heap, so returning s by value does not relocate the object that the
    // later *s.codec arguments name.
    s.codec = std::make_shared<const KeyEnvelopeV2Codec>(crypto);
    s.devices = std::make_shared<DefaultRegistryDeviceService>(c.invoker, c.credentials, crypto);
    // No other service in this function takes the roster; it is built for the caller alone.
    s.roster = std::make_shared<DefaultRegistryDeviceRosterRpc>(c.invoker, c.credentials);
    s.envelopes = std::make_shared<DefaultKeyEnvelopeService>(c.deviceKeys, crypto,
                                                              PointyCastleDeviceSignatureVerifier::instance(), *s.codec);
    s.adoption = std::make_shared<RegistryEnvelopeAdoption>(s.devices, s.envelopes, c.epochKeys, c.deviceKeys, *s.codec, crypto);
    s.bindings = std::make_shared<DefaultRegistryActionBindingFactory>(crypto, ProtocolV2CanonicalJson::instance());
    s.intents = std::make_shared<DefaultActionIntentCrypto>(crypto, ProtocolV2CanonicalJson::instance(), c.deviceKeys, *c.clock);
    s.intentRpc = std::make_shared<DefaultRegistryActionIntentRpc>(c.invoker, c.credentials);
    // The lambda captures this copy of the pointer instead of s, a local that ends with build.
    // Whoever holds activeKey thereby keeps the adoption object alive.
    const std::shared_ptr<RegistryEnvelopeAdoption> adoption = s.adoption;
    const auto activeKey = [adoption](const QString& clinicId, std::int64_t epoch) {
        RegistryEnvelopeAdoption::Expectations expectations;
        // The epoch goes in twice, as the argument and as an expectation: a request for epoch 4
        // also sets expectedEpoch to 4. The other expectations keep their defaults.
        expectations.expectedEpoch = epoch;
        return adoption->requireActive(clinicId, epoch, expectations);
    };
    // Needs both intents and intentRpc. Approval, device administration, rotation and rebind all
    // receive this one gateway.
    s.gateway = std::make_shared<DefaultActionAuthorizationGateway>(c.lifecycle, s.intents, s.intentRpc, activeKey, uuids);
    // The same coordinator class as the rotation further down, over a different port: this one is
    // given the device service alone, with no gateway or bindings. Both work on the same epoch key
    // store.
    s.firstEpochKeys = std::make_shared<DefaultKeyEpochCoordinator>(std::make_shared<RegistryFirstEpochPort>(s.devices),
                                                                    c.epochKeys, s.envelopes, crypto, *s.codec);
    s.firstEpoch = std::make_shared<RegistryFirstEpochBootstrap>(c.lifecycle, s.firstEpochKeys, c.storage, uuids);

    // Filled by field name, after firstEpoch, gateway and activeKey exist. The struct is moved
    // into the coordinator, so it must not be read afterwards.
    DefaultRegistryEnrollmentApprovalCoordinator::Dependencies approval;
    approval.lifecycle = c.lifecycle;
    approval.devices = s.devices;
    approval.gateway = s.gateway;
    approval.bindings = s.bindings;
    approval.enrollmentCrypto = c.enrollmentCrypto;
    approval.deviceKeys = c.deviceKeys;
    approval.envelopes = s.envelopes;
    approval.codec = s.codec;
    approval.firstEpoch = s.firstEpoch;
    approval.activeKey = activeKey;
    approval.uuids = uuids;
    s.approval = std::make_shared<DefaultRegistryEnrollmentApprovalCoordinator>(std::move(approval));
    s.admin = std::make_shared<DefaultRegistryDeviceAdminCoordinator>(s.bindings, c.lifecycle, s.gateway, s.devices, uuids);
    // Here the port carries the lifecycle, gateway and bindings, so the difference from the first
    // epoch lies in the port, not in the coordinator.
    s.rotation = std::make_shared<DefaultKeyEpochCoordinator>(
        std::make_shared<DefaultRegistryEpochRotationPort>(c.lifecycle, s.gateway, s.bindings, s.devices, s.codec, uuids),
        c.epochKeys, s.envelopes, crypto, *s.codec);
    s.rebind = std::make_shared<DefaultRegistryDriveRebindCoordinator>(s.bindings, c.lifecycle, s.gateway, s.devices, uuids,
                                                                       *c.clock);
    // Takes only context members, so it depends on none of the services built above.
    s.release = std::make_shared<RegistryDeviceRelease>(c.invoker, c.credentials, c.deviceKeys);
    return s;
}
