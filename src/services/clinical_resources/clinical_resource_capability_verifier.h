#pragma once

#include "services/clinical_resources/clinical_resource_capability_receipt.h"

#include <QSet>
#include <QString>
#include <optional>

class DeviceSignatureVerifier;

// Accepts a receipt only when it decodes canonically for the expected device and tenant, its
// tenant is accepted, its key matches the trusted key, it was published at most 48 hours
// before now (and not after now: no clock-skew allowance) and its signature verifies.
class ClinicalResourceCapabilityVerifier {
public:
    static constexpr std::int64_t MaxAgeSeconds = 172'800;

    explicit ClinicalResourceCapabilityVerifier(const DeviceSignatureVerifier& signatures);
    // The default verifier over libcrypto.
    ClinicalResourceCapabilityVerifier();

    std::optional<ClinicalResourceCapabilityReceipt> verifyCanonical(
        const QSet<QString>& acceptedTenantNamespaces, const QString& encoded, const QString& expectedDeviceId,
        const QString& expectedTenantNamespace, Instant now, const ClinicalResourceCapabilityTrustedKey& trustedKey) const;

private:
    const DeviceSignatureVerifier& _signatures;
};

// What the admission roster tells about a peer's device signing key (the roster's side of
// trustedKeyFromRoster, bound by the LAN admission code).
class ClinicalResourceCapabilityRosterView {
public:
    struct Peer {
        QString deviceId;
        std::optional<QString> signingKeyId;
        std::int64_t keyGeneration = 0;
        QByteArray signingPublicKey;  // empty when unknown
    };
    virtual ~ClinicalResourceCapabilityRosterView() = default;
    virtual int peerCount() const = 0;
    // True when the roster's admission gives no refusal verdict for the device.
    virtual bool admits(const QString& deviceId) const = 0;
    virtual std::optional<Peer> peer(const QString& deviceId) const = 0;
    virtual std::int64_t keyEpoch() const = 0;
    virtual std::int64_t authorizationRevision() const = 0;
};

class ClinicalResourceCapabilityLocalTrust;

class ClinicalResourceCapabilityTrust {
public:
    // The peer's key as the roster knows it, only when the roster holds a peer.
    static std::optional<ClinicalResourceCapabilityTrustedKey> trustedKeyFromRoster(
        const ClinicalResourceCapabilityRosterView& roster, const QString& deviceId);
    // The roster's key; with an empty roster, this device's own key from the local trust.
    static std::optional<ClinicalResourceCapabilityTrustedKey> trustedCapabilityKey(
        const ClinicalResourceCapabilityRosterView& roster, const QString& deviceId,
        const ClinicalResourceCapabilityLocalTrust& localTrust);
};
