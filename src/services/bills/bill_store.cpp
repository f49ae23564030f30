/*
 * Reads and writes bill rows, with each write inside runLocalBatch so that the row, its sync event
 * and, for a payment change, its receipt stand or fall together. Both public saves meet in
 * storeBill, which turns the caller's map into column values and treats a null receipt as an
 * ordinary save. Status and seen changes read the row first and leave the batch without a mutation
 * when the bill is absent or deleted. Reads pass through readForm, which undoes the column
 * encoding of isSeen and services.
 */
#include "services/bills/bill_store.h"

#include "runtime/argument_error.h"
#include "runtime/clock.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/app_event_bus.h"
#include "services/patients/patient_row_sql.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_version.h"
#include "storage/database.h"
#include "utils/clinic_date_time.h"
#include "utils/clinic_date_utils.h"

namespace {

const QString kBills = QStringLiteral("bills");
// The spelling counts: it is part of the digest text, so a receipt sealed for "paid" does not
// cover a change to "Paid".
const QString kPaid = QStringLiteral("Paid");
const QString kAuthorityChanged = QStringLiteral("dental_bill_authority_changed");
const QString kIdRequired = QStringLiteral("A nonempty canonical ID is required.");

JsonObject toObject(const SyncStoredRow& row)
{
    JsonObject out;
    for (const auto& [k, v] : row.members())
        out.insert(k, v.json());
    return out;
}

// " p-12 " and "P-12" both give "P-12"; a value that is not text gives an empty chart number.
QString canonicalChart(const JsonValue& v) { return TextUtils::trim(v.isString() ? v.toString() : QString()).toUpper(); }

// Stored and prepared values as a repeated save compares them: numbers by value (a stored REAL
// 500.0 is the bill's 500), everything else as it is.
bool sameValue(const QString& field, const JsonValue& stored, const JsonValue& prepared)
{
    // The type test is needed because a null chart number and an empty text both reduce to an
    // empty text and would otherwise count as equal.
    if (field == u"patientId")
        return stored.isString() == prepared.isString() && canonicalChart(stored) == canonicalChart(prepared);
    if (stored.isNumber() && prepared.isNumber())
        return stored.toReal() == prepared.toReal();
    return stored == prepared;
}

void requireAuthorized(const BillStore::Authorized& isAuthorized)
{
    if (isAuthorized && !isAuthorized())
        throw StateError(kAuthorityChanged);
}

SyncStoredRow readRow(Database& tx, const QString& id)
{
    const auto rows = tx.query(QStringLiteral("SELECT * FROM bills WHERE id = ?"), {id});
    return rows.isEmpty() ? SyncStoredRow{} : SyncStoredRow::fromSql(rows.first());
}

// A receipt covers one bill and the status it moves to; one sealed for another change is refused.
void requireReceiptCovers(const BillStatusReceipt& receipt, const QString& id, const QString& status)
{
    // The digest is computed afresh from the id and status about to be written, so a receipt
    // sealed for "Pending" fails for "Paid" even though its target id matches.
    if (receipt.targetType != u"bill" || receipt.targetId != id
        || receipt.postMutationDigest != BillStatusReceipt::digestTextFor(id, status))
        throw ArgumentError(QStringLiteral("receipt"), QStringLiteral("The receipt does not cover this payment change."));
}

JsonObject upsertPayload(const SyncStoredRow& row, const SyncVersion&) { return SyncPayloadContracts::encodeUpsert(SyncEntityType::bill, row); }

}  // namespace

BillStore::BillStore(LocalRecordContext context, BillReceiptRecorder recordReceipt)
    : _ctx(std::move(context)), _recordReceipt(std::move(recordReceipt))
{
}

const QStringList& BillStore::identityFields()
{
    // The patient's name and phone are copies that the patient record keeps current on every
    // edit, so they do not tell two bills apart; the chart number is compared as an identity.
    static const QStringList fields{
        QStringLiteral("id"),          QStringLiteral("patientId"),     QStringLiteral("amount"),
        QStringLiteral("description"), QStringLiteral("invoiceNo"),     QStringLiteral("transactionId"),
        QStringLiteral("deleted_at"),
    };
    return fields;
}

QString BillStore::nowUtc() const { return (_ctx.clock ? _ctx.clock->now() : Clock::system().now()).toIsoString(); }

void BillStore::announce(const QString& type, const QString& id)
{
    if (_ctx.bus)
        _ctx.bus->emit(type, JsonObject{{QStringLiteral("id"), id}});
}

