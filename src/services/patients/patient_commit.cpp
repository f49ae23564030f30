#include "services/patients/patient_commit.h"
#include "services/local_write_binding_changed.h"

#include "services/media/patient_erasure_barriers.h"

#include "runtime/argument_error.h"
#include "runtime/clock.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/clinical_search/clinical_search.h"
#include "services/patients/patient_identity.h"
#include "services/patients/patient_identity_queries.h"
#include "services/patients/patient_identity_collision_ledger.h"
#include "services/patients/patient_origin_guard.h"
#include "services/patients/patient_mutation_sink.h"
#include "services/patients/patient_origin_tag_store.h"
#include "services/patients/patient_ratings_store.h"
#include "services/patients/patient_record_reader.h"
#include "services/patients/patient_row_sql.h"
#include "services/phone_identity.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_version.h"
#include "storage/database.h"
#include "storage/sql_written_row.h"
#include "utils/clinic_form_utils.h"
#include "utils/value_text.h"

#include <QMap>
#include <algorithm>
#include <array>

namespace {

const QString kPatients = QStringLiteral("patients");

QString textOf(const SyncStoredValue& v)
{
    if (v.isNull() || v.isBlob())
        return QString();
    return ValueText::of(v.json());
}

QString keyOf(const SqlValue& v) { return TextUtils::trim(v.toText()).toUpper(); }

QString idList(const QList<qint64>& ids)
{
    QStringList parts;
    for (qint64 id : ids)
        parts.append(QString::number(id));
    return parts.join(u',');
}

void requireCurrent(const std::optional<LocalWriteBinding>& binding, Database& tx)
{
    if (binding && binding->isCurrentInTransaction && !binding->isCurrentInTransaction(tx))
        throw LocalWriteBindingChanged(LocalWriteBindingChanged::Reason::databaseRebound);
}

std::optional<qint64> rowTime(const SyncStoredRow& row)
{
    const SyncStoredValue* u = row.find(QStringLiteral("updated_at"));
    if (u && !u->isNull())
        return PatientRowSql::storedTimeMicros(*u);
    if (const SyncStoredValue* c = row.find(QStringLiteral("created_at")))
        return PatientRowSql::storedTimeMicros(*c);
    return std::nullopt;
}

}  // namespace

struct PatientCommit::Work {
    SyncStoredRow row;
    QString target;
    QList<SqlRow> aliasRows;
    bool aliasesMatched = false;
    std::optional<SqlRow> targetRow;
    SyncStoredRow existing;
    std::optional<qint64> existingId;
    QMap<QString, QList<qint64>> retired;
    QList<qint64> duplicates;
    bool identityChanged = false;
    QString originTag;
    std::optional<std::int64_t> mintedSequence;
    QStringList writtenKeys;  // keys of the row to write, before the overlay
};

PatientCommit::PatientCommit(LocalRecordContext context, PatientOriginTagStore& originTags)
    : _ctx(std::move(context)), _tags(originTags)
{
}

QString PatientCommit::nowUtc() const
{
    return (_ctx.clock ? _ctx.clock->now() : Clock::system().now()).toIsoString();
}

SqlWrittenRow PatientCommit::writtenRowShape(Database& tx)
{
    // A column, trigger or default added since the shape was read changes what a write stores.
    // The pragma itself, not its table-valued form: that one builds a virtual table and
    // prepares the pragma anew on every call (a tenth of a millisecond per patient written).
    const qint64 version = tx.queryValue(QStringLiteral("PRAGMA schema_version")).toInteger();
    {
        std::lock_guard lock(_columnsMutex);
        if (_shape && _shapeDatabase == &tx && _shapeSchemaVersion == version)
            return *_shape;
    }
    SqlWrittenRow shape = SqlWrittenRow::of(tx, kPatients);
    std::lock_guard lock(_columnsMutex);
    _shape = shape;
    _shapeDatabase = &tx;
    _shapeSchemaVersion = version;
    return shape;
}

QSet<QString> PatientCommit::patientColumns(Database& tx)
{
    {
        std::lock_guard lock(_columnsMutex);
        if (!_columns.isEmpty())
            return _columns;
    }
    QSet<QString> cols;
    for (const auto& c : tx.tableInfo(kPatients))
        cols.insert(c.name);
    std::lock_guard lock(_columnsMutex);
    _columns = cols;
    return cols;
}

