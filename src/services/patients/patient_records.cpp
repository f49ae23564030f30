/*
 * Carries patient writes and inbound deletions to the database and announces them on the event
 * bus. Registration and upserts pass through normalize() before PatientCommit, imported patients
 * arrive already normalised and share one local batch, and deletions run their own SQL. Inbound
 * upserts also have their chart number observed before the row is committed. Where a write binding
 * is given, requireCurrent() repeats its check around the stages, because the open database can
 * change between them.
 */
#include "services/patients/patient_records.h"
#include "services/local_write_binding_changed.h"

#include "runtime/argument_error.h"
#include "runtime/clock.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/app_event_bus.h"
#include "services/clinical_search/clinical_search.h"
#include "services/patients/patient_identity.h"
#include "services/patients/patient_identity_queries.h"
#include "services/patients/patient_mutation_normalizer.h"
#include "services/patients/patient_origin_tag_store.h"
#include "services/patients/patient_row_sql.h"
#include "services/perf/clinical_stall_watch.h"
#include "services/sync/sync_event_store.h"
#include "storage/database.h"
#include "utils/clinic_date_utils.h"
#include "utils/clinic_form_utils.h"
#include "utils/value_text.h"

#include <QMap>
#include <algorithm>

namespace {

// Refuses oversized fields of a local write. A text of 1,024 UTF-16 units passes in any field;
// 1,025 throws unless the field is listed in compressedTextFields(), where the bound is 1,048,576.
void checkBounds(const SyncStoredRow& row)
{
    const QStringList& longTexts = PatientMutationNormalizer::compressedTextFields();
    for (const auto& [k, v] : row.members()) {
        if (v.isBlob()) {
            // A blob has one bound whatever its field: 4 × 1,048,576 = 4,194,304. The text bounds
            // below do not apply to it.
            if (v.blobPtr()->size() > PatientRecords::kMaxLongText * 4)
                throw FormatError(QStringLiteral("patient_field_too_long"));
            continue;
        }
        // Numbers, booleans and nulls have no length to measure and pass.
        if (!v.json().isString())
            continue;
        const qsizetype bound = longTexts.contains(k) ? PatientRecords::kMaxLongText : PatientRecords::kMaxShortText;
        if (v.json().toString().size() > bound)
            throw FormatError(QStringLiteral("patient_field_too_long"));
    }
}

// Throws when the binding no longer holds; a write without a binding is not checked at all.
void requireCurrent(const std::optional<LocalWriteBinding>& binding, Database* tx)
{
    if (!binding)
        return;
    // The in-transaction check is preferred when both a transaction and that callback exist.
    // Otherwise isCurrent decides, and a binding that has neither callback to ask counts as
    // current.
    const bool current = tx && binding->isCurrentInTransaction ? binding->isCurrentInTransaction(*tx)
                                                               : (!binding->isCurrent || binding->isCurrent());
    if (!current)
        throw LocalWriteBindingChanged(LocalWriteBindingChanged::Reason::databaseRebound);
}

}  // namespace

PatientRecords::PatientRecords(LocalRecordContext context, PatientOriginTagStore& originTags)
    : _ctx(context), _tags(originTags), _commit(context, originTags), _reader(context.database, context.clock),
      _ratings(context)
{
}

QString PatientRecords::nowUtc() const
{
    // A context without a clock falls back to the system clock, so a time is available either way.
    return (_ctx.clock ? _ctx.clock->now() : Clock::system().now()).toIsoString();
}

SyncStoredRow PatientRecords::normalize(const SyncStoredRow& fields, bool fromSync) const
{
    PatientMutationNormalizer::Options o;
    o.clock = _ctx.clock.get();
    o.toRelativePath = _ctx.toRelativePath;
    o.fromSync = fromSync;
    // Lengths are measured on the fields as given, before the normaliser changes them. Inbound
    // rows are not measured here, so a long field does not stop a sync.
    if (!fromSync)
        checkBounds(fields);
    return ClinicalStallWatch::guard(QStringLiteral("patient-normalize"),
                                     [&] { return PatientMutationNormalizer::normalize(fields, o); });
}

