#pragma once

#include "services/registry/default_registry_device_enrollment_rpc.h"
#include "services/registry/registered_presence_key.h"

#include <QString>
#include <memory>
#include <optional>

struct PendingDeviceEvidence;
struct VerifiedEnrollmentProof;
class Clock;
class DeviceKeyGateway;
class DeviceSignatureVerifier;
class ProtocolV2Crypto;

// This device's side of the proof of possession.
//  - `prove` checks the challenge (for this device, issued no later than the registry's time,
//    expiring after it and at most 60 s after it: EnrollmentChallengeInvalid /
//    EnrollmentChallengeExpired), checks that the device still holds the keys it enrolled
//    (EnrollmentKeyMismatch), signs the proof input with the signing key and, after the person
//    at the device confirms, with the user-presence key, and verifies both signatures itself
//    before anything is sent (EnrollmentSignatureMismatch). A confirmation that ends after the
//    challenge's lifetime, measured on this device's clock from its arrival, is
//    EnrollmentChallengeExpired. Refusals and key-holder failures pass through
//    (DeviceUserPresenceRefused, DeviceCryptoUnavailable).
//  - `verifyReceipt`: the registry's receipt names the challenge, clinic and device and carries
//    the proof digest that was sent (RegistryDeviceEnrollmentInvalid "receipt" otherwise).
class DefaultDeviceEnrollmentCrypto {
public:
    static constexpr std::int64_t kMaximumChallengeSeconds = 60;
    static const char* const kPresenceReason;  // "Confirm this device's enrollment with your clinic"

    DefaultDeviceEnrollmentCrypto(std::shared_ptr<DeviceKeyGateway> gateway, const ProtocolV2Crypto& crypto,
                                  const DeviceSignatureVerifier& verifier, std::shared_ptr<const Clock> clock);

    // `enrolled`: the presence key this installation enrolled with (nothing when unknown).
    DeviceEnrollmentCodec::Proof prove(const DefaultRegistryDeviceEnrollmentRpc::IssuedChallenge& issued,
                                       const QString& deviceId, const std::optional<RegisteredPresenceKey>& enrolled) const;
    // An administrator's check of a pending device's proof, against the keys the registry
    // vouches for: the key ids are those of the SPKIs (EnrollmentKeyMismatch), the challenge is
    // the device's own in that clinic (RegistryDeviceEnrollmentInvalid "evidence"), both
    // signatures verify over the proof input and the proof digest is theirs
    // (EnrollmentSignatureMismatch). Nothing is signed or asked of anyone.
    VerifiedEnrollmentProof verifyEvidence(const PendingDeviceEvidence& evidence) const;
    void verifyReceipt(const DeviceEnrollmentCodec::Receipt& receipt, const DeviceEnrollmentCodec::Challenge& challenge,
                       const DeviceEnrollmentCodec::Proof& proof) const;

private:
    std::shared_ptr<DeviceKeyGateway> _gateway;
    const ProtocolV2Crypto& _crypto;
    const DeviceSignatureVerifier& _verifier;
    std::shared_ptr<const Clock> _clock;
};
