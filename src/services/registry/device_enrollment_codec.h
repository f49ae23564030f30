#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"
#include "services/registry/registry_enrollment_result.h"
#include "services/security/device_public_key_bundle.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

class ProtocolV2Crypto;

// The documents of device enrollment, one form each, shared by this device and (in the tests'
// stand-in) the registry that checks them. Every digest is SHA-256 over
//   length-prefixed UTF-8 domain ‖ length-prefixed canonical JSON (protocol-v2 canonical form)
// so that no document of one kind can be read as another. Binary members are unpadded
// base64url; times are the registry's UTC text.
//  - key bundle: signing/agreement/user-presence key ids and SPKIs, the presence algorithm
//    ("RS256"/"ES256") and the key generation; its digest binds every key the device enrols.
//  - enrollment request ("registry_v2_begin_enrollment"): idempotency_key, license_code,
//    device_name, platform, device_proof, the key bundle's members and request_digest, the
//    digest of every other member (the registry recomputes it and keeps it for idempotency).
//  - challenge: challenge_id, clinic_id, device_id, nonce (32 bytes), issued_at, expires_at.
//  - proof: the device's P-256 signature and its user-presence signature, both over the one
//    proof input (the challenge and the bundle digest), and the proof digest over both.
//  - receipt: challenge_id, clinic_id, device_id, proof_digest, status.
//  - bootstrap: the device's P-256 signature over {bootstrap_code_digest, bundle_digest,
//    clinic_id, device_id}; the code itself travels only as its digest.
class DeviceEnrollmentCodec {
public:
    static constexpr const char* kRequestDomain = "Halvyra/v2/registry-enrollment-request";
    static constexpr const char* kBundleDomain = "Halvyra/v2/device-key-bundle";
    static constexpr const char* kProofDomain = "Halvyra/v2/device-enrollment-proof";
    static constexpr const char* kProofDigestDomain = "Halvyra/v2/device-enrollment-proof-digest";
    static constexpr const char* kBootstrapDomain = "Halvyra/v2/registry-first-administrator";
    static constexpr const char* kBootstrapCodeDomain = "Halvyra/v2/registry-bootstrap-code";
    // The digest of a challenge an administrator's approval names.
    static constexpr const char* kChallengeDomain = "Halvyra/v2/device-enrollment-challenge";
    static constexpr qsizetype kNonceBytes = 32;

    struct Challenge {
        QString challengeId;
        QString clinicId;
        QString deviceId;
        QByteArray nonce;
        Instant issuedAt;
        Instant expiresAt;
    };
    struct Proof {
        QString challengeId;
        QByteArray bundleDigest;
        QByteArray deviceSignature;
        QString userPresenceKeyId;
        QByteArray userPresenceSignature;
        QByteArray proofDigest;
    };
    struct Receipt {
        QString challengeId;
        QString clinicId;
        QString deviceId;
        QByteArray proofDigest;
        QString status;
    };

    explicit DeviceEnrollmentCodec(const ProtocolV2Crypto& crypto);

    // Device names: already trimmed, 1..128 UTF-16 units, no control character, no lone surrogate.
    static bool isDeviceName(const QString& text);
    // Clinic join codes: 6..64 characters of A-Z, a-z, 0-9, "-" and "_".
    static bool isJoinCode(const QString& text);
    // Bootstrap and emergency codes: 43 unpadded base64url characters (32 bytes).
    static bool isCode32(const QString& text);

    static JsonObject bundleMembers(const DevicePublicKeyBundle& bundle);
    static const QStringList& requestMembers();
    static const QStringList& resultMembers();
    static const QStringList& challengeMembers();
    static const QStringList& receiptMembers();

    QByteArray digest(const char* domain, const JsonObject& document) const;
    QByteArray bundleDigest(const DevicePublicKeyBundle& bundle) const;
    // The request's digest: over every member but "request_digest".
    QByteArray requestDigest(const JsonObject& request) const;
    QByteArray proofInput(const Challenge& challenge, QByteArrayView bundleDigest) const;
    QByteArray proofDigest(const QString& challengeId, QByteArrayView bundleDigest, QByteArrayView deviceSignature,
                           QByteArrayView userPresenceSignature) const;
    QByteArray bootstrapCodeDigest(const QString& code) const;
    QByteArray bootstrapInput(const QString& clinicId, const QString& deviceId, QByteArrayView codeDigest,
                              QByteArrayView bundleDigest) const;

    // A decoded reply result (exact members already checked) to its value; RegistrySessionInvalid
    // "enrollment.<member>" for a member out of form.
    RegistryEnrollmentResult decodeResult(const JsonObject& result) const;
    static JsonObject encodeResult(const RegistryEnrollmentResult& result);
    // RegistryDeviceEnrollmentInvalid "challenge" / "receipt" for anything out of form.
    static Challenge decodeChallenge(const JsonObject& result);
    static JsonObject encodeChallenge(const Challenge& challenge);
    static Receipt decodeReceipt(const JsonObject& result);

private:
    const ProtocolV2Crypto& _crypto;
};