std::optional<PatientCommit::Result> PatientCommit::commit(const SyncStoredRow& normalized, const Options& options)
{
    const bool local = !options.fromSync;
    // A receipt is recorded by the write that inserts its row, in whatever transaction carries
    // that write (its own, a batch's or its caller's): the two land, or roll back, together.
    if (options.importReceipt && !(local && options.createOnly))
        throw ArgumentError(QString(), QStringLiteral("Import receipts require a local create-only write."));
    // A receipt that nobody records would let a later run take a number clash for this patient.
    if (options.importReceipt && !options.recordImport)
        throw StateError(QStringLiteral("import_receipt_recorder_unavailable"));
    if (options.fromSync && (options.createOnly || options.allocatePatientNumber))
        throw ArgumentError(QString(), QStringLiteral("Inbound synchronization cannot allocate a local patient number."));
    if (options.allocatePatientNumber && !options.createOnly)
        throw ArgumentError(QString(), QStringLiteral("Patient-number allocation is valid only for create-only writes."));

    Work w;
    w.row = normalized;
    if (options.allocatePatientNumber)
        w.originTag = _tags.ensureOriginTag();

    std::optional<Result> result;
    if (options.transaction) {
        if (local) {
            // A write handed its caller's transaction is still a local change: its events are
            // appended inside that transaction and leave with it.
            auto store = _ctx.localEventStore ? _ctx.localEventStore() : nullptr;
            if (!store)
                throw StateError(QStringLiteral("A bound local tenant identity is required before clinical writes."));
            auto sink = PatientMutationSink::forTransaction(*store, *options.transaction);
            result = body(*options.transaction, &sink, w, options);
        } else {
            result = body(*options.transaction, nullptr, w, options);
        }
    } else if (options.existingBatch) {
        auto sink = PatientMutationSink::forBatch(*options.existingBatch);
        result = body(options.existingBatch->transaction(), &sink, w, options);
    } else if (options.fromSync) {
        auto db = _ctx.database ? _ctx.database() : nullptr;
        if (!db)
            throw StateError(QStringLiteral("Local database is unavailable."));
        result = db->transaction([&](Database& tx) { return body(tx, nullptr, w, options); });
    } else {
        _ctx.runLocalBatch([&](SyncMutationBatch& batch) {
            auto sink = PatientMutationSink::forBatch(batch);
            result = body(batch.transaction(), &sink, w, options);
        });
    }
    if (!result)
        return std::nullopt;
    if (w.mintedSequence && !w.originTag.isEmpty()) {
        try {
            _tags.raiseWitness(w.originTag, *w.mintedSequence);
        } catch (...) {
            _tags.recordWitnessDeferred();
        }
    }
    return result;
}

// One write's working state across its phases.
struct PatientCommit::Pass {
    Database& tx;
    PatientMutationSink* sink;
    Work& w;
    const Options& options;
    bool local;
    QSet<QString> columns;
    SyncStoredRow row;  // what is written over the stored row
    QString target;     // the canonical patient number written
    Result result;
};

std::optional<PatientCommit::Result> PatientCommit::body(Database& tx, PatientMutationSink* sink, Work& w,
                                                        const Options& options)
{
    requireCurrent(options.binding, tx);
    Pass p{tx, sink, w, options, !options.fromSync, patientColumns(tx), {}, {}, {}};
    shapeRow(p);
    resolveTarget(p);
    if (p.options.fromSync && !acceptsIncoming(p))
        return std::nullopt;
    carryNationalId(p);
    classifyAliases(p);
    p.result.patientId = p.target;
    const QString now = nowUtc();
    retireAliases(p, now);
    const SyncStoredRow stored = writeAndAnnounce(p, now);
    if (w.existingId)
        rewriteDependents(tx, sink, w, stored);
    requireCurrent(options.binding, tx);
    return p.result;
}

// The row to write: the patients table's own columns, a newly minted number for a
// registration, the number in its canonical form.
void PatientCommit::shapeRow(Pass& p)
{
    for (const auto& [k, v] : p.w.row.members())
        if (p.columns.contains(k) && k != u"id")
            p.row.insert(k, v);
    p.target = textOf(p.row.value(QStringLiteral("patient_number")));
    if (p.options.allocatePatientNumber) {
        if (!TextUtils::trim(p.target).isEmpty() || p.row.contains(QStringLiteral("patient_number")))
            throw ArgumentError(QString(), QStringLiteral("Patient registration cannot supply a patient number."));
        const auto minted = PatientIdentityQueries::mint(p.tx, p.w.originTag);
        p.target = minted.identity;
        p.w.mintedSequence = minted.sequence;
        p.row.insert(QStringLiteral("patient_number"), minted.identity);
        p.row.insert(QStringLiteral("display_number"), minted.display);
    }
    if (!TextUtils::trim(p.target).isEmpty()) {
        p.target = PatientIdentityQueries::canonicalPatientNumber(p.target);
        p.row.insert(QStringLiteral("patient_number"), p.target);
    }
    if (p.options.fromSync)
        p.row.remove(QStringLiteral("display_number"));
}

