#pragma once

#include "runtime/instant.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <cstdint>
#include <optional>

// A device's signed statement of the clinical-resource readers it runs. Field order is the
// order of the claims; each field's name is its JSON key. The module map is ordered by key.
struct ClinicalResourceCapabilityReceipt {
    QString tenantNamespace;
    QString deviceId;
    QString signingKeyId;
    std::int64_t keyGeneration = 0;
    std::int64_t keyEpoch = 0;
    std::int64_t authorizationRevision = 0;
    std::int64_t resourceReaderVersion = 0;
    QMap<QString, std::int64_t> moduleReaderVersions;
    QString appVersion;
    std::int64_t schemaVersion = 0;
    Instant publishedAt;
    QByteArray signature;

    ClinicalResourceCapabilityReceipt withSignature(QByteArray bytes) const
    {
        ClinicalResourceCapabilityReceipt copy = *this;
        copy.signature = std::move(bytes);
        return copy;
    }
    bool operator==(const ClinicalResourceCapabilityReceipt&) const = default;
};

// A key that a device trusts for another device's (or its own) receipts.
struct ClinicalResourceCapabilityTrustedKey {
    QString deviceId;
    QString keyId;
    std::int64_t keyGeneration = 0;
    QByteArray publicKey;  // P-256 SubjectPublicKeyInfo
    std::int64_t keyEpoch = 0;
    std::optional<std::int64_t> authorizationRevision;  // nothing: any revision
    bool operator==(const ClinicalResourceCapabilityTrustedKey&) const = default;
};

// What start-up knows when it signs: the bound tenant, this device, the registry's key epoch
// and authorization revision.
struct ClinicalResourceCapabilitySigningContext {
    QString tenantNamespace;
    QString deviceId;
    std::int64_t keyEpoch = 1;
    std::int64_t authorizationRevision = 0;
};