// A local rename sends patient_deleted for the old number first and patient_updated for the new
// one second, so listeners drop the old entry before loading the new. Inbound writes send only
// patient_updated, even when the result names an old number.
void PatientRecords::emitAfter(const PatientCommit::Result& result, bool local)
{
    if (!_ctx.bus)
        return;
    if (local && result.renamedFromPatientId)
        _ctx.bus->emit(QStringLiteral("patient_deleted"),
                       JsonObject{{QStringLiteral("patient_id"), *result.renamedFromPatientId}});
    _ctx.bus->emit(QStringLiteral("patient_updated"), JsonObject{{QStringLiteral("patient_id"), result.patientId}});
}

QString PatientRecords::createPatient(const SyncStoredRow& fields)
{
    if (!_ctx.database || !_ctx.database())
        throw StateError(QStringLiteral("Database is not initialized."));
    // The chart number is allocated during the commit, so a supplied number or row id is refused
    // before anything is normalised or written.
    if (fields.contains(QStringLiteral("patient_number")) || fields.contains(QStringLiteral("id")))
        throw ArgumentError(QString(), QStringLiteral("Patient registration cannot supply an identity or local row ID."));
    const SyncStoredValue& name = fields.value(QStringLiteral("patient_name"));
    // A name of only spaces trims to empty and is refused like a null one; a blob cannot serve as
    // a name either.
    if (name.isNull() || name.isBlob() || TextUtils::trim(ValueText::of(name.json())).isEmpty())
        throw FormatError(QStringLiteral("patient_name_required"));
    const SyncStoredRow normalized = normalize(fields, false);
    PatientCommit::Options o;
    // Both flags are needed: one forbids touching an existing row, the other asks the commit to
    // mint the number that is returned below.
    o.createOnly = true;
    o.allocatePatientNumber = true;
    const auto result = _commit.commit(normalized, o);
    // An empty result becomes an exception, so the caller gets either a committed patient's number
    // or an error.
    if (!result)
        throw StateError(QStringLiteral("patient_registration_not_committed"));
    if (_ctx.bus)
        _ctx.bus->emit(QStringLiteral("patient_updated"), JsonObject{{QStringLiteral("patient_id"), result->patientId}});
    return result->patientId;
}

std::optional<PatientCommit::Result> PatientRecords::commitNormalized(const SyncStoredRow& normalized,
                                                                      const PatientCommit::Options& options)
{
    return ClinicalStallWatch::guard(QStringLiteral("patient-commit"), [&] { return _commit.commit(normalized, options); });
}

// Returns false when no database is open, when the binding belongs to another database or when the
// commit yields no result. Refused fields and a binding lost along the way throw instead, so
// callers must handle both outcomes.
bool PatientRecords::upsertPatient(const SyncStoredRow& fields, const UpsertOptions& options)
{
    auto db = _ctx.database ? _ctx.database() : nullptr;
    if (!db || (options.binding && options.binding->database != db))
        return false;
    const SyncStoredRow normalized = normalize(fields, options.fromSync);
    // The number must be observed before the commit: the observation returns early for a number
    // already in the database, and after the commit this row itself would make it exist.
    if (options.fromSync) {
        requireCurrent(options.binding, options.transaction);
        const SyncStoredValue& n = normalized.value(QStringLiteral("patient_number"));
        observeInboundPatientIdentity(n.isNull() || n.isBlob() ? QString() : ValueText::of(n.json()), options.transaction);
        // Checked again because the observation may have waited for a tag renewal, during which
        // the database can have been replaced.
        requireCurrent(options.binding, options.transaction);
    }
    PatientCommit::Options o;
    o.fromSync = options.fromSync;
    o.transaction = options.transaction;
    o.binding = options.binding;
    o.createOnly = options.createOnly;
    o.importReceipt = options.importReceipt;
    // The recorder goes along only with a receipt; ordinary writes leave it unset.
    if (options.importReceipt)
        o.recordImport = _importReceipts;
    const auto result = commitNormalized(normalized, o);
    if (!result)
        return false;
    // A throw here leaves the event unsent. A local write outside a caller's transaction skips
    // this check and goes straight on to its events.
    if (options.binding && (options.fromSync || options.transaction))
        requireCurrent(options.binding, options.transaction);
    emitAfter(*result, !options.fromSync);
    return true;
}

