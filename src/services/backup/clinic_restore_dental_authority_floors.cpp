/*
 * Reads dental authority floors from their table under strict checks and combines those of one
 * database with those stored in another. The merge first drops stored floors of tenants that are
 * not accepted, then joins each live floor with the stored one of the same tenant and certificate
 * and writes the result back. Root and revocation state are chosen separately, so a result may
 * take one from each side. Contradictory floors are refused with a FormatError thrown out of the
 * transaction body.
 */
#include "services/backup/clinic_restore_dental_authority_floors.h"
#include "services/dental/dental_identifier.h"

#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_value.h"
#include "runtime/json_writer.h"
#include "services/sync/sync_apply_schema.h"
#include "storage/database.h"
#include "storage/sql_row.h"

#include <QHash>
#include <QSet>

#include <algorithm>

namespace {
constexpr std::int64_t kMaxSafe = 9007199254740991;  // 2^53 - 1
const QString kTable = QStringLiteral("dental_module_authority_anti_rollback");

[[noreturn]] void refuse(const char* code) { throw FormatError(QString::fromLatin1(code)); }
[[noreturn]] void invalid() { refuse("dental_authority_floor_invalid"); }

bool isHash(const QString& s)
{
    if (s.size() != 64)
        return false;
    for (const QChar c : s)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    return true;
}

QString text(const SqlRow& row, const char* column)
{
    const QString name = QString::fromLatin1(column);
    if (!row.contains(name) || row.value(name).type() != SqlValue::Type::Text)
        invalid();
    return row.value(name).text();
}

// The upper limit is shared, while the caller sets the lower one: 1 for the root counters, 0 for
// values that may still be at their start.
std::int64_t integer(const SqlRow& row, const char* column, std::int64_t lowest)
{
    const QString name = QString::fromLatin1(column);
    if (!row.contains(name))
        invalid();
    const SqlValue& v = row.value(name);
    if (v.type() != SqlValue::Type::Integer || v.integer() < lowest || v.integer() > kMaxSafe)
        invalid();
    return v.integer();
}

// True when a holds every element of b, so an empty b always passes. Order does not matter.
bool containsAll(const QStringList& a, const QStringList& b)
{
    const QSet<QString> set(a.cbegin(), a.cend());
    for (const QString& s : b)
        if (!set.contains(s))
            return false;
    return true;
}

// Writes the ids in the order given. fromRow refuses a list that is not ascending, so an unsorted
// one would produce a row that can no longer be read.
QString idsJson(const QStringList& ids)
{
    JsonArray array;
    for (const QString& id : ids)  // kept ascending
        array.append(JsonValue(id));
    return QString::fromUtf8(JsonWriter::write(JsonValue(array)));
}
}  // namespace

ClinicRestoreDentalAuthorityFloors::Floor ClinicRestoreDentalAuthorityFloors::fromRow(const SqlRow& row)
{
    Floor f;
    f.tenantNamespace = text(row, "tenant_namespace");
    f.certificateId = text(row, "certificate_id");
    f.rootDigest = text(row, "root_digest");
    if (!DentalIdentifier::isBounded(f.tenantNamespace) || !DentalIdentifier::isBounded(f.certificateId) || !isHash(f.rootDigest))
        invalid();
    f.rootSerial = integer(row, "root_serial", 1);
    f.rootRevision = integer(row, "root_revision", 1);
    f.revocationRevision = integer(row, "revocation_revision", 0);
    f.revocationSnapshotHash = text(row, "revocation_snapshot_hash");
    const QString ids = text(row, "revoked_delegation_ids_json");
    f.observedAtUtcMs = integer(row, "observed_at_utc_ms", 0);
    const std::int64_t expired = integer(row, "terminal_expired", 0);
    if (expired > 1)
        invalid();
    f.terminalExpired = expired == 1;
    // The word GENESIS may replace the hash only at revocation revision 0 on an expired floor.
    // With terminal_expired 0, or at revision 1, it is refused.
    if (!isHash(f.revocationSnapshotHash)
        && !(f.revocationSnapshotHash == QLatin1String("GENESIS") && f.revocationRevision == 0 && f.terminalExpired))
        invalid();
    // Checked before parsing, so the size of the text handed to the JSON reader is bounded.
    if (ids.size() > 16384)
        invalid();
    const JsonReader::Result parsed = JsonReader::read(ids.toUtf8());
    if (!parsed || !parsed.value.isArray() || parsed.value.toArray().size() > 256)
        invalid();
    for (const JsonValue& v : parsed.value.toArray()) {
        if (!v.isString() || !DentalIdentifier::isBounded(v.toString()))
            invalid();
        // Strictly ascending also means free of duplicates: a, b passes, while b, a and a, a are
        // refused. monotonicMerge relies on this when it compares list sizes.
        if (!f.revokedDelegationIds.isEmpty() && QString::compare(f.revokedDelegationIds.last(), v.toString()) >= 0)
            invalid();
        f.revokedDelegationIds.append(v.toString());
    }
    return f;
}