// The lock is not held while the schema is read, so two threads may both read it. An empty answer
// is not cached and the next call asks again; a filled one is kept for the life of the store, so a
// column added later is not noticed.
QSet<QString> BillStore::columns(Database& tx)
{
    {
        std::lock_guard lock(_columnsMutex);
        if (!_columns.isEmpty())
            return _columns;
    }
    QSet<QString> cols;
    for (const auto& c : tx.tableInfo(kBills))
        cols.insert(c.name);
    std::lock_guard lock(_columnsMutex);
    if (!cols.isEmpty())
        _columns = cols;
    return cols;
}

// A numeric isSeen is true for 1 and false for any other number. Services text that does not parse
// to an object becomes an empty object, so the rest of the bill can still be read; empty text is
// left as it is.
JsonObject BillStore::readForm(const JsonObject& row)
{
    JsonObject out = row;
    if (const JsonValue* seen = row.find(QStringLiteral("isSeen")))
        out.insert(QStringLiteral("isSeen"), seen->isNumber() ? seen->toInteger() == 1 : seen->toBool());
    if (const JsonValue* services = row.find(QStringLiteral("services")); services && services->isString()
                                                                          && !services->toString().isEmpty()) {
        const auto read = JsonReader::read(services->toString().toUtf8());
        out.insert(QStringLiteral("services"), read.ok() && read.value.isObject() ? read.value : JsonValue(JsonObject{}));
    }
    return out;
}

std::optional<JsonObject> BillStore::getBillById(const QString& id)
{
    auto db = _ctx.database ? _ctx.database() : nullptr;
    if (!db)
        return std::nullopt;
    const SyncStoredRow row = readRow(*db, TextUtils::trim(id));
    if (row.isEmpty())
        return std::nullopt;
    return readForm(toObject(row));
}

QList<JsonObject> BillStore::getBillsForPatient(const QString& patientId)
{
    QList<JsonObject> out;
    auto db = _ctx.database ? _ctx.database() : nullptr;
    if (!db)
        return out;
    const auto rows = db->query(QStringLiteral("SELECT * FROM bills WHERE UPPER(TRIM(patientId)) = ? AND deleted_at IS NULL "
                                               "ORDER BY date DESC, id ASC"),
                                {TextUtils::trim(patientId).toUpper()});
    for (const auto& r : rows)
        out.append(readForm(toObject(SyncStoredRow::fromSql(r))));
    return out;
}

QList<JsonObject> BillStore::getBillsForDay(const ClinicDateTime& day)
{
    QList<JsonObject> out;
    auto db = _ctx.database ? _ctx.database() : nullptr;
    if (!db)
        return out;
    const QDate local = day.toLocal().date();
    // The SQL range narrows the rows; the loop below then parses each stored date and drops a row
    // that matched the range but does not fall on the local day.
    const auto rows = db->query(QStringLiteral("SELECT * FROM bills WHERE date BETWEEN ? AND ? AND deleted_at IS NULL "
                                               "ORDER BY date ASC, id ASC"),
                                {ClinicDateUtils::dayStart(local), ClinicDateUtils::dayEnd(local)});
    for (const auto& r : rows) {
        JsonObject row = toObject(SyncStoredRow::fromSql(r));
        if (ClinicDateUtils::parseDate(row.value(QStringLiteral("date"))) == local)
            out.append(readForm(row));
    }
    return out;
}

void BillStore::saveBill(const JsonObject& bill, const Authorized& isAuthorized)
{
    storeBill(bill, isAuthorized, nullptr);
}

bool BillStore::savePaidBill(const JsonObject& bill, const BillStatusReceipt& receipt, const Authorized& isAuthorized)
{
    return storeBill(bill, isAuthorized, &receipt);
}