// The stored rows of the target number and its aliases; the target's own row first.
void PatientCommit::resolveAliases(Pass& p)
{
    Work& w = p.w;
    w.aliasRows = PatientIdentityQueries::rowsForIdentity(p.tx, p.target);
    w.targetRow.reset();
    w.aliasesMatched = !w.aliasRows.isEmpty();
    for (const auto& r : w.aliasRows)
        if (r.value(QStringLiteral("patient_number")).toText() == p.target) {
            w.targetRow = r;
            break;
        }
    if (!w.targetRow && !w.aliasRows.isEmpty())
        w.targetRow = w.aliasRows.first();
}

// Which stored patient the write is for: by its number and aliases, else (a local write with no
// number) the one patient of the same name and mobile number.
void PatientCommit::resolveTarget(Pass& p)
{
    // A local write naming an erased patient (any alias) would be held back on every peer:
    // refused before anything is written.
    if (p.local && !p.target.isEmpty())
        PatientErasureBarriers::refuseBarred(p.tx, p.target);
    if (!p.target.isEmpty()) {
        resolveAliases(p);
        p.result.hadMatchingIdentity = p.w.aliasesMatched;
    }
    if (p.options.createOnly && p.w.targetRow)
        throw StateError(QStringLiteral("Allocated patient number already exists."));
    if (p.local && !p.options.createOnly && !p.w.targetRow)
        matchByNameAndMobile(p);
    if (p.target.isEmpty())
        throw StateError(QStringLiteral("A canonical patient number is required."));
}

void PatientCommit::matchByNameAndMobile(Pass& p)
{
    const QString mobile = TextUtils::trim(textOf(p.row.value(QStringLiteral("mobile_number"))));
    const QString name = TextUtils::trim(textOf(p.row.value(QStringLiteral("patient_name"))));
    if (mobile.isEmpty() || name.isEmpty())
        return;
    std::optional<qint64> match;
    qint64 last = 0;
    for (;;) {
        const auto page = p.tx.query(QStringLiteral("SELECT id, mobile_number FROM patients WHERE patient_name = ? "
                                                    "AND id > ? ORDER BY id ASC LIMIT 64"),
                                     {name, last});
        for (const auto& r : page) {
            last = r.at(0).toInteger();
            if (PhoneIdentity::canonical(r.at(1).toText()) == mobile) {
                if (match)
                    throw StateError(QStringLiteral("patient_identity_ambiguous"));
                match = last;
            }
        }
        if (page.size() < 64)
            break;
    }
    if (!match)
        return;
    const auto rows = p.tx.query(QStringLiteral("SELECT * FROM patients WHERE id = ?"), {*match});
    p.w.targetRow = rows.first();
    p.w.aliasRows = rows;
    p.w.aliasesMatched = false;
    if (p.target.isEmpty()) {
        p.target = PatientIdentityQueries::canonicalPatientNumber(p.w.targetRow->value(QStringLiteral("patient_number")).toText());
        p.row.insert(QStringLiteral("patient_number"), p.target);
        resolveAliases(p);
    }
}

// Whether a row from a peer is applied: not over a tombstone or stored row at least as new, not
// over a patient of independent origin that shares the number (recorded in the collision ledger).
bool PatientCommit::acceptsIncoming(Pass& p)
{
    // A tombstone stops only rows that are not newer than the deletion: a row changed after
    // it (a revival on another device) is applied and lifts the tombstone.
    if (const auto tomb = PatientRowSql::setting(p.tx, tombstoneKey(p.target))) {
        const auto tombTime = PatientRowSql::storedTimeMicros(SyncStoredValue(TextUtils::trim(*tomb)));
        const auto incoming = rowTime(p.row);
        if (!tombTime || !incoming || *incoming <= *tombTime)
            return false;
    }
    if (p.w.aliasesMatched) {
        for (const auto& r : p.w.aliasRows) {
            const SqlValue& del = r.value(QStringLiteral("deleted_at"));
            if (del.type() == SqlValue::Type::Text && !TextUtils::trim(del.text()).isEmpty())
                continue;
            const SyncStoredRow stored = SyncStoredRow::fromSql(r);
            if (!PatientOriginGuard::hasIndependentOrigin(stored, p.row))
                continue;
            if (PatientIdentityCollisionLedger::isAllowed(p.tx, p.target, p.row))
                break;
            PatientIdentityCollisionLedger::record(p.tx, p.target, p.row, stored, nowUtc());
            return false;
        }
    }
    if (p.w.targetRow) {
        const auto incoming = rowTime(p.row);
        const auto stored = rowTime(SyncStoredRow::fromSql(*p.w.targetRow));
        if (!incoming || !stored || *incoming <= *stored)
            return false;
    }
    return true;
}

