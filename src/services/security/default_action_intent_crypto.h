#pragma once

#include "services/security/action_intent_commitment.h"
#include "services/security/action_intent_evidence.h"
#include "services/security/prepared_action_intent.h"

#include <QByteArray>
#include <chrono>
#include <memory>

class ActiveEpochKey;
class ActionIntentTuple;
class Clock;
class DeviceKeyGateway;
class ProtocolV2CanonicalJson;
class ProtocolV2Crypto;

// The two cryptographic steps of an administrator action's confirmation.
//  - `commit`: an HMAC over the tuple's canonical document under an action key derived
//    (HKDF-SHA-256) from the clinic's epoch key, so that only holders of the clinic key can
//    make or check it. The derived key lives in a wiping buffer, gone on every path.
//    ActionIntentRejected "epoch_context_mismatch" for a key of another clinic or epoch.
//  - `signPrepared`: checks the registry's prepared intent against the commitment and the
//    reason (FormatErrors and ActionIntentRejected codes), recomputes the registry's digest of
//    the signature input, then signs the input with the device signing key and, after the
//    person confirms, with the user-presence key. The seal deadline is checked before each
//    signing step and after it ("expired"). Key-holder failures (a refused or timed-out
//    confirmation) pass unchanged.
// Synchronous (run it off the UI thread); stateless; every input is copied first.
class DefaultActionIntentCrypto {
public:
    static constexpr const char* kHmacLabel = "Halvyra/v2/action-intent-hmac";
    static constexpr const char* kCommitmentLabel = "Halvyra/v2/action-intent/commitment";
    static constexpr const char* kSignatureLabel = "Halvyra/v2/action-intent/signature";
    static constexpr qsizetype kMaximumReasonLength = 160;
    static constexpr std::int64_t kMaximumSealWindowMillis = 60'000;

    DefaultActionIntentCrypto(const ProtocolV2Crypto& crypto, const ProtocolV2CanonicalJson& json,
                              std::shared_ptr<DeviceKeyGateway> gateway, const Clock& clock);

    ActionIntentCommitment commit(const ActiveEpochKey& key, const ActionIntentTuple& tuple) const;
    ActionIntentEvidence signPrepared(const ActionIntentCommitment& commitment, const PreparedActionIntent& prepared,
                                      const QString& reason,
                                      std::chrono::microseconds timeout = std::chrono::seconds(60)) const;

    // The canonical document the commitment covers.
    static QByteArray commitmentDocument(const ProtocolV2CanonicalJson& json, const ActionIntentTuple& tuple);
    // Signature label followed by the length-prefixed canonical JSON of the prepared intent's
    // signed members (the registry computes the same bytes for its intent digest).
    static QByteArray signatureInput(const ProtocolV2CanonicalJson& json, const PreparedActionIntent& prepared);

private:
    const ProtocolV2Crypto& _crypto;
    const ProtocolV2CanonicalJson& _json;
    std::shared_ptr<DeviceKeyGateway> _gateway;
    const Clock& _clock;
};
