#pragma once

#include "services/clinical_resources/clinical_resource_support.h"
#include "services/sync/sync_inbound_adapter.h"

#include <QList>
#include <QSet>
#include <QString>
#include <cstdint>
#include <memory>

class Clock;
class ClinicalResourceCapabilityLocalTrust;
class ClinicalResourceCapabilityVerifier;
class SyncEventRecord;
class SyncPayloadValidator;

// The inbound adapter of this device: protocol-2 envelopes are decoded, their identity,
// delivering peer and admission checked, validated (clinical resources through the dental
// admission chain, as the apply engine does) and, for capability receipts, verified;
// protocol-1 messages are normalised into schema-1 events with deterministic ids and versions.
// Stateless: it may be built per message or kept.
class DefaultSyncInboundAdapter final : public SyncInboundAdapter {
public:
    static constexpr std::int64_t kMaxFutureSkewMicros = 86'400'000'000LL;

    // Without a local trust, the process's shared one; without a clock, the system clock.
    DefaultSyncInboundAdapter(std::shared_ptr<const Clock> clock, QList<ClinicalResourceSupport> clinicalResourceSupports,
                              const ClinicalResourceCapabilityLocalTrust* localTrust = nullptr);
    ~DefaultSyncInboundAdapter() override;

    SyncInboundPreparation prepareV2(const AuthenticatedSyncContext& context, const JsonValue& envelope) const override;
    SyncInboundPreparation prepareLegacy(const AuthenticatedSyncContext& context, const QString& messageType,
                                         const JsonObject& payload) const override;

    // The shared settings a peer may send (the one table of shared keys).
    static bool isSharedSettingKey(const QString& key);
    // False when empty, holding NUL, absolute (after reading "\" as "/"), a drive path or
    // climbing with "..".
    static bool isSafeRelativePath(const QString& path);
    // The SHA-256 hex of the value's canonical JSON, or of "unhashable-sync-input".
    static QString bestEffortHash(const JsonValue& value);

private:
    struct Normalized;
    QSet<QString> acceptedTenants(const AuthenticatedSyncContext& context) const;
    std::unique_ptr<SyncPayloadValidator> validator(const AuthenticatedSyncContext& context,
                                                    const QSet<QString>& accepted) const;
    void validateCapabilityReceipt(const AuthenticatedSyncContext& context, const QSet<QString>& accepted,
                                   const SyncEventRecord& record) const;
    Normalized normalize(const AuthenticatedSyncContext& context, const QString& type, const JsonObject& payload) const;
    Normalized settingUpsert(const QString& key, const QString& value, const JsonValue& candidate) const;
    Normalized settingDelete(const AuthenticatedSyncContext& context, const QString& key,
                             const JsonValue& deletedAt) const;
    std::int64_t nowMicros() const;

    std::shared_ptr<const Clock> _clock;
    QList<ClinicalResourceSupport> _supports;
    const ClinicalResourceCapabilityLocalTrust* _localTrust;
    std::unique_ptr<ClinicalResourceCapabilityVerifier> _verifier;
};