// Takes the more advanced root and the more advanced revocation state independently. Live root 3/9
// with revocation 4 and stored root 2/8 with revocation 6 give root 3/9 with revocation 6,
// provided the stored id list contains all live ids.
ClinicRestoreDentalAuthorityFloors::Floor ClinicRestoreDentalAuthorityFloors::Floor::monotonicMerge(
    const Floor& restored) const
{
    if (!sameKey(restored) || rootDigest != restored.rootDigest)
        refuse("dental_authority_floor_equivocation");
    // Serial and revision must point the same way. Live 3/5 against stored 2/6 leaves both flags
    // false and is refused, since neither root is at least as far on in both.
    const bool liveRoot = rootSerial >= restored.rootSerial && rootRevision >= restored.rootRevision;
    const bool restoredRoot = restored.rootSerial >= rootSerial && restored.rootRevision >= rootRevision;
    if (!liveRoot && !restoredRoot)
        refuse("dental_authority_floor_incomparable");
    // At equal revisions both sides must describe the same snapshot. The lists hold no duplicates,
    // so equal size plus containment in one direction proves they are the same set.
    if (revocationRevision == restored.revocationRevision
        && (revocationSnapshotHash != restored.revocationSnapshotHash
            || revokedDelegationIds.size() != restored.revokedDelegationIds.size()
            || !containsAll(revokedDelegationIds, restored.revokedDelegationIds)))
        refuse("dental_authority_floor_equivocation");
    // A higher revision is not enough; it must also keep all ids revoked on the other side. Live
    // revision 5 with {a} against stored revision 4 with {a, b} is refused, because taking the
    // live side would lose the revocation of b.
    const bool liveRevocation =
        revocationRevision >= restored.revocationRevision && containsAll(revokedDelegationIds, restored.revokedDelegationIds);
    const bool restoredRevocation =
        restored.revocationRevision >= revocationRevision && containsAll(restored.revokedDelegationIds, revokedDelegationIds);
    if (!liveRevocation && !restoredRevocation)
        refuse("dental_authority_floor_incomparable");
    // The copy supplies the fields that are not chosen below, among them the root digest, already
    // known to be equal on both sides.
    Floor out = *this;
    const Floor& root = liveRoot ? *this : restored;
    out.rootSerial = root.rootSerial;
    out.rootRevision = root.rootRevision;
    const Floor& revocation = liveRevocation ? *this : restored;
    out.revocationRevision = revocation.revocationRevision;
    out.revocationSnapshotHash = revocation.revocationSnapshotHash;
    out.revokedDelegationIds = revocation.revokedDelegationIds;
    // Neither value can go back: the later observation wins, and an expiry seen on either side
    // stays.
    out.observedAtUtcMs = std::max(observedAtUtcMs, restored.observedAtUtcMs);
    out.terminalExpired = terminalExpired || restored.terminalExpired;
    return out;
}

QList<ClinicRestoreDentalAuthorityFloors::Floor> ClinicRestoreDentalAuthorityFloors::snapshot(Database& db)
{
    QList<Floor> out;
    if (!db.tableExists(kTable))
        return out;
    for (const SqlRow& row : db.query(QStringLiteral("SELECT * FROM dental_module_authority_anti_rollback ORDER BY rowid")))
        out.append(fromRow(row));
    return out;
}

void ClinicRestoreDentalAuthorityFloors::merge(Database& db, const QStringList& accepted, const QList<Floor>& live)
{
    db.transaction([&](Database& tx) {
        // An absent table is created only if there is something to write. If it exists, the
        // clean-up below runs even with no live floors.
        if (!tx.tableExists(kTable)) {
            if (live.isEmpty())
                return;
            tx.execute(SyncApplySchema::dentalModuleAuthorityAntiRollbackTable());
        }
        QHash<QString, Floor> restored;
        // The snapshot is a finished list, so the deletes do not disturb a running query. It also
        // validates the rows about to be deleted, so a malformed row stops the merge even if its
        // tenant is not accepted.
        for (const Floor& f : snapshot(tx)) {
            // The null character between the two parts keeps pairs apart that would otherwise join
            // to the same text, such as ab with c and a with bc.
            if (accepted.contains(f.tenantNamespace))
                restored.insert(f.tenantNamespace + QChar(u'\0') + f.certificateId, f);
            else
                tx.execute(QStringLiteral("DELETE FROM dental_module_authority_anti_rollback WHERE tenant_namespace = ? "
                                          "AND certificate_id = ?"),
                           {f.tenantNamespace, f.certificateId});
        }
        // Stored floors of accepted tenants without a live counterpart are not touched here and
        // remain as they were.
        for (const Floor& mine : live) {
            // A live floor of another tenant is an error, not something to filter out, unlike the
            // stored ones above.
            if (!accepted.contains(mine.tenantNamespace))
                refuse("dental_authority_floor_tenant");
            const auto it = restored.constFind(mine.tenantNamespace + QChar(u'\0') + mine.certificateId);
            // Without a stored counterpart the live floor is written as it is; otherwise the
            // merged one replaces the stored row.
            const Floor f = it == restored.constEnd() ? mine : mine.monotonicMerge(*it);
            tx.execute(QStringLiteral("INSERT OR REPLACE INTO dental_module_authority_anti_rollback (tenant_namespace, "
                                      "certificate_id, root_digest, root_serial, root_revision, revocation_revision, "
                                      "revocation_snapshot_hash, revoked_delegation_ids_json, observed_at_utc_ms, "
                                      "terminal_expired) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                       {f.tenantNamespace, f.certificateId, f.rootDigest, qint64(f.rootSerial), qint64(f.rootRevision),
                        qint64(f.revocationRevision), f.revocationSnapshotHash, idsJson(f.revokedDelegationIds),
                        qint64(f.observedAtUtcMs), qint64(f.terminalExpired ? 1 : 0)});
        }
    });
}
