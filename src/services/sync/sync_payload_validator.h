#pragma once

#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/sync/sync_validated_event.h"
#include "services/sync/sync_validation_failure.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class Clock;
class ClinicalResourceDecodeResult;

// Decides whether an event from another device may be applied and turns its payload into the
// values that are stored: record checks (ids, source, version, clock bound), the payload
// contracts, the value rules per entity type, and for clinical resources the rebuilt envelope
// decoded by the tenant's codec, the admission chain and the content hash. Immutable once
// built and touches no storage; validate() throws SyncValidationFailure with the refusal code.
class SyncPayloadValidator {
public:
    using KeyPredicate = std::function<bool(const QString&)>;
    // The dental admission chain over a decoded envelope: none to pass, else its refusal code.
    using AdmissionChain = std::function<std::optional<QString>(const ClinicalResourceDecodeResult&)>;

    static constexpr std::int64_t kMaxFutureSkewMicros = 86'400'000'000LL;

    // ArgumentError "primary_tenant" / "accepted_tenant" ("A canonical value is required.").
    // The primary namespace is always among the accepted ones.
    SyncPayloadValidator(const QSet<QString>& acceptedTenantNamespaces, QList<ClinicalResourceSupport> supports,
                         KeyPredicate isSafePath, KeyPredicate isSharedSettingKey, const QString& primaryTenant,
                         std::shared_ptr<const Clock> clock = nullptr, AdmissionChain admission = {});

    SyncValidatedEvent validate(const SyncEventRecord& record) const;
    // The decode of the tenant's codec, or malformed "clinical_resource_tenant_mismatch".
    ClinicalResourceDecodeResult decodeClinicalResource(const QString& text, const QString& tenantNamespace) const;

    const QString& primaryTenant() const { return _primary; }
    const QSet<QString>& acceptedTenantNamespaces() const { return _accepted; }

private:
    void validateLogicalValues(const SyncEventRecord& record, const SyncStoredRow& values, const QString& hash) const;
    std::optional<SyncStoredRow> validateClinicalResource(const SyncStoredRow& values, const QString& hash) const;
    std::optional<SyncStoredRow> validateClinicalDelete(const SyncStoredRow& values, const QString& hash) const;
    void admitEnvelope(const JsonObject& envelope, const QString& tenant, const QString& hash,
                       QString* contentHash = nullptr) const;

    QString _primary;
    QSet<QString> _accepted;
    QHash<QString, std::shared_ptr<const ClinicalResourceCodec>> _codecs;
    KeyPredicate _isSafePath;
    KeyPredicate _isSharedSettingKey;
    std::shared_ptr<const Clock> _clock;
    AdmissionChain _admission;
};