bool BillStore::storeBill(const JsonObject& bill, const Authorized& isAuthorized, const BillStatusReceipt* paid)
{
    requireAuthorized(isAuthorized);
    JsonObject prepared = bill;
    if (prepared.contains(QStringLiteral("patientAge")))
        prepared.insert(QStringLiteral("patientAge"),
                        SyncPayloadContracts::canonicalAge(SyncStoredValue(prepared.value(QStringLiteral("patientAge")))));
    if (prepared.value(QStringLiteral("updated_at")).isNull())
        prepared.insert(QStringLiteral("updated_at"), nowUtc());
    // A readable date is stored as local midnight of its day, which drops the time of day; one
    // that cannot be parsed stays as the caller gave it.
    if (const auto date = ClinicDateUtils::parseDate(prepared.value(QStringLiteral("date"))))
        prepared.insert(QStringLiteral("date"), ClinicDateUtils::storageDateTime(ClinicDateTime::localMidnight(*date)));

    // A closed database ends the save before the id and receipt are looked at, so a blank id then
    // gives false and no ArgumentError.
    auto db = _ctx.database ? _ctx.database() : nullptr;
    if (!db)
        return false;
    // True and the number 1 become 1; everything else, including the text "1" and the number 2,
    // becomes 0.
    if (const JsonValue* seen = prepared.find(QStringLiteral("isSeen")))
        prepared.insert(QStringLiteral("isSeen"), (seen->isBool() && seen->toBool()) || (seen->isNumber() && seen->toReal() == 1) ? 1 : 0);
    if (const JsonValue* services = prepared.find(QStringLiteral("services")); services && services->isObject())
        prepared.insert(QStringLiteral("services"), QString::fromUtf8(JsonWriter::write(*services)));

    QSet<QString> cols;
    try {
        cols = columns(*db);
    } catch (...) {
        cols.clear();  // nothing is dropped; the insert names the fault
    }
    if (!cols.isEmpty())
        for (const QString& key : prepared.keys())
            if (!cols.contains(key))
                prepared.remove(key);

    // An id that is not text is taken by its JSON text, so the number 42 becomes "42"; null
    // becomes empty and is refused.
    const JsonValue& rawId = prepared.value(QStringLiteral("id"));
    const QString id = TextUtils::trim(rawId.isString() ? rawId.toString() : rawId.isNull() ? QString() : QString::fromUtf8(JsonWriter::write(rawId)));
    if (id.isEmpty())
        throw ArgumentError(QStringLiteral("bill.id"), kIdRequired);
    prepared.insert(QStringLiteral("id"), id);
    if (paid) {
        // Coverage and the recorder are checked before the batch opens, and the status is then
        // forced to "Paid", whatever the map said, to agree with the digest.
        requireReceiptCovers(*paid, id, kPaid);
        if (!_recordReceipt)
            throw StateError(QStringLiteral("guard_unavailable"));
        prepared.insert(QStringLiteral("status"), kPaid);
    }

    // A paid bill is inserted as "Paid" (or the same stored bill moved to "Paid") and its receipt
    // recorded in this one transaction, so a failure leaves neither the bill nor the receipt.
    const auto requireSameBill = [&](const SyncStoredRow& existing) {
        // A stored amount of 500 against a new 700 raises the conflict. A differing date or
        // patient name does not, and that difference is not written either, since the stored row
        // is kept.
        for (const QString& field : identityFields())
            if (!sameValue(field, existing.value(field).json(), prepared.value(field)))
                throw StateError(QStringLiteral("dental_bill_id_conflict"));
    };
    bool stored = true;
    _ctx.runLocalBatch([&](SyncMutationBatch& batch) {
        requireAuthorized(isAuthorized);
        if (paid) {
            // A deleted bill keeps its last status, as a status change leaves it: nothing is written.
            const SyncStoredRow existing = readRow(batch.transaction(), id);
            if (!existing.isEmpty() && !existing.value(QStringLiteral("deleted_at")).isNull()) {
                requireSameBill(existing);
                stored = false;
                return;
            }
        }
        batch.appendMutation<SyncStoredRow>(
            SyncAction::upsert, id, SyncEntityType::bill,
            upsertPayload,
            [&](Database& tx, const SyncVersion& version) {
                // Authority can be withdrawn while the save runs, so it is asked again around the
                // database steps. A false answer throws out of the batch, which also undoes an
                // insert already made.
                requireAuthorized(isAuthorized);
                const SyncStoredRow existing = readRow(tx, id);
                requireAuthorized(isAuthorized);
                if (!existing.isEmpty()) {
                    requireSameBill(existing);
                    // An ordinary repeat returns the stored row untouched, and so does a paid
                    // repeat of a bill already "Paid". In the paid case the receipt is still
                    // recorded after the mutation, so a session and sequence already on record
                    // make the whole batch fail.
                    if (!paid || existing.value(QStringLiteral("status")).json() == JsonValue(kPaid))
                        return existing;
                    // The time comes from the version of this mutation and not from nowUtc, which
                    // ties the row's updated_at to the event written with it.
                    tx.execute(QStringLiteral("UPDATE bills SET status = ?, updated_at = ? WHERE id = ?"),
                               {kPaid, PatientRowSql::utcText(version.physicalMicros()), id});
                    return readRow(tx, id);
                }
                // Names and values are collected in one pass so that each placeholder meets its
                // own column; the names go into the SQL text because column names cannot be bound
                // as parameters.
                QStringList names;
                QList<SqlValue> args;
                for (const auto& [k, v] : prepared) {
                    names.append(u'"' + k + u'"');
                    args.append(PatientRowSql::toSql(SyncStoredValue(v)));
                }
                tx.execute(QStringLiteral("INSERT INTO bills (") + names.join(u',') + QStringLiteral(") VALUES (")
                               + PatientRowSql::placeholders(args.size()) + u')',
                           args);
                requireAuthorized(isAuthorized);
                SyncStoredRow back = readRow(tx, id);
                requireAuthorized(isAuthorized);
                return back;
            });
        // Recorded through the batch's own transaction: if the recorder throws, the bill row and
        // its event go with it.
        if (paid)
            _recordReceipt(batch.transaction(), *paid);
    });
    if (!stored)
        return false;
    // The batch has ended by now, so a listener that reads the bill finds the committed row. A
    // repeated save that kept the stored row is announced as well.
    announce(QStringLiteral("bill_added"), id);
    return true;
}

