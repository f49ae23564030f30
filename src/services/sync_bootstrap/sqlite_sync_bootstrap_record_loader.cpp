/*
 * Reads the local SQLite tables and streams the clinic's synced state as bootstrap records, at
 * most one per patient, rating or message identity. Patients and clinical resources are read in
 * pages and emitted on the way, while the remaining types are collected, sorted and emitted last.
 * Where several rows, tombstones or a clearing of ratings speak for one identity, they are
 * gathered as evidence and collapse picks the winner and names the local rows to be merged.
 * clockCeiling walks the same sources without building payloads to find the highest clock the
 * stream can contain, so its choice of columns and skipped rows has to stay in step with the
 * loading code. Corrupt input throws rather than being left out, apart from the few cases noted
 * where they occur.
 */
#include "services/dental/core/dental_procedure_catalog_codec.h"
#include "services/sync/patient_phone_invalid.h"
#include "services/dental/dental_module_manifest_codec_v2.h"
#include "services/sync_bootstrap/sqlite_sync_bootstrap_record_loader.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/clinical_resources/clinical_resource_storage_codec.h"
#include "services/clinical_resources/clinical_resource_support.h"
#include "services/local_db/local_db_settings_store.h"
#include "services/sync/sync_bootstrap_incomplete.h"
#include "services/sync/sync_bootstrap_schema.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_legacy_timestamp.h"
#include "services/sync/sync_schema.h"
#include "services/sync/sync_stored_row.h"
#include "storage/database.h"

#include <QSet>
#include <QtGlobal>

#include <algorithm>
#include <numeric>

// One claim about an entity's state, weighed against the others of its group by collapse. Claims
// that come from a tombstone or from the clearing of ratings have no row and leave both optional
// fields empty, so they can win but cannot become the surviving row.
struct SqliteSyncBootstrapRecordLoader::Evidence {
    SyncBootstrapRecord record;
    std::optional<qint64> rowId;
    // The identity as the row stores it, before normalising. collapse needs the raw text to tell a
    // row that holds "P12" from one that holds "12" or "p12".
    std::optional<QString> storedIdentity;
};

namespace {

const QString kDeletedAt = QStringLiteral("deleted_at");

// The label names the column and not the value, so a patient's identifier does not end up in the
// error text.
[[noreturn]] void identityCorrupt(const QString& label)
{
    throw StateError(QStringLiteral("sync_bootstrap_identity_corrupt:") + label);
}

// Lets identities stored under different column types compare as text: the integer 12 and the text
// "12" both give "12", and null gives a null string.
QString textOf(const SqlValue& value)
{
    switch (value.type()) {
    case SqlValue::Type::Null: return QString();
    case SqlValue::Type::Integer: return QString::number(value.integer());
    case SqlValue::Type::Real: return QString::number(value.real());
    case SqlValue::Type::Text: return value.text();
    case SqlValue::Type::Blob: return QString::fromUtf8(value.blob());
    }
    return QString();
}

// A value that is not canonical stops the load; it is not trimmed or adjusted, since the id
// becomes the key of the record.
QString canonicalId(const SqlValue& value, const QString& label)
{
    const QString text = textOf(value);
    if (!TextUtils::isCanonical(text))
        identityCorrupt(label);
    return text;
}

JsonValue jsonOf(const SqlValue& value) { return SyncStoredValue::fromSql(value).json(); }

bool isAsciiDigits(const QString& text)
{
    // Only '0' to '9' count, whereas QChar::isDigit would also take the digits of other scripts.
    // Empty text is not a number.
    return !text.isEmpty()
           && std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; });
}

QString upperTrimmed(const QString& text) { return TextUtils::trim(text).toUpper(); }

}  // namespace

SqliteSyncBootstrapRecordLoader::SqliteSyncBootstrapRecordLoader(const QStringList& acceptedTenantNamespaces,
                                                                 const QString& tenantNamespace,
                                                                 ManifestLedger dentalModuleManifestLedger)
    : _tenantNamespace(tenantNamespace), _dentalModuleManifestLedger(std::move(dentalModuleManifestLedger)),
      _clinicalResourcePageReader(&SqliteSyncBootstrapRecordLoader::readClinicalResourcePage),
      _unreadablePatientsReport([](int patients) {
          qWarning("Sync set-up: %d patient(s) kept on this device only until edited (patient_phone_invalid).", patients);
      })
{
    if (!TextUtils::isCanonical(tenantNamespace))
        throw ArgumentError(QStringLiteral("tenantNamespace"), QStringLiteral("A canonical value is required."));
    // The loader's own namespace is accepted even when the caller does not list it.
    QStringList accepted = acceptedTenantNamespaces;
    accepted.append(tenantNamespace);
    for (const QString& ns : accepted)
        if (!TextUtils::isCanonical(ns))
            throw ArgumentError(QStringLiteral("acceptedTenantNamespaces"), QStringLiteral("A canonical value is required."));
    // Duplicates must go because resources are read once per namespace: five rows under a
    // namespace listed twice would be emitted ten times against an expected count of five. Sorting
    // makes the stream order independent of the order the caller used.
    accepted.removeDuplicates();
    std::sort(accepted.begin(), accepted.end(), [](const QString& a, const QString& b) { return TextUtils::lessUtf16(a, b); });
    _acceptedTenantNamespaces = accepted;
}