// Reports a missing or different database by throwing, where upsertPatient returns false. The
// recorder is tested before the list, so an empty list still throws without one; with one it
// returns without opening a transaction or sending an event.
void PatientRecords::commitImportedPatients(const QList<ImportedPatient>& patients,
                                            const std::optional<LocalWriteBinding>& binding)
{
    auto db = _ctx.database ? _ctx.database() : nullptr;
    if (!db || (binding && binding->database != db))
        throw LocalWriteBindingChanged(LocalWriteBindingChanged::Reason::databaseRebound);
    if (!_importReceipts)
        throw StateError(QStringLiteral("import_receipt_recorder_unavailable"));
    if (patients.isEmpty())
        return;
    // The binding is read inside the transaction (its stored tenant) when the batch starts and
    // before it commits; the transaction holds the database's write lock from its start, so
    // nothing but its own patient writes comes between the two reads, and each write in between
    // checks the binding's handle and generation (the checks that read nothing).
    std::optional<LocalWriteBinding> perWrite = binding;
    // The copy's in-transaction check is replaced by one that ignores the database argument, so
    // the per-patient checks run no query. The original binding keeps its own callback for the two
    // checks at the ends of the batch. Without isCurrent there is nothing to substitute and the
    // copy stays as it was.
    if (perWrite && perWrite->isCurrent)
        perWrite->isCurrentInTransaction = [isCurrent = perWrite->isCurrent](Database&) { return isCurrent(); };
    _ctx.runLocalBatch([&](SyncMutationBatch& batch) {
        requireCurrent(binding, &batch.transaction());
        // Only these patient writes append events in this transaction.
        batch.holdCounterRows();
        // Shared by all writes of the loop: each adds its search work here instead of writing it
        // at once.
        PatientCommit::Options::DeferredSearch search;
        for (const ImportedPatient& p : patients) {
            PatientCommit::Options o;
            o.existingBatch = &batch;
            o.binding = perWrite;
            o.createOnly = true;
            o.importReceipt = p.receipt;
            o.recordImport = _importReceipts;
            o.deferredSearch = &search;
            // The counter belongs to the whole batch, so its value before this write is kept for
            // comparison: 0 before and 1 after means this patient's write was dropped, even if a
            // result came back.
            const qint64 discarded = batch.discardedDuplicates();
            auto result = commitNormalized(p.normalized, o);
            // A write dropped with a duplicate event (or one not written) fails the batch: every
            // patient of it lands or none does.
            if (!result || batch.discardedDuplicates() != discarded)
                throw StateError(QStringLiteral("the clinic database did not confirm the write"));
        }
        // Must stay inside the batch and after the loop, when all the patients' search work has
        // been gathered; a failure here then fails the patients as well.
        PatientCommit::writeDeferredSearch(batch.transaction(), search);
        requireCurrent(binding, &batch.transaction());
    });
    // One refresh for the batch, as the CSV import does for its commit (no patient was renamed:
    // every write created its row).
    if (_ctx.bus)
        _ctx.bus->emit(QStringLiteral("patient_updated"), JsonObject{{QStringLiteral("source"), "vaskeron_import"}});
}

