/*
 * Turns one entity into a seed record whose version follows from the entity's own data and not
 * from when or where it is computed. The constructor checks the id and canonicalises the payload,
 * and derive() then combines derivedClock() with the payload hash.
 */
#include "services/sync_bootstrap/sync_bootstrap_record.h"

#include "runtime/argument_error.h"
#include "runtime/text_utils.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_legacy_timestamp.h"

SyncBootstrapRecord::SyncBootstrapRecord(SyncEntityType entityType, QString entityId, SyncAction action,
                                         const JsonObject& payload, QList<JsonValue> timestampSources,
                                         std::optional<SyncGroupActivation> activation)
    : _entityType(entityType), _entityId(std::move(entityId)), _action(action),
      _timestampSources(std::move(timestampSources)), _activation(std::move(activation))
{
    // Checked before the payload is canonicalised, so a bad id is the error reported even when the
    // payload is bad too.
    if (!TextUtils::isCanonical(_entityId))
        throw ArgumentError(QStringLiteral("entityId"), QStringLiteral("A canonical value is required."), _entityId);
    _payload = SyncCanonicalJson::snapshot(JsonValue(payload)).toObject();
}

SyncBootstrapRecord SyncBootstrapRecord::withActivation(std::optional<SyncGroupActivation> activation) const
{
    SyncBootstrapRecord copy = *this;
    copy._activation = std::move(activation);
    return copy;
}

std::pair<std::int64_t, std::int64_t> SyncBootstrapRecord::derivedClock() const
{
    std::int64_t physical = 0;
    for (const JsonValue& source : _timestampSources) {
        // Null and blank text are skipped, but the first other source decides alone: if it cannot
        // be parsed the exception leaves here and later sources are not tried. For example null, "
        // ", "2024-01-01T00:00:00Z" gives 1704067200000000.
        if (source.isNull())
            continue;
        if (const QString* text = source.stringPtr(); text && TextUtils::trim(*text).isEmpty())
            continue;
        physical = SyncLegacyTimestamp::parseUtc(source, SyncEpochUnit::rejectNumeric).micros();
        break;
    }
    return {physical, _action == SyncAction::delete_ ? 1 : 0};
}

SyncDerivedBootstrapRecord SyncBootstrapRecord::derive() const
{
    const auto [physical, logical] = derivedClock();
    const QString hash = SyncCanonicalJson::sha256Hex(JsonValue(_payload));
    // The hash serves twice, inside the version's source and as the record's payloadHash, so both
    // describe the same payload.
    const QString source = QStringLiteral("bootstrap-v1:") + hash;
    SyncVersion version(physical, logical, source);
    return SyncDerivedBootstrapRecord{SyncSeedRecord{_entityType, _entityId, _action, _payload, version, source}, hash,
                                      _activation ? _activation->fingerprint() : QString()};
}