// A write that does not name the national identifier keeps the stored one, reduced to its
// stored form (or cleared and marked for replacement when it cannot be).
void PatientCommit::carryNationalId(Pass& p)
{
    if (!p.w.targetRow || p.row.contains(QStringLiteral("national_id")))
        return;
    const SqlValue& storedId = p.w.targetRow->value(QStringLiteral("national_id"));
    try {
        const auto reduced =
            ClinicFormUtils::normalizeStoredNationalId(storedId.isNull() ? JsonValue() : JsonValue(storedId.toText()));
        p.row.insert(QStringLiteral("national_id"), reduced ? SyncStoredValue(*reduced) : SyncStoredValue());
        if (p.columns.contains(QStringLiteral("national_id_needs_replacement")))
            p.row.insert(QStringLiteral("national_id_needs_replacement"), JsonValue(0LL));
    } catch (const FormatError&) {
        p.row.insert(QStringLiteral("national_id"), SyncStoredValue());
        if (p.columns.contains(QStringLiteral("national_id_needs_replacement")))
            p.row.insert(QStringLiteral("national_id_needs_replacement"), JsonValue(1LL));
    }
}

// The stored row the write lands on, the alias rows it retires and the duplicates of the target
// number it folds away.
void PatientCommit::classifyAliases(Pass& p)
{
    Work& w = p.w;
    w.existing = w.targetRow ? SyncStoredRow::fromSql(*w.targetRow) : SyncStoredRow{};
    if (w.targetRow)
        w.existingId = w.targetRow->value(QStringLiteral("id")).toInteger();
    for (const auto& r : w.aliasRows) {
        const QString n = keyOf(r.value(QStringLiteral("patient_number")));
        const SqlValue& id = r.value(QStringLiteral("id"));
        if (n.isEmpty() || id.isNull())
            continue;
        // A row already retired (soft-deleted, its number tombstoned) was announced to peers when
        // it was retired; writing the patient again does not retire it a second time.
        const SqlValue& deletedAt = r.value(QStringLiteral("deleted_at"));
        const bool alreadyDeleted = deletedAt.type() == SqlValue::Type::Text && !TextUtils::trim(deletedAt.text()).isEmpty();
        if (alreadyDeleted && (n == p.target || PatientRowSql::setting(p.tx, tombstoneKey(n))))
            if (!w.existingId || id.toInteger() != *w.existingId)
                continue;
        if (n != p.target)
            w.retired[n].append(id.toInteger());
        else if (!w.existingId || id.toInteger() != *w.existingId)
            w.duplicates.append(id.toInteger());
    }
    w.identityChanged = !w.retired.isEmpty() || !w.duplicates.isEmpty()
        || textOf(w.existing.value(QStringLiteral("patient_number"))) != p.target;
    w.target = p.target;
    w.writtenKeys = p.row.keys();
}

// Each retired alias soft-deleted and tombstoned, announced to peers as a deletion; the first
// is the result's "renamed from".
void PatientCommit::retireAliases(Pass& p, const QString& now)
{
    Database& tx = p.tx;
    auto retire = [&tx](const QString& number, const QList<qint64>& ids, const QString& time) {
        tx.execute(QStringLiteral("UPDATE patients SET deleted_at = ? WHERE id IN (") + idList(ids) + u')', {time});
        PatientRowSql::putSetting(tx, tombstoneKey(number), time);
    };
    bool first = true;
    for (auto it = p.w.retired.begin(); it != p.w.retired.end(); ++it) {
        QString when = now;
        if (p.sink) {
            p.sink->append(SyncAction::delete_, it.key(), SyncEntityType::patient,
                           [&, number = it.key(), ids = it.value()](Database&, const SyncVersion& v) {
                               when = PatientRowSql::utcText(v.physicalMicros());
                               retire(number, ids, when);
                               return SyncStoredRow{};
                           },
                           [number = it.key()](const SyncStoredRow&, const SyncVersion& v) {
                               return SyncPayloadContracts::encodeDelete(PatientRowSql::utcText(v.physicalMicros()), number,
                                                                         SyncEntityType::patient);
                           });
        } else {
            retire(it.key(), it.value(), when);
        }
        if (first) {
            p.result.renamedFromPatientId = it.key();
            p.result.renamedFromDeletedAt = when;
            first = false;
        }
    }
}

