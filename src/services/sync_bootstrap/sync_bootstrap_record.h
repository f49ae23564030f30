#pragma once

#include "runtime/json_value.h"
#include "services/sync/sync_action.h"
#include "services/sync/sync_entity_type.h"
#include "services/sync/sync_seed_record.h"
#include "services/sync_bootstrap/sync_group_activation.h"

#include <QList>
#include <QString>
#include <cstdint>
#include <optional>
#include <utility>

// A record of the bootstrap seed together with what the manifest keeps of it.
struct SyncDerivedBootstrapRecord {
    SyncSeedRecord seed;
    QString payloadHash;            // lower-case hex SHA-256 of the canonical payload
    QString activationFingerprint;  // empty without a group activation
};

// One entity as the bootstrap record loader reads it from the clinic's tables: canonical id,
// action, its sync payload (held as an immutable canonical snapshot) and the values its
// deterministic time is taken from, in priority order.
class SyncBootstrapRecord {
public:
    // ArgumentError "entityId" ("A canonical value is required.") for an id that is empty or
    // not its own trim.
    SyncBootstrapRecord(SyncEntityType entityType, QString entityId, SyncAction action, const JsonObject& payload,
                        QList<JsonValue> timestampSources = {}, std::optional<SyncGroupActivation> activation = {});

    SyncEntityType entityType() const { return _entityType; }
    const QString& entityId() const { return _entityId; }
    SyncAction action() const { return _action; }
    const JsonObject& payload() const { return _payload; }
    const QList<JsonValue>& timestampSources() const { return _timestampSources; }
    const std::optional<SyncGroupActivation>& activation() const { return _activation; }

    // The seed with its deterministic version: the first usable timestamp source (microseconds,
    // 0 when none), logical 1 for a delete and 0 for an upsert, and the source device
    // "bootstrap-v1:" followed by the payload hash, so that every device holding the same row
    // computes the same version and event id. FormatErrors of the timestamp parser.
    SyncDerivedBootstrapRecord derive() const;
    // The physical microseconds and logical counter of derive()'s version, without hashing the
    // payload. FormatErrors of the timestamp parser.
    std::pair<std::int64_t, std::int64_t> derivedClock() const;

    SyncBootstrapRecord withActivation(std::optional<SyncGroupActivation> activation) const;

private:
    SyncEntityType _entityType;
    QString _entityId;
    SyncAction _action;
    JsonObject _payload;
    QList<JsonValue> _timestampSources;
    std::optional<SyncGroupActivation> _activation;
};