// Applies an inbound deletion in the caller's transaction, or in one of its own. It gathers the
// identity's rows, marks those not changed since the deletion, removes search entries and stores
// tombstones. With no open database, or a binding to another one, it returns silently and sends no
// event.
void PatientRecords::deletePatient(const QString& patientId, const std::optional<QString>& deletedAt,
                                   const std::optional<LocalWriteBinding>& binding, Database* transaction)
{
    const auto a = PatientIdentityQueries::patientIdentityAliases(patientId);
    auto db = _ctx.database ? _ctx.database() : nullptr;
    if (!db || (binding && binding->database != db))
        return;
    requireCurrent(binding, transaction);
    // A deletion without a readable time cannot be placed in time; it still applies, at the
    // current time, to rows that carry no readable time of their own.
    std::optional<qint64> deletionMicros;
    // An unreadable text leaves deletionMicros empty, exactly as a missing time does, and the row
    // comparison below depends on that difference from a real time.
    if (deletedAt)
        if (const auto parsed = ClinicDateUtils::parseIso8601(TextUtils::trim(*deletedAt)))
            deletionMicros = parsed->instant().micros();
    const QString when = deletionMicros ? Instant::fromMicros(*deletionMicros).toIsoString() : nowUtc();

    auto run = [&](Database& tx) {
        requireCurrent(binding, &tx);
        // The two national id columns and the search tables may be absent from a database, so the
        // statements below name only what is found here.
        QSet<QString> cols;
        for (const auto& c : tx.tableInfo(QStringLiteral("patients")))
            cols.insert(c.name);
        const bool hasNationalId = cols.contains(QStringLiteral("national_id"));
        const bool hasFlag = cols.contains(QStringLiteral("national_id_needs_replacement"));
        const bool hasIndex = tx.tableExists(QStringLiteral("clinical_search_index"));
        QMap<QString, QList<SqlRow>> byNumber;
        // The rows are those under the given id's own aliases: "X9" is stored under x9 but is
        // not an alias of its canonical PX9.
        for (const auto& row : PatientIdentityQueries::rowsForAliases(tx, a.aliases)) {
            // Trimming and upper-casing puts rows stored as " x9 " and "X9" under one key. Rows
            // with a blank number are left out and stay unchanged.
            const QString n = TextUtils::trim(row.value(QStringLiteral("patient_number")).toText()).toUpper();
            if (!n.isEmpty())
                byNumber[n].append(row);
        }
        // Stored numbers join the aliases because byNumber has upper-case keys that need not match
        // an alias's spelling; a row whose key was missing here would not be visited. Duplicates
        // are skipped, and the canonical number goes last: B, A and canonical C give A, B, C.
        QStringList identities;
        for (const auto& alias : a.aliases)
            if (alias != a.canonical && !identities.contains(alias))
                identities.append(alias);
        for (auto it = byNumber.begin(); it != byNumber.end(); ++it)
            if (it.key() != a.canonical && !identities.contains(it.key()))
                identities.append(it.key());
        std::sort(identities.begin(), identities.end());
        identities.append(a.canonical);
        for (const auto& identity : identities) {
            // An identity without rows yields an empty list here, yet still gets its tombstone
            // below.
            for (const auto& row : byNumber.value(identity)) {
                const qint64 id = row.value(QStringLiteral("id")).toInteger();
                // Time order: a row changed after the deletion (revived or edited elsewhere) stays.
                const SqlValue& upd = row.value(QStringLiteral("updated_at"));
                const SqlValue& created = row.value(QStringLiteral("created_at"));
                // created_at stands in only when updated_at is null. An updated_at that is present
                // but unreadable gives no time, and the row then counts as undated.
                const SyncStoredValue rowStamp = SyncStoredValue::fromSql(upd.isNull() ? created : upd);
                const auto rowMicros = PatientRowSql::storedTimeMicros(rowStamp);
                // With a deletion at 2,000 µs, a row stamped 2,000 is deleted and one stamped
                // 2,001 stays. Without a readable deletion time every dated row stays; an undated
                // row is deleted in both cases.
                if (rowMicros && (!deletionMicros || *rowMicros > *deletionMicros))
                    continue;
                QStringList sets{QStringLiteral("deleted_at = ?")};
                QList<SqlValue> args{when};
                if (hasNationalId) {
                    const SqlValue& stored = row.value(QStringLiteral("national_id"));
                    std::optional<QString> reduced;
                    bool malformed = false;
                    // A stored national id that cannot be normalised must not stop the deletion:
                    // the error is caught, the column is set to NULL and the replacement flag, if
                    // there is one, is raised.
                    try {
                        reduced = ClinicFormUtils::normalizeStoredNationalId(stored.isNull() ? JsonValue()
                                                                                             : JsonValue(stored.toText()));
                    } catch (const FormatError&) {
                        malformed = true;
                    }
                    sets.append(QStringLiteral("national_id = ?"));
                    args.append(reduced ? SqlValue(*reduced) : SqlValue());
                    if (hasFlag) {
                        // An earlier flag survives only while the national id is NULL. A stored id
                        // that normalises without error resets the flag to 0.
                        const bool wasFlagged = row.value(QStringLiteral("national_id_needs_replacement")).toInteger() == 1
                            && stored.isNull();
                        sets.append(QStringLiteral("national_id_needs_replacement = ?"));
                        args.append(qint64(malformed || wasFlagged ? 1 : 0));
                    }
                }
                args.append(id);
                tx.execute(QStringLiteral("UPDATE patients SET ") + sets.join(QStringLiteral(", "))
                               + QStringLiteral(" WHERE id = ?"),
                           args);
                // The search row shares the patient's row id, so it is removed by id and not by
                // chart number.
                if (tx.tableExists(QStringLiteral("patients_search")))
                    tx.execute(QStringLiteral("DELETE FROM patients_search WHERE rowid = ?"), {id});
            }
            if (hasIndex)
                tx.execute(QStringLiteral("DELETE FROM clinical_search_index WHERE entity_type = 'patient' AND "
                                          "(UPPER(TRIM(entity_id)) = ? OR UPPER(TRIM(patient_id)) = ?)"),
                           {identity, identity});
            // The newest deletion time is kept.
            const auto old = PatientRowSql::setting(tx, PatientCommit::tombstoneKey(identity));
            const auto oldMicros = old ? PatientRowSql::storedTimeMicros(SyncStoredValue(TextUtils::trim(*old)))
                                       : std::optional<qint64>();
            const auto newMicros = PatientRowSql::storedTimeMicros(SyncStoredValue(when));
            // An older or equal time does not replace a stored one: with 5,000 µs stored, 4,000
            // leaves it and 6,000 overwrites it. A missing or unreadable stored time is
            // overwritten.
            if (!oldMicros || !newMicros || *oldMicros < *newMicros)
                PatientRowSql::putSetting(tx, PatientCommit::tombstoneKey(identity), when);
        }
        // Checked while the transaction is still open, so a lost binding throws before this
        // function's own transaction can commit.
        requireCurrent(binding, &tx);
    };
    if (transaction)
        run(*transaction);
    else
        db->transaction(run);
    requireCurrent(binding, transaction);
    // Carries the canonical number even if an alias was passed in, and goes out even when no row
    // was marked.
    if (_ctx.bus)
        _ctx.bus->emit(QStringLiteral("patient_deleted"), JsonObject{{QStringLiteral("patient_id"), a.canonical}});
}