// Brings the spellings of a patient number to one identity: "12", " p12 " and "P12" all give
// "P12", while "ab1" gives "AB1". Blank text throws, as it would gather unrelated rows in one
// group.
QString SqliteSyncBootstrapRecordLoader::canonicalAliasIdentity(const QString& value)
{
    const QString upper = upperTrimmed(value);
    if (upper.isEmpty())
        identityCorrupt(QStringLiteral("alias identity"));
    return isAsciiDigits(upper) ? QStringLiteral("P") + upper : upper;
}

namespace {


// The record of one source row: a delete for a row whose deleted_at holds text, otherwise an
// upsert of exactly the type's upsert fields (absent columns as null).
SyncBootstrapRecord rowRecord(const QString& id, SyncEntityType type, const SqlRow& row, const QStringList& timestampColumns)
{
    // A table without the deleted_at column is read as holding live rows. A number or blob in it
    // is refused rather than guessed to be a time.
    const SqlValue deleted = row.contains(kDeletedAt) ? row.value(kDeletedAt) : SqlValue();
    if (!deleted.isNull() && deleted.type() != SqlValue::Type::Text)
        throw StateError(QStringLiteral("sync_bootstrap_deleted_at_corrupt"));
    // The order of the columns matters: the first usable source dates the record. With deleted_at
    // in front, a deleted row is dated by its deletion and a live one falls through to the next
    // column.
    QList<JsonValue> sources;
    for (const QString& column : timestampColumns)
        sources.append(row.contains(column) ? jsonOf(row.value(column)) : JsonValue());
    const SyncStoredRow stored = SyncStoredRow::fromSql(row);
    // Blank text in deleted_at counts as live, so only a non-blank value makes a delete.
    if (!deleted.isNull() && !TextUtils::trim(deleted.text()).isEmpty()) {
        std::optional<SyncStoredRow> identity;
        // A resource's delete payload is built with the stored row as well; the other types need
        // only the time and the id.
        if (type == SyncEntityType::clinicalResource)
            identity = stored;
        return SyncBootstrapRecord(type, id, SyncAction::delete_,
                                   SyncPayloadContracts::encodeDelete(deleted.text(), id, type, identity), sources);
    }
    SyncStoredRow upsert;
    const QString idField = SyncPayloadContracts::canonicalIdField(type);
    for (const QString& field : SyncPayloadContracts::upsertFieldsFor(type)) {
        // The id field takes the canonical identity and not the stored text, so a rating row
        // stored under "12" is sent as "P12". deleted_at is set to null because the row may hold
        // blank text there.
        if (field == idField)
            upsert.insert(field, id);
        else if (field == kDeletedAt)
            upsert.insert(field, SyncStoredValue());
        else
            upsert.insert(field, stored.value(field));
    }
    return SyncBootstrapRecord(type, id, SyncAction::upsert, SyncPayloadContracts::encodeUpsert(type, upsert), sources);
}

// Whether a device_settings key is streamed as a shared setting.
bool isStreamedSetting(const QString& key)
{
    // Keeps out the sync bookkeeping and the keys that reach the stream another way: tombstones
    // become deletes through readTombstones, and the manifest comes from its ledger. What remains
    // must still be a shared setting.
    return !(key == QLatin1String("sync_state_bootstrap_v1") || key == QLatin1String("sync_state_bootstrap_preflight_v1")
             || key == QLatin1String("dental_module_manifest_v2") || key.startsWith(QLatin1String("tombstone_patient_"))
             || key.startsWith(QLatin1String("tombstone_rating_")) || !LocalDbSettingsStore::isSharedSettingSyncKey(key));
}

// The columns of a table that exist, of those asked for, in the order asked.
QStringList presentColumns(Database& executor, const QString& table, const QStringList& wanted)
{
    // Naming a column that a database lacks would fail the whole SELECT, so the wanted list is
    // first cut down to what exists. The order of the request is kept because rows() in
    // clockCeiling takes the first usable column.
    QSet<QString> present;
    for (const auto& row : executor.query(QStringLiteral("SELECT name FROM pragma_table_info(?1)"), {table}))
        present.insert(row.at(0).toText());
    QStringList out;
    for (const QString& column : wanted)
        if (present.contains(column))
            out.append(column);
    return out;
}

// None when the id is missing or not an integer; collapse then treats the evidence as having no
// row to merge.
std::optional<qint64> rowIdOf(const SqlRow& row)
{
    if (row.contains(QStringLiteral("id")) && row.value(QStringLiteral("id")).type() == SqlValue::Type::Integer)
        return row.value(QStringLiteral("id")).integer();
    return std::nullopt;
}

// Returned without normalising, as collapse compares both the exact and the normalised form.
std::optional<QString> storedIdentityOf(SyncEntityType type, const SqlRow& row)
{
    const QString field = SyncPayloadContracts::canonicalIdField(type);
    if (!row.contains(field) || row.value(field).isNull())
        return std::nullopt;
    return textOf(row.value(field));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void SqliteSyncBootstrapRecordLoader::load(Database& executor, const Emit& emit) const
{
    // Patients and resources go out while they are read, so an error in a later stage is thrown
    // after records have already been emitted. The receiver must be able to drop a partial stream.
    loadPatients(executor, emit);
    loadClinicalResources(executor, emit);
    QList<SyncBootstrapRecord> others = loadOthers(executor);
    // Ordering by type number and then by id in UTF-16 order gives the same sequence for the same
    // data, whatever order SQLite returned the rows in.
    std::stable_sort(others.begin(), others.end(), [](const SyncBootstrapRecord& a, const SyncBootstrapRecord& b) {
        if (a.entityType() != b.entityType())
            return int(a.entityType().value()) < int(b.entityType().value());
        return TextUtils::lessUtf16(a.entityId(), b.entityId());
    });
    for (const SyncBootstrapRecord& record : others)
        emit(record);
}

// Finds the highest clock among the stored times, or gives a default ClockCeiling when it cannot
// vouch for one: with a replaced resource reader, with tombstone keys that match only by wildcard,
// or with a time beyond the given bound. The caller then has to learn the clock from the stream
// itself.
SqliteSyncBootstrapRecordLoader::ClockCeiling SqliteSyncBootstrapRecordLoader::clockCeiling(Database& executor,
                                                                                            std::int64_t futureBoundMicros) const
{
    // A replaced reader may deliver other rows than the table queried below.
    if (_resourceReaderReplaced)
        return {};
    // The pair is compared by time first and then by the logical part, so a delete at 5000, held
    // as (5000, 1), ranks above an upsert at 5000, held as (5000, 0).
    std::optional<std::pair<std::int64_t, std::int64_t>> ceiling;
    bool beyond = false;
    // One value as derive() reads its first usable source; a delete counts with logical 1.
    const auto take = [&](const SqlValue& value, bool isDelete) {
        try {
            const std::int64_t physical = SyncLegacyTimestamp::parseUtc(jsonOf(value), SyncEpochUnit::rejectNumeric).micros();
            // Once set, this stays set: a single time past the bound voids the whole result at the
            // end.
            beyond = beyond || physical > futureBoundMicros;
            const std::pair<std::int64_t, std::int64_t> clock{physical, isDelete ? 1 : 0};
            if (!ceiling || *ceiling < clock)
                ceiling = clock;
        } catch (const FormatError&) {
            // load() fails on this value wherever it derives a version from it.
        }
    };
    const auto usable = [](const SqlValue& v) {
        return !v.isNull() && !(v.type() == SqlValue::Type::Text && TextUtils::trim(v.text()).isEmpty());
    };
    // Rows of a table: deleted_at (a delete when it holds non-blank text), then the others in
    // the loader's order; a row without any usable one has version 0.
    const auto rows = [&](const QString& table, const QStringList& order, const QString& where = QString(),
                          const QList<SqlValue>& args = {}, const QString& skipBlank = QString()) {
        const QStringList columns = presentColumns(executor, table, order);
        QStringList select = columns;
        if (!skipBlank.isEmpty()) {
            // Without the column every row reads as blank: the stream skips them all.
            if (presentColumns(executor, table, {skipBlank}).isEmpty())
                return;
            select.append(skipBlank);
        }
        // With none of the time columns present the query still has to return one result per row,
        // so that each row counts at the epoch below.
        if (select.isEmpty())
            select.append(QStringLiteral("1"));
        for (const SqlRow& row : executor.query(
                 QStringLiteral("SELECT %1 FROM %2 %3").arg(select.join(QStringLiteral(", ")), table, where), args)) {
            // The extra column was appended last, so its index equals the number of time columns:
            // with three of them it is index 3.
            if (!skipBlank.isEmpty() && TextUtils::trim(textOf(row.at(columns.size()))).isEmpty())
                continue;
            bool taken = false;
            // Only the first usable column counts, even when a later one holds a greater time. A
            // live row updated at 10:00 and created at 11:00 is taken at 10:00, since that is what
            // dates its record.
            for (qsizetype i = 0; i < columns.size() && !taken; ++i) {
                const SqlValue& v = row.at(i);
                if (!usable(v))
                    continue;
                take(v, columns[i] == kDeletedAt && v.type() == SqlValue::Type::Text);
                taken = true;
            }
            // A row with no usable time still yields a record, dated at the epoch. Counting it
            // tells a table of undated rows from an empty one.
            if (!taken)
                take(SqlValue(QStringLiteral("1970-01-01T00:00:00.000Z")), false);
        }
    };
    // One placeholder per namespace, with the arguments in the same order: two namespaces give "IN
    // (?,?)". The values are bound and not pasted into the SQL.
    QList<SqlValue> nsArgs;
    QStringList marks;
    for (const QString& ns : _acceptedTenantNamespaces) {
        nsArgs.append(ns);
        marks.append(QStringLiteral("?"));
    }
    const QString inAccepted = QStringLiteral("WHERE tenant_namespace IN (%1)").arg(marks.join(u','));

    // Each list below must match the timestamp columns the loading code uses for that table, in
    // the same order, or the ceiling would be taken from a different column than the record.
    rows(QStringLiteral("patients"), {kDeletedAt, QStringLiteral("updated_at"), QStringLiteral("created_at")});
    if (executor.tableExists(QStringLiteral("clinical_resources")))
        rows(QStringLiteral("clinical_resources"), {kDeletedAt, QStringLiteral("recorded_at"), QStringLiteral("created_at")},
             inAccepted, nsArgs);
    // A barrier has a single time and is streamed as an upsert.
    rows(QStringLiteral("patient_erasure_barriers"), {QStringLiteral("erased_at")}, inAccepted, nsArgs);
    rows(QStringLiteral("bills"), {kDeletedAt, QStringLiteral("updated_at"), QStringLiteral("date")});
    rows(QStringLiteral("appointments"), {kDeletedAt, QStringLiteral("updated_at"), QStringLiteral("created_at")});
    rows(QStringLiteral("local_documents"), {kDeletedAt, QStringLiteral("updated_at"), QStringLiteral("created_at")});
    rows(QStringLiteral("star_ratings"), {kDeletedAt, QStringLiteral("updated_at"), QStringLiteral("rated_at")});
    // Messages without a sync id are passed over, as loadOthers leaves them out of the stream.
    rows(QStringLiteral("message_logs"), {kDeletedAt, QStringLiteral("updated_at"), QStringLiteral("sent_at")}, QString(), {},
         QStringLiteral("sync_id"));
    // Settings: the tombstones are deletes at their value; a streamed setting has no time but
    // "ratings_cleared_at", whose value also deletes every rating group.
    bool anyRating = executor.queryValue(QStringLiteral("SELECT EXISTS (SELECT 1 FROM star_ratings)")).toInteger() != 0;
    std::optional<SqlValue> ratingsCleared;
    for (const auto& row : executor.query(QStringLiteral("SELECT key, value FROM device_settings"))) {
        const QString key = textOf(row.at(0));
        if (key.startsWith(QLatin1String("tombstone_patient_")) || key.startsWith(QLatin1String("tombstone_rating_"))) {
            anyRating = anyRating || key.startsWith(QLatin1String("tombstone_rating_"));
            take(row.at(1), true);
        } else if (isStreamedSetting(key)) {
            // The value counts here as the time of the setting itself, with logical 0; the deletes
            // it causes are counted after the loop.
            if (key == QLatin1String("ratings_cleared_at")) {
                take(row.at(1), false);
                ratingsCleared = row.at(1);
            } else {
                take(SqlValue(QStringLiteral("1970-01-01T00:00:00.000Z")), false);
            }
        }
    }
    // LIKE in the loader lets "_" of a tombstone prefix match any character: such keys are rare
    // enough to leave to the stream.
    if (executor.queryValue(QStringLiteral("SELECT EXISTS (SELECT 1 FROM device_settings WHERE (key LIKE 'tombstone_patient_%' "
                                           "AND substr(key, 1, 18) <> 'tombstone_patient_') OR (key LIKE 'tombstone_rating_%' "
                                           "AND substr(key, 1, 17) <> 'tombstone_rating_'))"))
            .toInteger())
        return {};
    // This waits until the loop has ended, because the clearing can be read before the tombstone
    // that makes the first group. With a clearing at 5000 the ceiling rises from (5000, 0) to
    // (5000, 1).
    if (ratingsCleared && anyRating)
        take(*ratingsCleared, true);
    // The head manifest is streamed at its issue time once its authority verifies it; the issue
    // time of the stored text bounds it without asking the authority (a text that does not
    // decode is never streamed).
    if (_dentalModuleManifestLedger)
        for (const auto& row : executor.query(
                 QStringLiteral("SELECT value FROM device_settings WHERE key = 'dental_module_manifest_v2' LIMIT 1")))
            if (row.at(0).type() == SqlValue::Type::Text)
                if (const auto receipt = DentalModuleManifestCodecV2::tryDecode(row.at(0).text()))
                    take(SqlValue(receipt->claims.issuedAt.toIsoString()), false);
    if (beyond)
        return {};
    // The clock inside is empty when nothing was found to date, for instance in an empty database.
    return ClockCeiling{true, ceiling};
}

// Turns the settings whose key begins with the prefix into delete evidence: "tombstone_patient_12"
// becomes a delete of "P12", dated by the setting's value. The result has no row id, so it can
// decide a group but not appear among its rows.
QList<SqliteSyncBootstrapRecordLoader::Evidence>
SqliteSyncBootstrapRecordLoader::readTombstones(Database& executor, SyncEntityType type, const QString& prefix) const
{
    QList<Evidence> out;
    // LIKE as the older versions wrote it: "_" of the prefix matches any one character.
    for (const auto& row : executor.query(QStringLiteral("SELECT key, value FROM device_settings WHERE key LIKE ?1 ORDER BY key"),
                                          {prefix + u'%'})) {
        const QString key = canonicalId(row.at(0), QStringLiteral("device_settings.key"));
        // A key that consists of the prefix alone leaves an empty identity and throws.
        const QString identity = canonicalAliasIdentity(key.mid(prefix.size()));
        // The value serves as the time of deletion, both in the payload and as the only source, so
        // anything but text is refused.
        if (row.at(1).type() != SqlValue::Type::Text)
            throw StateError(QStringLiteral("device_settings_value_corrupt"));
        const QString value = row.at(1).text();
        out.append(Evidence{SyncBootstrapRecord(type, identity, SyncAction::delete_,
                                                SyncPayloadContracts::encodeDelete(value, identity, type), {JsonValue(value)}),
                            std::nullopt, std::nullopt});
    }
    return out;
}

// Reduces all claims about one identity to the winning record, and attaches an activation when the
// local rows have to be merged or brought into line with it. The winner decides the content and
// the survivor decides which row stays; they can be different rows. The result does not depend on
// the order of the group unless claims tie in version, hash and row id alike.
std::optional<SyncBootstrapRecord> SqliteSyncBootstrapRecordLoader::collapse(SyncEntityType type, const QString& key,
                                                                             QList<Evidence> group)
{
    if (group.isEmpty())
        return std::nullopt;
    // Versions (a delete beats an upsert of the same time), then payload hashes, then row ids.
    QList<SyncDerivedBootstrapRecord> derived;
    for (const Evidence& e : group)
        derived.append(e.record.derive());
    // Indexes are sorted and not the evidence itself, so that derived and group keep matching
    // positions.
    QList<qsizetype> order(group.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) {
        // The order is ascending and the last entry wins. Equal versions fall back on the payload
        // hash, which comes from the content and not from local row numbers. Evidence without a
        // row counts as -1, below a row with a positive id.
        if (const int c = derived[a].seed.version.compareTo(derived[b].seed.version))
            return c < 0;
        if (const int c = TextUtils::compareUtf16(derived[a].payloadHash, derived[b].payloadHash))
            return c < 0;
        return group[a].rowId.value_or(-1) < group[b].rowId.value_or(-1);
    });
    // This refers into the group, which therefore must not be changed before the return.
    const Evidence& winner = group[order.last()];

    QList<const Evidence*> rows;
    for (const Evidence& e : group)
        if (e.rowId)
            rows.append(&e);
    const auto matchesKey = [&](const Evidence* e) { return e->storedIdentity && upperTrimmed(*e->storedIdentity) == key; };
    // A row that already stores exactly the identity comes first: the survivor takes the
    // identity as its number, and a unique number column refuses it while another member still
    // holds it.
    const auto holdsKey = [&](const Evidence* e) { return e->storedIdentity && *e->storedIdentity == key; };
    // The survivor is the row that needs the least change. For key "P12" with row 3 storing "12",
    // row 7 "p12" and row 9 "P12", row 9 survives; without it row 7 does, and then row 3. Equal
    // candidates are settled by the lowest row id.
    std::stable_sort(rows.begin(), rows.end(), [&](const Evidence* a, const Evidence* b) {
        if (holdsKey(a) != holdsKey(b))
            return holdsKey(a);
        if (matchesKey(a) != matchesKey(b))
            return matchesKey(a);
        return *a->rowId < *b->rowId;
    });
    std::optional<SyncGroupActivation> activation;
    // No activation is needed when there is no row, or when the only row carries the identity and
    // is itself the winner. A lone row 3 storing "12" under key "P12" gets one, with itself as the
    // only member, and so does a lone row beaten by a tombstone.
    if (!rows.isEmpty() && !(rows.size() == 1 && matchesKey(rows.first()) && winner.rowId == rows.first()->rowId)) {
        QList<qint64> members;
        for (const Evidence* e : rows)
            members.append(*e->rowId);
        // Members include the survivor and are listed by row id, apart from the order used to
        // choose it.
        std::sort(members.begin(), members.end());
        activation.emplace(type, key, *rows.first()->rowId, members);
    }
    return winner.record.withActivation(std::move(activation));
}

// ---------------------------------------------------------------------------------------------
// Patients

void SqliteSyncBootstrapRecordLoader::loadPatients(Database& executor, const Emit& emit) const
{
    // Tombstones are gathered by identity up front, since they are few beside the rows and each
    // must join its patient's group when that group closes.
    QMap<QString, QList<Evidence>> tombstones;
    for (Evidence& e : readTombstones(executor, SyncEntityType::patient, QStringLiteral("tombstone_patient_")))
        tombstones[e.record.entityId()].append(std::move(e));

    const QStringList timestamps{kDeletedAt, QStringLiteral("updated_at"), QStringLiteral("created_at")};
    // The identity as the bootstrap index holds it: the pages are read along that index. It
    // differs from the alias identity only for a missing number, which neither makes a valid
    // identity (both fail the row below).
    const QString identity = QStringLiteral("(%1)").arg(SyncSchema::indexedPatientIdentity());
    // Only one group is open at a time. This works because rows come ordered by identity, which
    // puts all rows of one patient next to each other.
    QString currentKey;
    QList<Evidence> current;
    // A live row an older version wrote with a phone the phone identity cannot read has no sync
    // payload. Its identity (every row and tombstone of it) is kept out of the set-up rather
    // than stopping it for every other patient; the rows stay as they are on this device, and
    // the patient's next saved edit (which needs a readable number) gives it its sync state.
    bool currentUnreadable = false;
    int unreadable = 0;
    const auto close = [&] {
        // The tombstones of a patient left out are dropped as well; otherwise the loop at the end
        // would emit a delete for a patient whose rows are kept on this device.
        if (currentUnreadable) {
            tombstones.remove(currentKey);
            current.clear();
            currentUnreadable = false;
            ++unreadable;
            return;
        }
        if (current.isEmpty())
            return;
        // take also removes the tombstones from the map, so what is left at the end belongs to
        // identities without a row.
        current += tombstones.take(currentKey);
        if (auto record = collapse(SyncEntityType::patient, currentKey, std::move(current)))
            emit(*record);
        // Clearing after the move puts the list back into a known empty state for the next group.
        current.clear();
    };
    // The position is the last identity and row id read, not an offset, so each page starts where
    // the previous one stopped without rereading earlier rows.
    std::optional<std::pair<QString, qint64>> after;
    for (;;) {
        QString sql = QStringLiteral("SELECT *, %1 AS _sync_identity FROM patients ").arg(identity);
        QList<SqlValue> args;
        // The pair comparison lets a patient's rows span two pages: after ("P12", 7) the next page
        // may begin with ("P12", 8) and then go on to "P13". currentKey outlives the page, so the
        // group stays open.
        if (after) {
            // The first term lets the page start with a seek in the index.
            sql += QStringLiteral("WHERE %1 >= ?1 AND (%1, id) > (?1, ?2) ").arg(identity);
            args = {after->first, after->second};
        }
        sql += QStringLiteral("ORDER BY _sync_identity, id LIMIT %1").arg(pageSize);
        const QList<SqlRow> page = executor.query(sql, args);
        for (const SqlRow& row : page) {
            const SqlValue& key = row.value(QStringLiteral("_sync_identity"));
            // A patient without an identity cannot be left out quietly, so it stops the load.
            if (key.type() != SqlValue::Type::Text || key.text().isEmpty())
                identityCorrupt(QStringLiteral("patient"));
            const QString k = key.text();
            // A new identity closes the group before it. On the very first row the group is still
            // empty and close does nothing.
            if (k != currentKey)
                close();
            currentKey = k;
            // Once one row of the identity proved unreadable the others are not encoded, as the
            // group will be discarded anyway.
            if (!currentUnreadable) {
                try {
                    current.append(Evidence{rowRecord(k, SyncEntityType::patient, row, timestamps), rowIdOf(row),
                                            storedIdentityOf(SyncEntityType::patient, row)});
                } catch (const PatientPhoneInvalid&) {
                    currentUnreadable = true;
                }
            }
            // The position moves on for skipped rows too; otherwise a page ending in them would be
            // read again.
            after.emplace(k, row.value(QStringLiteral("id")).toInteger());
        }
        // A short page is the last one. When the number of rows is an exact multiple of the page
        // size, one more, empty page ends the loop.
        if (page.size() < pageSize)
            break;
    }
    // The last group has no following identity to close it.
    close();
    if (unreadable > 0 && _unreadablePatientsReport)
        _unreadablePatientsReport(unreadable);
    // These patients exist only as tombstones. Their records carry no activation, as there is no
    // row to merge.
    for (auto it = tombstones.begin(); it != tombstones.end(); ++it)
        if (auto record = collapse(SyncEntityType::patient, it.key(), it.value()))
            emit(*record);
}

// ---------------------------------------------------------------------------------------------
// Clinical resources

QList<SqlRow> SqliteSyncBootstrapRecordLoader::readClinicalResourcePage(Database& executor, const QString& tenantNamespace,
                                                                         const std::optional<QString>& afterId, int limit)
{
    // The next page starts strictly after the last id read, so the cursor row is not returned
    // twice.
    if (afterId)
        return executor.query(QStringLiteral("SELECT * FROM clinical_resources WHERE tenant_namespace = ?1 AND id > ?2 "
                                             "ORDER BY id COLLATE BINARY ASC LIMIT ?3"),
                              {tenantNamespace, *afterId, limit});
    return executor.query(QStringLiteral("SELECT * FROM clinical_resources WHERE tenant_namespace = ?1 "
                                         "ORDER BY id COLLATE BINARY ASC LIMIT ?2"),
                          {tenantNamespace, limit});
}

// Streams the resources of each accepted namespace and insists on all of them: a missing,
// misplaced or undecodable row ends the load with SyncBootstrapIncomplete, which carries the
// counts reached so far.
void SqliteSyncBootstrapRecordLoader::loadClinicalResources(Database& executor, const Emit& emit) const
{
    if (!executor.tableExists(QStringLiteral("clinical_resources")))
        return;
    QList<SqlValue> nsArgs;
    QStringList marks;
    for (const QString& ns : _acceptedTenantNamespaces) {
        nsArgs.append(ns);
        marks.append(QStringLiteral("?"));
    }
    // Counted before reading, to have something to hold the pages against at the end.
    const qint64 expected =
        executor.queryValue(QStringLiteral("SELECT COUNT(*) FROM clinical_resources WHERE tenant_namespace IN (%1)")
                                .arg(marks.join(u',')),
                            nsArgs)
            .toInteger();
    qint64 scanned = 0;
    qint64 emitted = 0;
    // Builds the error for the row where reading stopped. If the fourth of ten rows is malformed
    // it reports 10 expected, 4 scanned and 3 emitted.
    const auto partial = [&](qint64 scannedCount) {
        SyncBootstrapSourceCoverageMap coverage;
        coverage.insert(SyncEntityType::clinicalResource,
                        SyncBootstrapSourceCoverage{expected, scannedCount, emitted, SyncBootstrapSourceStatus::partial});
        return SyncBootstrapIncomplete(QStringLiteral("sync_bootstrap_source_partial"), coverage);
    };
    const QStringList timestamps{kDeletedAt, QStringLiteral("recorded_at"), QStringLiteral("created_at")};
    for (const QString& ns : _acceptedTenantNamespaces) {
        const ClinicalResourceStorageCodec codec(ClinicalResourceCodec(ClinicalResourceSupport::dentalSupportTable(), ns));
        // Holds the cursors already used in this namespace; it starts empty for each, as ids are
        // ordered only within one namespace.
        QSet<QString> used;
        std::optional<QString> cursor;
        for (;;) {
            const QList<SqlRow> page = _clinicalResourcePageReader(executor, ns, cursor, pageSize);
            // The page reader can be replaced, so its result is not taken on faith: size, order
            // and namespace are all checked here.
            if (page.size() > pageSize)
                throw StateError(QStringLiteral("sync_bootstrap_resource_page_unbounded"));
            if (page.isEmpty())
                break;
            // The last id is tested before any row of the page is emitted. A reader that returned
            // the same page again would otherwise repeat its records without end.
            const QString last = canonicalId(page.last().value(QStringLiteral("id")), QStringLiteral("clinical_resources.id"));
            if ((cursor && !TextUtils::lessUtf16(*cursor, last)) || used.contains(last))
                throw StateError(QStringLiteral("sync_bootstrap_resource_cursor_did_not_advance"));
            std::optional<QString> previous = cursor;
            for (const SqlRow& row : page) {
                ++scanned;
                const QString id = canonicalId(row.value(QStringLiteral("id")), QStringLiteral("clinical_resources.id"));
                // Strictly rising ids also rule out duplicates within a page and across its edge,
                // since previous starts from the cursor.
                if (textOf(row.value(QStringLiteral("tenant_namespace"))) != ns
                    || (previous && !TextUtils::lessUtf16(*previous, id)))
                    throw partial(scanned);
                // The row is decoded only to prove it valid; the record is built from the stored
                // row. The try also covers emit, so a FormatError thrown by the receiver is
                // reported as a partial source as well.
                try {
                    if (codec.decodeRow(SyncStoredRow::fromSql(row)).isMalformed())
                        throw FormatError(QStringLiteral("clinical_resource_storage_invalid"));
                    emit(rowRecord(id, SyncEntityType::clinicalResource, row, timestamps));
                } catch (const FormatError&) {
                    throw partial(scanned);
                }
                // Counted only after emit returned, so a row that failed is in scanned but not in
                // emitted.
                ++emitted;
                previous = id;
            }
            cursor = previous;
            used.insert(*cursor);
            if (page.size() < pageSize)
                break;
        }
    }
    // Catches rows that no page delivered although none failed: 10 counted and 9 emitted is still
    // incomplete.
    if (emitted != expected) {
        SyncBootstrapSourceCoverageMap coverage;
        coverage.insert(SyncEntityType::clinicalResource,
                        SyncBootstrapSourceCoverage{expected, emitted, emitted, SyncBootstrapSourceStatus::partial});
        throw SyncBootstrapIncomplete(QStringLiteral("sync_bootstrap_source_partial"), coverage);
    }
}

// ---------------------------------------------------------------------------------------------
// Bills, appointments, documents, ratings, message logs, barriers and settings

QList<SyncBootstrapRecord> SqliteSyncBootstrapRecordLoader::loadOthers(Database& executor) const
{
    // Returned in the order of the steps below and not sorted; load puts the list into its final
    // order.
    QList<SyncBootstrapRecord> out;

    // 1. Patient-erasure barriers of the accepted tenants.
    {
        QList<SqlValue> args;
        QStringList marks;
        for (const QString& ns : _acceptedTenantNamespaces) {
            args.append(ns);
            marks.append(QStringLiteral("?"));
        }
        for (const auto& row : executor.query(QStringLiteral("SELECT patient_id, erased_at FROM patient_erasure_barriers "
                                                             "WHERE tenant_namespace IN (%1)")
                                                  .arg(marks.join(u',')),
                                              args)) {
            const QString id = canonicalId(row.at(0), QStringLiteral("patient_erasure_barriers.patient_id"));
            // The time of erasure is both part of the payload and the only source for the version,
            // so it is held to the same form as an id.
            const QString erasedAt = canonicalId(row.at(1), QStringLiteral("patient_erasure_barriers.erased_at"));
            out.append(SyncBootstrapRecord(
                SyncEntityType::patientErasureBarrier, id, SyncAction::upsert,
                SyncPayloadContracts::encodeUpsert(SyncEntityType::patientErasureBarrier,
                                                   SyncStoredRow{{QStringLiteral("patient_id"), id},
                                                                 {QStringLiteral("erased_at"), erasedAt}}),
                {JsonValue(erasedAt)}));
        }
    }

    // 2. Bills, appointments, documents: one record per row.
    struct Plain {
        // What differs between the three tables, which share one loop. The label appears in the
        // error when an id is corrupt.
        SyncEntityType type;
        const char* table;
        const char* label;
        QStringList timestamps;
    };
    const QList<Plain> plains = {
        {SyncEntityType::bill, "bills", "bill.id", {kDeletedAt, QStringLiteral("updated_at"), QStringLiteral("date")}},
        {SyncEntityType::appointment, "appointments", "appointment.id",
         {kDeletedAt, QStringLiteral("updated_at"), QStringLiteral("created_at")}},
        {SyncEntityType::document, "local_documents", "document.id",
         {kDeletedAt, QStringLiteral("updated_at"), QStringLiteral("created_at")}},
    };
    // A table name cannot be bound as a parameter; it is inserted into the SQL from the constants
    // above.
    for (const Plain& p : plains)
        for (const auto& row : executor.query(QStringLiteral("SELECT * FROM %1").arg(QLatin1String(p.table)))) {
            const QString id = canonicalId(row.value(QStringLiteral("id")), QString::fromLatin1(p.label));
            out.append(rowRecord(id, p.type, row, p.timestamps));
        }

    // 3. Star ratings, grouped by the alias identity of the patient, and their tombstones.
    Groups ratings;
    for (const auto& row : executor.query(QStringLiteral("SELECT * FROM star_ratings"))) {
        // Rows stored under "12" and "P12" meet in one group here, and each is encoded under the
        // shared key.
        const QString key = canonicalAliasIdentity(textOf(row.value(QStringLiteral("patient_id"))));
        ratings[key].append(Evidence{rowRecord(key, SyncEntityType::rating, row,
                                               {kDeletedAt, QStringLiteral("updated_at"), QStringLiteral("rated_at")}),
                                     rowIdOf(row), storedIdentityOf(SyncEntityType::rating, row)});
    }
    // A tombstone without a rating row starts a group of its own and is sent as a delete.
    for (Evidence& e : readTombstones(executor, SyncEntityType::rating, QStringLiteral("tombstone_rating_")))
        ratings[e.record.entityId()].append(std::move(e));

    // 4. Message logs, grouped by their sync id. A message an older version logged before
    // messages carried a sync id (none, or a blank one) was never a synced entity: it stays on
    // this device, as the erasure treats it, and is no corrupt identity.
    Groups messageLogs;
    for (const auto& row : executor.query(QStringLiteral("SELECT * FROM message_logs"))) {
        if (TextUtils::trim(textOf(row.value(QStringLiteral("sync_id")))).isEmpty())
            continue;
        const QString key = canonicalId(row.value(QStringLiteral("sync_id")), QStringLiteral("message_logs.sync_id"));
        messageLogs[key].append(Evidence{rowRecord(key, SyncEntityType::messageLog, row,
                                                   {kDeletedAt, QStringLiteral("updated_at"), QStringLiteral("sent_at")}),
                                         rowIdOf(row), storedIdentityOf(SyncEntityType::messageLog, row)});
    }

    // 5. Synced settings.
    std::optional<QString> ratingsClearedAt;
    for (const auto& row : executor.query(QStringLiteral("SELECT key, value FROM device_settings ORDER BY key"))) {
        // The key is checked before the filter, so a corrupt key stops the load even when its
        // setting would not be streamed. The value is checked only for streamed settings.
        const QString key = canonicalId(row.at(0), QStringLiteral("device_settings.key"));
        if (!isStreamedSetting(key))
            continue;
        if (row.at(1).type() != SqlValue::Type::Text)
            throw StateError(QStringLiteral("device_settings_value_corrupt"));
        const QString value = row.at(1).text();
        // A stored procedure catalogue that does not load as stored is left out.
        if (key == QLatin1String("dental_procedure_catalog_v1") && !DentalProcedureCatalogCodec::isCanonicalSupported(value))
            continue;
        // Settings have no time of their own and keep an empty source list, which clockCeiling
        // counts as the epoch. Only the clearing of ratings is dated, by its value.
        QList<JsonValue> sources;
        if (key == QLatin1String("ratings_cleared_at")) {
            sources.append(JsonValue(value));
            // Kept for step 7, where the clearing competes in each group like any other delete. A
            // rating updated at 11:00 survives a clearing at 10:00, while one updated at 10:00
            // loses, because a delete wins at equal times.
            ratingsClearedAt = value;
        }
        out.append(SyncBootstrapRecord(
            SyncEntityType::sharedSetting, key, SyncAction::upsert,
            SyncPayloadContracts::encodeUpsert(SyncEntityType::sharedSetting,
                                               SyncStoredRow{{QStringLiteral("key"), key}, {QStringLiteral("value"), value}}),
            sources));
    }

    // 6. The verified head of the dental module manifest ledger.
    if (_dentalModuleManifestLedger)
        if (const auto manifest = _dentalModuleManifestLedger(executor)) {
            // isStreamedSetting keeps this key out of step 5, so the setting appears once, and
            // only when the ledger returned a manifest.
            const QString key = QStringLiteral("dental_module_manifest_v2");
            out.append(SyncBootstrapRecord(
                SyncEntityType::sharedSetting, key, SyncAction::upsert,
                SyncPayloadContracts::encodeUpsert(
                    SyncEntityType::sharedSetting,
                    SyncStoredRow{{QStringLiteral("key"), key}, {QStringLiteral("value"), manifest->storedValue}}),
                {JsonValue(manifest->issuedAt)}));
        }

    // 7. A clearing of all ratings is a delete in every rating group.
    if (ratingsClearedAt)
        for (auto it = ratings.begin(); it != ratings.end(); ++it)
            it.value().append(Evidence{
                SyncBootstrapRecord(SyncEntityType::rating, it.key(), SyncAction::delete_,
                                    SyncPayloadContracts::encodeDelete(*ratingsClearedAt, it.key(), SyncEntityType::rating),
                                    {JsonValue(*ratingsClearedAt)}),
                std::nullopt, std::nullopt});

    // 8. One record per group.
    for (auto it = ratings.begin(); it != ratings.end(); ++it)
        if (auto record = collapse(SyncEntityType::rating, it.key(), it.value()))
            out.append(*record);
    // Messages take no part in the clearing, and their groups hold table rows only, so several
    // rows of one sync id collapse into a single record.
    for (auto it = messageLogs.begin(); it != messageLogs.end(); ++it)
        if (auto record = collapse(SyncEntityType::messageLog, it.key(), it.value()))
            out.append(*record);
    return out;
}