// The row written (through the sink, as one upsert event whose payload is the result's), or
// written alone when there is no sink.
SyncStoredRow PatientCommit::writeAndAnnounce(Pass& p, const QString& now)
{
    if (!p.sink) {
        SyncStoredRow stored = writeRow(p, now, QString());
        p.result.payload = SyncPayloadContracts::encodeUpsert(SyncEntityType::patient, stored);
        return stored;
    }
    // The event's payload is the result's payload: built once.
    Result& result = p.result;
    return p.sink->append(
        SyncAction::upsert, p.target, SyncEntityType::patient,
        [this, &p](Database&, const SyncVersion& v) {
            return writeRow(p, PatientRowSql::utcText(v.physicalMicros()), v.sourceDeviceId());
        },
        [&result](const SyncStoredRow& back, const SyncVersion&) {
            result.payload = SyncPayloadContracts::encodeUpsert(SyncEntityType::patient, back);
            return result.payload;
        });
}

// deviceId: the registering device of a local write, stamped on a new row as its origin.
SyncStoredRow PatientCommit::writeRow(Pass& p, const QString& time, const QString& deviceId)
{
    Database& tx = p.tx;
    Work& w = p.w;
    if (!w.duplicates.isEmpty())
        tx.execute(QStringLiteral("UPDATE patients SET deleted_at = ?, updated_at = ? WHERE id IN (") + idList(w.duplicates)
                       + u')',
                   {time, time});
    const SyncStoredRow stored = storedRowFor(p, time, deviceId);
    QStringList names;
    QList<SqlValue> args;
    for (const auto& [k, v] : stored.members()) {
        names.append(k);
        args.append(PatientRowSql::toSql(v));
    }
    qint64 rowId = 0;
    if (!w.existingId) {
        rowId = tx.execute(QStringLiteral("INSERT INTO patients (") + names.join(QStringLiteral(", "))
                               + QStringLiteral(") VALUES (") + PatientRowSql::placeholders(names.size()) + u')',
                           args)
                    .lastInsertRowId;
        if (p.options.importReceipt && p.options.recordImport)
            p.options.recordImport(tx, p.options.importReceipt->first, p.options.importReceipt->second, rowId);
    } else {
        QStringList sets;
        for (const auto& n : names)
            sets.append(n + QStringLiteral(" = ?"));
        args.append(*w.existingId);
        tx.execute(QStringLiteral("UPDATE patients SET ") + sets.join(QStringLiteral(", ")) + QStringLiteral(" WHERE id = ?"),
                   args);
        rowId = *w.existingId;
    }
    // Most writes have no tombstone to lift: a read, which opens no statement journal.
    if (PatientRowSql::setting(tx, tombstoneKey(p.target)))
        PatientRowSql::removeSetting(tx, tombstoneKey(p.target));
    // The stored row (its payload and projections) as the statement stored it; read back
    // only when the values alone cannot tell (see SqlWrittenRow).
    const SqlWrittenRow shape = writtenRowShape(tx);
    const std::optional<SqlRow> written =
        w.existingId ? shape.afterUpdate(names, args.mid(0, names.size()), rowId) : shape.afterInsert(names, args, rowId);
    SyncStoredRow back;
    if (written) {
        back = SyncStoredRow::fromSql(*written);
        back.remove(QStringLiteral("id"));
    } else {
        back = PatientRowSql::readById(tx, kPatients, rowId);
    }
    writeSearchRows(p, rowId, back);
    p.result.rowId = rowId;
    return back;
}

// The stored row overlaid with the write: its number, not deleted, a display number, creation
// and update times and, on a new local row, the registering device.
SyncStoredRow PatientCommit::storedRowFor(const Pass& p, const QString& time, const QString& deviceId)
{
    SyncStoredRow stored = p.w.existing;
    for (const auto& [k, v] : p.row.members())
        stored.insert(k, v);
    stored.insert(QStringLiteral("patient_number"), p.target);
    stored.insert(QStringLiteral("deleted_at"), SyncStoredValue());
    stored.remove(QStringLiteral("id"));
    if (p.columns.contains(QStringLiteral("display_number"))
        && TextUtils::trim(textOf(stored.value(QStringLiteral("display_number")))).isEmpty())
        stored.insert(QStringLiteral("display_number"), PatientIdentity::displayOf(p.target));
    if (stored.value(QStringLiteral("created_at")).isNull())
        stored.insert(QStringLiteral("created_at"), time);
    if (!p.w.existingId && !deviceId.isEmpty() && p.columns.contains(QStringLiteral("created_by_device"))
        && PatientOriginGuard::originSignal(stored.value(QStringLiteral("created_by_device"))).isEmpty())
        stored.insert(QStringLiteral("created_by_device"), deviceId);
    if (p.local || stored.value(QStringLiteral("updated_at")).isNull())
        stored.insert(QStringLiteral("updated_at"), time);
    return stored;
}

