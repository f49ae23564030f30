#pragma once

#include "services/registry/device_enrollment_codec.h"

#include <memory>

class SecureRegistryCredentialStore;
class SupabaseRegistryJsonRpcInvoker;

// The two calls of the proof of possession, each signed with this device's registry credential
// ({"p_request": {"device_id", "device_secret", ...}}, the secret never logged):
//  - "registry_v2_issue_enrollment_challenge": nothing more; the result is the challenge
//    (exact members), returned with the registry's time from the envelope;
//  - "registry_v2_submit_enrollment_proof": challenge_id, bundle_digest, device_signature,
//    user_presence_key_id, user_presence_signature and proof_digest; the result is the receipt.
class DefaultRegistryDeviceEnrollmentRpc {
public:
    static constexpr const char* ChallengeRpc = "registry_v2_issue_enrollment_challenge";
    static constexpr const char* ProofRpc = "registry_v2_submit_enrollment_proof";

    struct IssuedChallenge {
        DeviceEnrollmentCodec::Challenge challenge;
        Instant serverTime;
    };

    DefaultRegistryDeviceEnrollmentRpc(std::shared_ptr<SecureRegistryCredentialStore> credentials,
                                       std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker);

    IssuedChallenge issueChallenge() const;
    DeviceEnrollmentCodec::Receipt submitProof(const DeviceEnrollmentCodec::Proof& proof) const;

private:
    JsonObject signedRequest() const;

    std::shared_ptr<SecureRegistryCredentialStore> _credentials;
    std::shared_ptr<SupabaseRegistryJsonRpcInvoker> _invoker;
};
