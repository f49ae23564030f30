#pragma once

#include "runtime/json_value.h"
#include "services/sync/sync_stored_row.h"

#include <QString>

// The two tombstone forms of a clinical resource: the row inserted for a delete of a
// resource never stored here (fromDeleteIdentity), and the scrubbed row that replaces a stored
// row on deletion and on patient erasure. Both keep the identity, drop content and links,
// carry deleted_at and a fresh content hash. Pure functions; failures are FormatErrors whose
// message is the code, and no partial row is ever returned.
class ClinicalResourceTombstone {
public:
    // What the erasure scrub does with one stored row.
    struct ErasureScrub {
        enum class Kind {
            scrubbed,             // the row verified: its scrubbed copy
            rebuiltFromIdentity,  // the row failed its hash check: a tombstone of its identity columns
            removeRow,            // not even the identity is hashable: the caller deletes the row
        };
        Kind kind = Kind::scrubbed;
        SyncStoredRow row;   // empty for removeRow
        QString failureCode; // why the row did not verify ("" when it did)
    };

    // The 23-column tombstone of a delete identity (keys "id", "tenant_namespace", ...).
    static SyncStoredRow fromDeleteIdentity(const JsonObject& identity, const QString& deletedAt);
    // The scrubbed copy of a stored row after verifying its hash: FormatError
    // "clinical_resource_stored_row_corrupt" when the row does not match its content_hash.
    static SyncStoredRow scrubbedStorage(const SyncStoredRow& row, const QString& deletedAt);
    // The scrub that patient erasure uses: a row that fails its hash check (or whose content
    // cannot be read at all) is still reduced to a tombstone of its identity, or, when even
    // that cannot be hashed, reported for removal, so that no erased patient's content stays.
    // Throws only when deletedAt itself is not a canonical timestamp.
    static ErasureScrub scrubbedStorageForErasure(const SyncStoredRow& row, const QString& deletedAt);

    // The lenient envelope text of a row (canonical JSON as UTF-8), for hashing.
    static QByteArray wire(const SyncStoredRow& row);
    // The content hash of a wire text under the dental support table, bound to its tenant.
    static QString hash(const QByteArray& wire, const QString& tenantNamespace);
};