// Every exception, including one from waiting on the renewal, ends here, so an inbound write goes
// on whatever happens to the observation.
void PatientRecords::observeInboundPatientIdentity(const QString& patientNumber, Database* transaction) noexcept
{
    try {
        const QString number = PatientIdentityQueries::canonicalPatientNumber(patientNumber);
        const auto tag = PatientIdentity::tagOf(number);
        const auto seq = PatientIdentity::sequenceOf(number);
        if (!tag || !seq)
            return;
        if (!_tags.isOwnTag(*tag))
            return;
        if (*seq > _tags.witnessSequenceFor(*tag))
            return;
        // Holds the database open while the raw pointer is in use; a caller's transaction is used
        // directly and needs no such hold.
        std::shared_ptr<Database> open;
        Database* db = transaction;
        if (!db) {
            open = _ctx.database ? _ctx.database() : nullptr;
            db = open.get();
        }
        // With no database open this test is passed over, and the renewal is still queued.
        if (db && PatientIdentityQueries::numberExists(*db, number))
            return;
        auto renewal = _tags.queueRenewalBecauseTagSeenElsewhere(*tag);
        // Inside a transaction the renewal waits for it to end; outside one it is awaited.
        if (!transaction && !(db && db->inTransaction()))
            renewal.wait();
    } catch (...) {
    }
}

// An empty list can mean no collisions or no open database; callers cannot tell the two apart.
QList<PatientIdentityCollision> PatientRecords::patientIdentityCollisions()
{
    auto db = _ctx.database ? _ctx.database() : nullptr;
    if (!db)
        return {};
    return PatientIdentityCollisionLedger::list(*db);
}

void PatientRecords::allowPatientIdentityCollision(const QString& patientNumber)
{
    // The ledger entry goes under the canonical number, so any spelling that reduces to it allows
    // the same collision.
    const QString number = PatientIdentityQueries::canonicalPatientNumber(patientNumber);
    auto db = _ctx.database ? _ctx.database() : nullptr;
    if (!db)
        return;
    PatientIdentityCollisionLedger::allow(*db, number, nowUtc());
}
