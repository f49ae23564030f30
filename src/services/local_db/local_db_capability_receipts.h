#pragma once

#include "services/clinical_resources/clinical_resource_capability_publisher.h"
#include "services/clinical_resources/clinical_resource_capability_verifier.h"

#include <QString>
#include <optional>

class ClinicalResourceCapabilityLocalTrust;
class LocalDbService;

// The store side of the clinical-resource capability receipts: a receipt is a shared setting
// under its capability key. The write accepts only this device's own receipt for the bound
// tenant, signed by the key this process trusts for it, and commits it with its sync event; the
// dirty-entity marker the settings trigger records for that very write is removed in the same
// transaction (the receipt travels as its event, never through the bootstrap).
class LocalDbCapabilityReceipts final : public ClinicalResourceCapabilitySettings {
public:
    static constexpr qsizetype kMaxReceiptBytes = 16'384;

    explicit LocalDbCapabilityReceipts(LocalDbService& service);
    LocalDbCapabilityReceipts(LocalDbService& service, ClinicalResourceCapabilityLocalTrust& trust);

    // ArgumentError "key" "Invalid capability setting key." unless either key form.
    std::optional<QString> readCapability(const QString& key) override;
    // ArgumentError "key" (not the signed form), "canonicalValue" "Capability receipt exceeds 16
    // KiB."; StateError "Capability receipt writer is not authorized.", "Capability receipt writer
    // signature is invalid.", "Local database is unavailable."; the commit path's errors.
    void writeCapability(const QString& key, const QString& canonicalValue) override;

private:
    LocalDbService& _service;
    ClinicalResourceCapabilityLocalTrust& _trust;
    ClinicalResourceCapabilityVerifier _verifier;
};
