#pragma once

#include "runtime/json_value.h"
#include "services/sync/sync_action.h"
#include "services/sync/sync_entity_type.h"
#include "services/sync/sync_stored_row.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

// The one definition of what a sync payload holds per entity type and schema
// version (1 legacy, 2 first versioned, 3 current): the field sets of upserts and
// deletes, the id field, and how a stored row value becomes its payload form and
// back. Local writes build payloads with it, the event store and the envelope codec
// check payloads with it, and inbound events are decoded through it, so a payload
// that one device encodes decodes to the same stored values on every peer.
//
// Stateless and thread-safe. Every refusal is a FormatError with the exact message
// of the rule (or a failure of a codec it calls); nothing is partly encoded.
class SyncPayloadContracts {
public:
    static constexpr int currentSchemaVersion = 3;

    // The upsert fields in contract order; below version 3 the version-3 set less
    // the fields added in 3. Refuses batch manifests, and clinical resources and
    // patient erasure barriers below version 3.
    static QStringList upsertFieldsFor(SyncEntityType type, std::int64_t schemaVersion = currentSchemaVersion);
    // "patient_number" for patients, "patient_id" for ratings and erasure barriers,
    // "sync_id" for message logs, "key" for shared settings, "id" otherwise.
    static QString canonicalIdField(SyncEntityType type);
    // Columns a row may carry that a payload never does.
    static QStringList localOnlyFieldsFor(SyncEntityType type);
    // The 13 identity fields a clinical resource delete carries beside deleted_at.
    static const QStringList& clinicalResourceDeleteIdentityFields();
    // The 20 member names of a clinical resource envelope, never an extension key.
    static const QStringList& coreEnvelopeNames();

    // Payload of an upsert from the row's stored values. From version 2 the row's
    // columns (less the local-only ones) must be exactly the field set.
    static JsonObject encodeUpsert(SyncEntityType type, const SyncStoredRow& row,
                                   std::int64_t schemaVersion = currentSchemaVersion);
    // Payload of a delete: the id field and deleted_at, or for a clinical resource
    // its stored identity fields and deleted_at.
    static JsonObject encodeDelete(const QString& deletedAt, const QString& entityId, SyncEntityType type,
                                   const std::optional<SyncStoredRow>& clinicalResourceIdentity = std::nullopt,
                                   std::int64_t schemaVersion = currentSchemaVersion);
    // Stored values of an inbound payload, for the event's action and schema version.
    static SyncStoredRow decodeForStorage(SyncAction action, SyncEntityType type, const JsonObject& payload,
                                          std::int64_t schemaVersion = currentSchemaVersion);
    // The refusals of decodeForStorage without building the stored values (no text is
    // compressed): what the envelope codec runs on every event it reads or writes.
    static void checkForStorage(SyncAction action, SyncEntityType type, const JsonObject& payload,
                                std::int64_t schemaVersion = currentSchemaVersion);
    // Null, or a non-negative integer from an integer or a decimal text.
    static JsonValue canonicalAge(const SyncStoredValue& value);

private:
    static SyncStoredRow decode(SyncAction action, SyncEntityType type, const JsonObject& payload,
                                std::int64_t schemaVersion, bool storedValuesWanted);
};