// Arguments and receipt are checked before the database is asked for, so a wrong call throws even
// while no database is open. The status is compared exactly: "paid" is refused.
bool BillStore::updateBillStatus(const QString& billId, const QString& status, const BillStatusReceipt& receipt)
{
    const QString id = TextUtils::trim(billId);
    if (id.isEmpty())
        throw ArgumentError(QStringLiteral("billId"), kIdRequired);
    if (status != u"Pending" && status != u"Paid")
        throw ArgumentError(QStringLiteral("status"), QStringLiteral("A payment status is Pending or Paid."));
    requireReceiptCovers(receipt, id, status);
    auto db = _ctx.database ? _ctx.database() : nullptr;
    if (!db)
        return false;
    if (!_recordReceipt)
        throw StateError(QStringLiteral("guard_unavailable"));
    bool found = false;
    _ctx.runLocalBatch([&](SyncMutationBatch& batch) {
        Database& tx = batch.transaction();
        // A deleted bill keeps its last status: its sync event can only describe a live bill.
        const SyncStoredRow row = readRow(tx, id);
        // Leaving here keeps found false: no event, no receipt and no announcement.
        if (row.isEmpty() || !row.value(QStringLiteral("deleted_at")).isNull())
            return;
        found = true;
        batch.appendMutation<SyncStoredRow>(
            SyncAction::upsert, id, SyncEntityType::bill,
            upsertPayload,
            [&](Database& t, const SyncVersion& v) {
                // The current status is not compared, so setting "Paid" on a bill already "Paid"
                // writes a new updated_at, event and receipt.
                t.execute(QStringLiteral("UPDATE bills SET status = ?, updated_at = ? WHERE id = ?"),
                          {status, PatientRowSql::utcText(v.physicalMicros()), id});
                return readRow(t, id);
            });
        _recordReceipt(tx, receipt);
    });
    if (!found)
        return false;
    announce(QStringLiteral("bill_updated"), id);
    return true;
}

bool BillStore::markBillSeen(const QString& billId)
{
    const QString id = TextUtils::trim(billId);
    if (id.isEmpty())
        throw ArgumentError(QStringLiteral("billId"), kIdRequired);
    auto db = _ctx.database ? _ctx.database() : nullptr;
    if (!db)
        return false;
    bool changed = false;
    _ctx.runLocalBatch([&](SyncMutationBatch& batch) {
        Database& tx = batch.transaction();
        const SyncStoredRow row = readRow(tx, id);
        // A bill already seen leaves without a mutation, so marking it again adds no sync event.
        if (row.isEmpty() || !row.value(QStringLiteral("deleted_at")).isNull()
            || row.value(QStringLiteral("isSeen")).json().toInteger() == 1)
            return;
        changed = true;
        batch.appendMutation<SyncStoredRow>(
            SyncAction::upsert, id, SyncEntityType::bill,
            upsertPayload,
            [&](Database& t, const SyncVersion& v) {
                t.execute(QStringLiteral("UPDATE bills SET isSeen = 1, updated_at = ? WHERE id = ?"),
                          {PatientRowSql::utcText(v.physicalMicros()), id});
                return readRow(t, id);
            });
    });
    if (changed)
        announce(QStringLiteral("bill_updated"), id);
    return changed;
}
