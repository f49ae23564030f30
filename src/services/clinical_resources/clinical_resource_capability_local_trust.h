#pragma once

#include "services/clinical_resources/clinical_resource_capability_receipt.h"
#include "services/clinical_resources/clinical_resource_capability_signer.h"

#include <QHash>
#include <QString>
#include <mutex>
#include <optional>

// The keys this process trusts for receipts when no roster vouches for a device: only ever this
// device's own signing key, registered by the signer each time it signs. One process-wide map
// (shared()); tests make their own.
class ClinicalResourceCapabilityLocalTrust {
public:
    static ClinicalResourceCapabilityLocalTrust& shared();

    // Stores (replacing) the trusted key of deviceId.
    void registerKey(std::int64_t authorizationRevision, const ClinicalResourceCapabilityKeyBundle& bundle,
                     const QString& deviceId, std::int64_t keyEpoch);
    std::optional<ClinicalResourceCapabilityTrustedKey> forDevice(const QString& deviceId) const;
    void clear();

private:
    mutable std::mutex _mutex;
    QHash<QString, ClinicalResourceCapabilityTrustedKey> _keys;
};