// The name-and-mobile row and the clinical projection of the written patient, or their places
// in the caller's deferred search.
void PatientCommit::writeSearchRows(Pass& p, qint64 rowId, const SyncStoredRow& back)
{
    if (p.options.deferredSearch) {
        p.options.deferredSearch->nameAndMobileRows.append(rowId);
        p.options.deferredSearch->clinical.append(
            ClinicalSearch::PatientProjection{PatientRecordReader::decompressedPatientText(back), p.target, back});
        return;
    }
    if (p.tx.tableExists(QStringLiteral("patients_search")))
        p.tx.execute(QStringLiteral("INSERT OR REPLACE INTO patients_search (rowid, patient_name, mobile_number) "
                                    "VALUES (?, ?, ?)"),
                     {rowId, textOf(back.value(QStringLiteral("patient_name"))), textOf(back.value(QStringLiteral("mobile_number")))});
    ClinicalSearch::projectPatient(p.tx, PatientRecordReader::decompressedPatientText(back), p.target, back);
}

void PatientCommit::writeNameAndMobileRows(Database& tx, const QList<qint64>& rowIds)
{
    if (rowIds.isEmpty() || !tx.tableExists(QStringLiteral("patients_search")))
        return;
    constexpr qsizetype kChunk = 500;
    for (qsizetype start = 0; start < rowIds.size(); start += kChunk) {
        const qsizetype n = std::min(kChunk, rowIds.size() - start);
        QList<SqlValue> ids;
        ids.reserve(n);
        for (qsizetype i = 0; i < n; ++i)
            ids.append(rowIds.at(start + i));
        // The stored texts, blank for none: what a write that is not deferred stores.
        tx.execute(QStringLiteral("INSERT OR REPLACE INTO patients_search (rowid, patient_name, mobile_number) "
                                  "SELECT id, COALESCE(CAST(patient_name AS TEXT), ''), "
                                  "COALESCE(CAST(mobile_number AS TEXT), '') FROM patients WHERE id IN (")
                       + PatientRowSql::placeholders(ids.size()) + QStringLiteral(") ORDER BY id"),
                   ids);
    }
}

void PatientCommit::writeDeferredSearch(Database& tx, const Options::DeferredSearch& search)
{
    writeNameAndMobileRows(tx, search.nameAndMobileRows);
    ClinicalSearch::projectPatients(tx, search.clinical);
}

