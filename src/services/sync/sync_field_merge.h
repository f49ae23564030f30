#pragma once

#include "runtime/json_value.h"
#include "services/sync/sync_apply_ledger.h"
#include "services/sync/sync_entity_type.h"
#include "services/sync/sync_event_record.h"
#include "services/sync/sync_stored_row.h"
#include "services/sync/sync_version.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>
#include <optional>

class Database;

// One change this device held that a newer edit from another device overwrote, for the
// administrator: whose record, which fields, the values before and after, and when each edit
// was made (microseconds since the epoch).
struct SyncFieldOverwrite {
    bool visit = false;     // a visit of the patient; else the patient's own record
    QString chartNumber;
    QString visitDate;      // a visit's date as stored, when the visit is still here
    QStringList fields;
    JsonObject overwrittenValues;
    JsonObject keptValues;
    std::int64_t overwrittenMicros = 0;
    std::int64_t keptMicros = 0;
};

// Records whose fields merge apart: patients and visits. Two devices that change different
// fields of one record while apart both keep both changes; where both change the same field,
// the newer edit (by version) wins that field alone. What it takes:
// - an upsert names, in its optional payload member "sync_merge", the version of the edit that
//   last changed each field it did not change itself ("fields": version text -> field names),
//   and the version of the record it was derived from ("base"); the fields it changed are at
//   its own version. An upsert without the member (from an earlier build, or a record's first
//   write) is at its own version in every field, so between such upserts the newer is the whole
//   record, as before;
// - each record keeps the version of every field (sync_field_versions): the greatest version
//   seen for it in any upsert, whatever the order of delivery; a field's stored value is the
//   value of the upsert that carried that version;
// - fields that only make sense together (a photo and its hash, a signed note's body, a queue
//   call and its status) form one group: an edit of one of them puts the whole group at its
//   version, so a group always moves as one.
// A field taken by a newer edit over a change this device held that the newer edit's device
// had not seen (its version above the newer edit's base) is kept in sync_field_conflicts for
// the administrator's sync diagnostics, with the overwritten value.
class SyncFieldMerge {
public:
    SyncFieldMerge() = delete;

    static const QString kMember;  // "sync_merge"
    // Field name -> version of the edit that last changed it.
    using Versions = std::map<QString, SyncVersion>;

    static bool merges(SyncEntityType type);
    // The merged fields of the type in groups (every upsert field but the id and deleted_at).
    static const QList<QStringList>& groups(SyncEntityType type);

    // The field versions an upsert carries (see above). SyncApplyRefusal "sync_merge_invalid"
    // when the member is malformed: not an object of "base" and "fields", a version that is not
    // canonical or not below the event's own, an unknown or repeated field, a group split.
    static Versions claimsOf(const SyncEventRecord& record);
    static std::optional<SyncVersion> baseOf(const SyncEventRecord& record);

    // The member of a local upsert: every field whose value is unchanged from the previous
    // payload keeps its previous version (a group keeps it only when all of it is unchanged);
    // none when every field is at the event's version and no base is known. claims receives
    // the field versions of the new upsert.
    static std::optional<JsonObject> memberFor(SyncEntityType type, const std::optional<JsonObject>& previous,
                                               const JsonObject& payload, const Versions& previousVersions,
                                               const std::optional<SyncVersion>& base, const SyncVersion& version,
                                               Versions& claims);

    // The field versions table and the overwritten-values table. Idempotent; run at every open.
    static void install(Database& db);
    // The stored versions of the record; without a stored row, every field at the newest upsert
    // of it this device knows (or the live state's version); empty when it knows none.
    // StateError "sync_field_versions_corrupt" for an unreadable row.
    static Versions current(Database& tx, SyncEntityType type, const SyncLogicalIdentity& identity,
                            const std::optional<SyncStoredState>& state);
    // The fields whose version the record's last event does not carry (a change an older edit
    // brought): the edits they are at are part of the record's exact history.
    static QStringList outsideFields(Database& tx, SyncEntityType type, const QString& canonicalId);
    // newestUpsert: the newest of the record's upserts this device knows, the one being written
    // included. Versions all at it, with none outside, are what a record without a row reads as
    // (above): the row is then left out (as for most records, written whole once and never
    // merged).
    static void store(Database& tx, SyncEntityType type, const QString& canonicalId, const Versions& versions,
                      const QStringList& outsideFields, const std::optional<SyncVersion>& newestUpsert);
    // After a delete became the record's last event: no field is outside it any more (the
    // delete is its history, as for every record).
    static void clearOutside(Database& tx, SyncEntityType type, const QString& canonicalId);
    // The fields whose stored version differs from what an event claims.
    static QStringList differing(const Versions& stored, const Versions& claims);
    // The greater version of each field.
    static Versions join(const Versions& a, const Versions& b);
    // The fields whose incoming version is greater than the stored one.
    static QStringList winning(const Versions& stored, const Versions& incoming);

    // Keeps the values of a group that an upsert overwrote (see above). values is the stored
    // row; nothing is kept when the values are equal.
    static void recordOverwritten(Database& tx, SyncEntityType type, const QString& canonicalId,
                                  const QStringList& group, const SyncStoredRow& overwritten,
                                  const SyncStoredRow& incoming, const SyncVersion& overwrittenVersion,
                                  const SyncEventRecord& kept, const QString& nowIso);
    // What an upsert overwrites of concurrent changes held in stored/row, recorded as above.
    static void recordConflicts(Database& tx, const SyncEventRecord& incoming, const SyncLogicalIdentity& identity,
                                const Versions& stored, const Versions& claims, const SyncStoredRow& row,
                                const SyncStoredRow& incomingValues, const QString& nowIso);

    // The upsert that made the change an outside field of the record is at: kept in the outbox
    // and seeded again with the record's last event.
    static bool isFieldSource(Database& tx, SyncEntityType type, const QString& entityId, const SyncVersion& version);
    // The versions of those edits (none without stored versions).
    static QStringList sourceVersionTexts(Database& tx, SyncEntityType type, const QString& canonicalId);
    // The outbox cleaning's condition on drive_outbox: the row is no such edit.
    static QString notFieldSourceSql();

    // The canonical text of a stored payload without the member: the record a local write of it
    // built (what an exactness check compares with the record read back). The text itself
    // without a member; empty when it cannot be read.
    static QString recordTextOf(const QString& payloadText);

    // The most recent overwritten changes first (none without the table).
    static QList<SyncFieldOverwrite> overwritten(Database& db, int limit = 50);

    static const QString& versionsTable();   // "sync_field_versions"
    static const QString& conflictsTable();  // "sync_field_conflicts"
};
