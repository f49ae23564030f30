#pragma once

#include "runtime/instant.h"
#include "services/dental/offline_dental_authority_recovery_policy.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <cstdint>
#include <optional>

// The pinned root of a stored offline dental authority bundle.
struct OfflineDentalAuthorityTrustAnchor {
    QString certificateId;
    QString tenantNamespace;
    QString rootDigest;  // SHA-256 of the root certificate's canonical text, lower-case hex
    std::int64_t serial = 1;
    std::int64_t revision = 1;
    QString rootSigningKeyId;
    Instant expiresAt;
    OfflineDentalAuthorityRecoveryPolicy recoveryPolicy = OfflineDentalAuthorityRecoveryPolicy::recoveryPackageRequired;
    std::int64_t initialRevocationRevision = 1;
    QString initialRevocationSnapshotHash;  // SHA-256 of the pinned snapshot's canonical text
    QSet<QString> initialRevokedDelegationIds;
    QByteArray rootSigningSpki;

    bool samePinnedRoot(const OfflineDentalAuthorityTrustAnchor& o) const
    {
        return rootDigest == o.rootDigest && serial == o.serial && revision == o.revision;
    }
};

// Reads the device setting "dental_offline_authority_bundle_v1": a canonical JSON object of a
// version, a trust anchor and the authority chain's canonical text (root certificate,
// delegations, revocation snapshot). A bundle loads only when every document of the chain is
// in its one canonical form with well-formed keys and signatures, and the anchor pins exactly
// that chain's root and revocation snapshot. No signature is verified (nothing in this system
// accepts a manifest on offline authority); the documents are read, checked for form and
// compared. load never throws for bad content: it answers nothing.
struct OfflineDentalAuthorityBundle;

class OfflineDentalAuthorityBundleStore {
public:
    static constexpr qsizetype kMaximumBundleBytes = 32768;
    static constexpr qsizetype kMaximumDocumentBytes = 16384;

    static std::optional<OfflineDentalAuthorityTrustAnchor> load(const QString& text);
    // The same, with the chain it was validated against.
    static std::optional<OfflineDentalAuthorityBundle> loadBundle(const QString& text);
};