namespace {

// The patient numbers a dependent row may still carry for this patient: the target, each alias,
// and each with or without the legacy "P" prefix of an all-digit number.
QStringList dependentCandidates(const QString& target, const QList<SqlRow>& aliasRows)
{
    QStringList candidates;
    auto add = [&candidates](const QString& n) {
        if (!n.isEmpty() && !candidates.contains(n))
            candidates.append(n);
    };
    QStringList numbers{target};
    for (const auto& r : aliasRows)
        numbers.append(keyOf(r.value(QStringLiteral("patient_number"))));
    for (const auto& n : numbers) {
        add(n);
        const bool digits = !n.isEmpty() && std::all_of(n.begin(), n.end(), [](QChar c) { return c.isDigit(); });
        if (digits)
            add(u'P' + n);
        if (n.size() > 1 && n.startsWith(u'P')
            && std::all_of(n.begin() + 1, n.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
            add(n.mid(1));
    }
    return candidates;
}

// Where a table names its patient, and whether only its live rows count.
struct DependentMatch {
    const char* table;
    const char* column;
    bool liveOnly;
};

constexpr DependentMatch kDependentMatches[] = {
    {"appointments", "patient_id", true},    {"star_ratings", "patient_id", true},
    {"bills", "patientId", true},            {"local_documents", "patient_id", true},
    {"upload_queue", "patient_id", false},   {"message_logs", "target_id", true},
};

// A value a moved row takes from its patient.
enum class Carried { target, name, mobile, age, gender };

// A table whose rows follow the patient to its number: the rows the query finds (one key each),
// each rewritten with the patient's values and announced as one upsert.
struct DependentTable {
    SyncEntityType type;
    const char* table;
    const char* column;       // the patient number the rows are matched by
    const char* selectedKey;  // what the query reads per row
    const char* rest;         // the query after the match
    const char* assignments;  // the columns set, one "?" per carried value
    std::array<Carried, 5> carried;
    int carriedCount;
    const char* keyColumn;  // the column the update and the read-back name the row by
    bool skipsBlankKey;
    bool dropsId;  // the event names the row by its key alone
};

const DependentTable kAppointments{SyncEntityType::appointment, "appointments", "patient_id", "id",
                                   " AND deleted_at IS NULL ORDER BY id ASC",
                                   "patient_id = ?, patient_name = ?, patient_mobile = ?",
                                   {Carried::target, Carried::name, Carried::mobile}, 3, "id", true, false};
const DependentTable kBills{SyncEntityType::bill, "bills", "patientId", "id", " AND deleted_at IS NULL ORDER BY id ASC",
                            "patientId = ?, patientName = ?, patientPhone = ?, patientAge = ?, patientGender = ?",
                            {Carried::target, Carried::name, Carried::mobile, Carried::age, Carried::gender}, 5, "id",
                            false, false};
const DependentTable kDocuments{SyncEntityType::document, "local_documents", "patient_id", "id",
                                " AND deleted_at IS NULL ORDER BY id ASC", "patient_id = ?", {Carried::target}, 1, "id",
                                false, false};
const DependentTable kMessageLogs{SyncEntityType::messageLog, "message_logs", "target_id", "DISTINCT sync_id",
                                  " AND deleted_at IS NULL AND TRIM(COALESCE(sync_id, '')) <> ''", "target_id = ?",
                                  {Carried::target}, 1, "sync_id", false, true};

QString matchOf(const char* column, const QString& in)
{
    return QStringLiteral("UPPER(TRIM(") + QLatin1String(column) + QStringLiteral("))") + in;
}

// One rewrite of a patient's dependents: the candidate numbers, the patient's stored values and
// where the changes go (the sink's events, or the transaction at the stored row's time).
struct DependentRewrite {
    Database& tx;
    PatientMutationSink* sink;
    QString in;  // " IN (?, ...)" over the candidates
    QList<SqlValue> candidates;
    QString target;
    QString name;
    QString mobile;
    SqlValue age;
    SqlValue gender;
    QString plainTime;

    SqlValue carried(Carried c) const
    {
        switch (c) {
        case Carried::target:
            return target;
        case Carried::name:
            return name;
        case Carried::mobile:
            return mobile;
        case Carried::age:
            return age;
        case Carried::gender:
            break;
        }
        return gender;
    }

    bool anyDependent() const
    {
        QStringList exists;
        QList<SqlValue> args;
        for (const DependentMatch& m : kDependentMatches) {
            exists.append(QStringLiteral("EXISTS(SELECT 1 FROM ") + QLatin1String(m.table) + QStringLiteral(" WHERE ")
                          + matchOf(m.column, in) + (m.liveOnly ? QStringLiteral(" AND deleted_at IS NULL)") : QStringLiteral(")")));
            args.append(candidates);
        }
        return tx.queryValue(QStringLiteral("SELECT (") + exists.join(QStringLiteral(" OR ")) + QStringLiteral(") AS has_dependents"),
                             args)
                   .toInteger()
               == 1;
    }

    void moveRows(const DependentTable& t) const
    {
        const QString query = QStringLiteral("SELECT ") + QLatin1String(t.selectedKey) + QStringLiteral(" FROM ")
                              + QLatin1String(t.table) + QStringLiteral(" WHERE ") + matchOf(t.column, in) + QLatin1String(t.rest);
        for (const auto& r : tx.query(query, candidates)) {
            const QString key = r.at(0).toText();
            if (t.skipsBlankKey && key.isEmpty())
                continue;
            moveRow(t, key);
        }
    }

    void moveRow(const DependentTable& t, const QString& key) const
    {
        const QString table = QLatin1String(t.table);
        const QString where = QLatin1String(t.keyColumn) + QStringLiteral(" = ?");
        QList<SqlValue> setArgs;
        for (int i = 0; i < t.carriedCount; ++i)
            setArgs.append(carried(t.carried[i]));
        const SqlValue whereArg(key);
        const auto apply = [&](Database& d, const QString& time) {
            QList<SqlValue> args = setArgs;
            args.append(time);
            args.append(whereArg);
            d.execute(QStringLiteral("UPDATE ") + table + QStringLiteral(" SET ") + QLatin1String(t.assignments)
                          + QStringLiteral(", updated_at = ? WHERE ") + where,
                      args);
        };
        if (!sink) {
            apply(tx, plainTime);
            return;
        }
        const SyncEntityType type = t.type;
        const bool dropId = t.dropsId;
        sink->append(SyncAction::upsert, key, type,
                     [&](Database& d, const SyncVersion& v) {
                         apply(d, PatientRowSql::utcText(v.physicalMicros()));
                         const auto rows = d.query(QStringLiteral("SELECT * FROM ") + table + QStringLiteral(" WHERE ") + where
                                                       + QStringLiteral(" ORDER BY id ASC LIMIT 1"),
                                                   {whereArg});
                         SyncStoredRow back = rows.isEmpty() ? SyncStoredRow{} : SyncStoredRow::fromSql(rows.first());
                         if (dropId)
                             back.remove(QStringLiteral("id"));
                         return back;
                     },
                     [type](const SyncStoredRow& back, const SyncVersion&) {
                         return SyncPayloadContracts::encodeUpsert(type, back);
                     });
    }

    // The rating: legacy numbers retired, one survivor under the target.
    void moveRatings() const
    {
        QMap<QString, QList<qint64>> groups;
        QList<qint64> order;
        for (const auto& r : tx.query(QStringLiteral("SELECT id, patient_id FROM star_ratings WHERE ")
                                          + matchOf("patient_id", in) + QStringLiteral(" AND deleted_at IS NULL ORDER BY id ASC"),
                                      candidates)) {
            groups[keyOf(r.at(1))].append(r.at(0).toInteger());
            order.append(r.at(0).toInteger());
        }
        if (order.isEmpty())
            return;
        const qint64 kept = groups.contains(target) ? groups[target].first() : order.first();
        for (auto it = groups.begin(); it != groups.end(); ++it)
            if (it.key() != target)
                retireRatingKey(it.key(), it.value(), kept);
        const QList<qint64> canonicalIds = groups.value(target);
        if (!sink) {
            PatientRatingsStore::writeRating(tx, target, name, mobile, kept, canonicalIds, plainTime);
            return;
        }
        sink->append(SyncAction::upsert, target, SyncEntityType::rating,
                     [&](Database& d, const SyncVersion& v) {
                         return PatientRatingsStore::writeRating(d, target, name, mobile, kept, canonicalIds,
                                                                 PatientRowSql::utcText(v.physicalMicros()));
                     },
                     [](const SyncStoredRow& back, const SyncVersion&) {
                         return SyncPayloadContracts::encodeUpsert(SyncEntityType::rating, back);
                     });
    }

    void retireRatingKey(const QString& key, QList<qint64> ids, qint64 kept) const
    {
        ids.removeAll(kept);
        if (!sink) {
            PatientRatingsStore::retireKey(tx, key, ids, plainTime);
            return;
        }
        sink->append(SyncAction::delete_, key, SyncEntityType::rating,
                     [key, ids](Database& d, const SyncVersion& v) {
                         PatientRatingsStore::retireKey(d, key, ids, PatientRowSql::utcText(v.physicalMicros()));
                         return SyncStoredRow{};
                     },
                     [key](const SyncStoredRow&, const SyncVersion& v) {
                         return SyncPayloadContracts::encodeDelete(PatientRowSql::utcText(v.physicalMicros()), key,
                                                                   SyncEntityType::rating);
                     });
    }

    void moveUploads() const
    {
        QList<SqlValue> args{target};
        args.append(candidates);
        tx.execute(QStringLiteral("UPDATE upload_queue SET patient_id = ? WHERE ") + matchOf("patient_id", in), args);
    }
};

}  // namespace

void PatientCommit::rewriteDependents(Database& tx, PatientMutationSink* sink, Work& w, const SyncStoredRow& stored)
{
    static const QStringList kDemographic{QStringLiteral("mobile_number"), QStringLiteral("patient_name"),
                                          QStringLiteral("age"), QStringLiteral("gender"),
                                          QStringLiteral("date_of_birth")};
    if (!w.identityChanged
        && std::none_of(kDemographic.begin(), kDemographic.end(), [&](const QString& k) { return w.writtenKeys.contains(k); }))
        return;
    const QStringList candidates = dependentCandidates(w.target, w.aliasRows);
    const QString storedUpdated = textOf(stored.value(QStringLiteral("updated_at")));
    const DependentRewrite rewrite{tx,
                                   sink,
                                   QStringLiteral(" IN (") + PatientRowSql::placeholders(candidates.size()) + u')',
                                   PatientRowSql::textArgs(candidates),
                                   w.target,
                                   textOf(stored.value(QStringLiteral("patient_name"))),
                                   textOf(stored.value(QStringLiteral("mobile_number"))),
                                   PatientRowSql::toSql(stored.value(QStringLiteral("age"))),
                                   PatientRowSql::toSql(stored.value(QStringLiteral("gender"))),
                                   storedUpdated.isEmpty() ? nowUtc() : storedUpdated};
    if (!rewrite.anyDependent())
        return;
    rewrite.moveRows(kAppointments);
    rewrite.moveRatings();
    rewrite.moveRows(kBills);
    rewrite.moveRows(kDocuments);
    rewrite.moveUploads();
    rewrite.moveRows(kMessageLogs);
}
