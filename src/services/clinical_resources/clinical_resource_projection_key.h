#pragma once

#include "services/sync/sync_stored_row.h"

#include <QHash>
#include <QString>
#include <cstdint>
#include <optional>

// The schema a projector is registered for: module, schema name and version.
struct ClinicalResourceProjectionKey {
    QString moduleId;
    QString schemaName;
    std::int64_t schemaVersion = 0;

    bool operator==(const ClinicalResourceProjectionKey&) const = default;
    // From a clinical_resources row: module_id and schema_name non-empty trimmed texts,
    // schema_version an integer of at least 1; nothing otherwise.
    static std::optional<ClinicalResourceProjectionKey> fromRow(const SyncStoredRow& row);
};

inline size_t qHash(const ClinicalResourceProjectionKey& key, size_t seed = 0)
{
    return qHashMulti(seed, key.moduleId, key.schemaName, qint64(key.schemaVersion));
}
