#pragma once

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
class OfflineDentalAuthorityBundleStore {
public:
    static constexpr qsizetype kMaximumBundleBytes = 32768;
    static constexpr qsizetype kMaximumDocumentBytes = 16384;

    static std::optional<OfflineDentalAuthorityTrustAnchor> load(const QString& text);
};
