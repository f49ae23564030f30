#pragma once

#include "services/sync/sync_apply_ledger.h"
#include "services/sync/sync_domain_records.h"
#include "services/sync/sync_stored_row.h"
#include "services/sync/sync_validated_event.h"

#include <QList>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>

class Database;

// The domain effect of an inbound event that won: per entity type the table it lands in, the
// merge of incoming values with the stored row, the collapse of duplicate rows of one logical
// entity onto one deterministic survivor, visit-note reconciliation, soft deletes and the
// clinical resource tombstones. Runs inside the apply transaction; refusals are
// SyncApplyRefusal with the code, raised before the step writes (the patient identity
// collision record excepted). Values are always bound; table names come from a fixed list.
class SyncApplyDomainWriter {
public:
    // Called after "ratings_cleared_at" has been written.
    using RatingsClear = std::function<void(Database& tx, const SyncValidatedEvent& event)>;

    // The record families' rules come in through `records` (see SyncDomainRecords).
    SyncApplyDomainWriter(QString primaryTenant, QSet<QString> acceptedTenants, std::function<QString()> nowIso,
                          SyncDomainRecords records);

    void setRatingsClear(RatingsClear clear) { _ratingsClear = std::move(clear); }

    // Upserts of every type but the erasure barrier.
    void upsert(Database& tx, const SyncValidatedEvent& event, const SyncLogicalIdentity& identity);
    // The stored row an upsert of a patient or a visit would write over (live or deleted); none
    // without one.
    static std::optional<SyncStoredRow> currentRow(Database& tx, SyncEntityType type,
                                                   const SyncLogicalIdentity& identity);
    // A shared setting whose values are merged (the messaging limits) takes what an event older
    // than the stored state carries too: the merge keeps every device's changes, in any order.
    // False, writing nothing, for every other setting. SyncApplyRefusal for a malformed value.
    bool mergeOutrankedSharedSetting(Database& tx, const SyncValidatedEvent& event);
    // An appointment event older than the stored row still brings its visit note: a signed note
    // goes through the concurrent-signature rule (the first signed keeps the boxes, the other
    // becomes an addendum), an unsigned one only its addenda. Only note columns are written;
    // true when one changed.
    bool mergeOutrankedEncounterNote(Database& tx, const SyncValidatedEvent& event);
    void applyDelete(Database& tx, const SyncValidatedEvent& event, const SyncLogicalIdentity& identity);
    // The delete's effect at the given deletion time (the payload's own for an inbound delete).
    void applyDeleteAt(Database& tx, const SyncValidatedEvent& event, const SyncLogicalIdentity& identity,
                       const QString& deletedAt);

    void upsertRating(Database& tx, const SyncValidatedEvent& event, const SyncLogicalIdentity& identity);
    // Rewrites one stored clinical resource into its scrubbed tombstone; refusal
    // "clinical_resource_stored_row_corrupt" when it does not verify.
    static void scrubClinicalResourceRow(Database& tx, const SyncStoredRow& row, const QString& deletedAt);
    static SyncStoredRow scrubbedClinicalResource(const SyncStoredRow& row, const QString& deletedAt);

    // --- shared helpers
    static SyncStoredRow mergedStoragePayload(const SyncValidatedEvent& event, const std::optional<SyncStoredRow>& stored);
    static bool containsFullPayload(const SyncValidatedEvent& event);
    static QString rowKey(const SyncStoredRow& row);
    static std::optional<SyncStoredRow> selectDeterministicRow(const QList<SyncStoredRow>& rows);
    static std::optional<SyncStoredRow> selectCanonicalSurvivor(const QList<SyncStoredRow>& rows, const QString& column,
                                                                const QString& canonicalId);
    static QList<SyncStoredRow> rowsWhere(Database& tx, const QString& table, const QString& where,
                                          const QList<SqlValue>& args);
    static QList<SyncStoredRow> patientRows(Database& tx, const QStringList& aliases);
    static QList<SyncStoredRow> ratingRows(Database& tx, const QStringList& aliases);
    static QStringList columnsOf(Database& tx, const QString& table);
    static QString marks(qsizetype count);
    static QList<SqlValue> textArgs(const QStringList& values);
    // Inserts the values (only the table's own columns), or updates the row "<key> = ?".
    static void writeRow(Database& tx, const QString& table, const SyncStoredRow& values,
                         const std::optional<std::pair<QString, SqlValue>>& key);
    static SqlValue sqlOf(const SyncStoredValue& value);
    static QString textOf(const SyncStoredValue& value);

private:
    void upsertPatient(Database& tx, const SyncValidatedEvent& event, const SyncLogicalIdentity& identity);
    void upsertSimple(Database& tx, const SyncValidatedEvent& event, const QString& table);
    void upsertMessage(Database& tx, const SyncValidatedEvent& event);
    void upsertClinicalResource(Database& tx, const SyncValidatedEvent& event);
    void writeSharedSetting(Database& tx, const SyncValidatedEvent& event);
    void deletePatient(Database& tx, const SyncLogicalIdentity& identity, const QString& deletedAt);
    void deleteClinicalResource(Database& tx, const SyncValidatedEvent& event, const QString& deletedAt);
    void reconcileEncounterNote(SyncStoredRow& merged, const std::optional<SyncStoredRow>& stored);

    QString _primary;
    QSet<QString> _accepted;
    std::function<QString()> _nowIso;
    SyncDomainRecords _records;
    RatingsClear _ratingsClear;
};
