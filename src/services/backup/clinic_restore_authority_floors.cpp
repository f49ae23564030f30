/*
 * Turns rows of the floor table into checked Floor values and folds a list of them into another
 * database without moving a stored floor backwards. A snapshot maps each row by column name, then
 * reads it strictly or, if that fails, in the older shape with two zero columns. Merging looks up
 * the stored row with the same tenant, license and certificate for each incoming floor, and
 * inserts, keeps or overwrites it. An invalid or contradictory row ends either operation with a
 * FormatError.
 */
#include "services/backup/clinic_restore_authority_floors.h"

#include "runtime/format_error.h"
#include "services/sync/sync_admission_authority_floor_schema.h"
#include "storage/database.h"
#include "storage/sql_row.h"
#include "storage/sql_value.h"

namespace {
// Integers up to this value pass through a double unchanged; safeInteger refuses larger ones.
constexpr std::int64_t kMaxSafe = 9007199254740991;  // 2^53 - 1
// Longest span from issued-at to valid-until that fromRow accepts, the limit itself included.
constexpr std::int64_t kWindowMs = 300000;

const QString kTable = QStringLiteral("sync_admission_authority_floor");

[[noreturn]] void fail(const QString& code) { throw FormatError(code); }

// Zero is refused like a negative number, which is what makes a row with zeroed later columns fail
// the strict reading and reach the fallback.
std::int64_t safeInteger(const ClinicRestoreAuthorityFloors::Row& row, const char* column)
{
    const QString name = QString::fromLatin1(column);
    const SqlValue v = row.value(name);
    if (v.type() != SqlValue::Type::Integer || v.integer() < 1 || v.integer() > kMaxSafe)
        fail(QStringLiteral("authority_floor_") + name);
    return v.integer();
}

// The length counts UTF-16 units: 128 pass, 129 do not. Outer whitespace is refused instead of
// trimmed, because these texts form the key that merge looks up and must stay exactly as stored.
QString boundedText(const ClinicRestoreAuthorityFloors::Row& row, const char* column)
{
    const QString name = QString::fromLatin1(column);
    const SqlValue v = row.value(name);
    if (v.type() != SqlValue::Type::Text || v.text().isEmpty() || v.text().size() > 128 || v.text().trimmed() != v.text())
        fail(QStringLiteral("authority_floor_") + name);
    return v.text();
}

// Upper case is refused, so one digest has a single spelling and merge can compare digests as
// plain strings.
bool isLowerHex64(const QString& s)
{
    if (s.size() != 64)
        return false;
    for (const QChar c : s)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    return true;
}

// Keyed by name, so the checks do not depend on the column order that SELECT * gives.
ClinicRestoreAuthorityFloors::Row rowOf(const SqlRow& r)
{
    ClinicRestoreAuthorityFloors::Row row;
    for (int i = 0; i < r.size(); ++i)
        row.insert(r.columns().at(i), r.at(i));
    return row;
}

// The flag written is the parameter, not the one inside floor.value, because merge may have
// combined it from two floors. REPLACE deletes a conflicting row and inserts a new one, so a
// column left out here would lose its stored value.
void write(Database& tx, const ClinicRestoreAuthorityFloors::Floor& floor, bool terminalStale)
{
    const SyncAdmissionAuthorityFloor& f = floor.value;
    tx.execute(QStringLiteral("INSERT OR REPLACE INTO sync_admission_authority_floor (tenant_namespace, license_id, "
                              "authority_certificate_id, server_revision, issued_at_utc_ms, server_time_utc_ms, "
                              "valid_until_utc_ms, key_epoch_floor, authorization_revision, roster_digest, "
                              "observed_at_utc_ms, terminal_stale) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
               {f.tenantNamespace, f.licenseId, f.authorityCertificateId, qint64(f.serverRevision),
                qint64(f.issuedAtUtcMs), qint64(f.serverTimeUtcMs), qint64(f.validUntilUtcMs), qint64(f.keyEpochFloor),
                qint64(f.authorizationRevision), f.rosterDigest, qint64(floor.observedAtUtcMs),
                qint64(terminalStale ? 1 : 0)});
}
}  // namespace

// This is a partial order. Revision 5 observed at 100 and revision 6 observed at 90 do not
// dominate each other, while floors equal in all seven numbers dominate each other; merge handles
// both cases.
bool ClinicRestoreAuthorityFloors::Floor::dominates(const Floor& o) const
{
    return value.serverRevision >= o.value.serverRevision && value.issuedAtUtcMs >= o.value.issuedAtUtcMs
           && value.serverTimeUtcMs >= o.value.serverTimeUtcMs && value.validUntilUtcMs >= o.value.validUntilUtcMs
           && value.keyEpochFloor >= o.value.keyEpochFloor
           && value.authorizationRevision >= o.value.authorizationRevision && observedAtUtcMs >= o.observedAtUtcMs;
}

ClinicRestoreAuthorityFloors::Floor ClinicRestoreAuthorityFloors::fromRow(const Row& row)
{
    Floor floor;
    SyncAdmissionAuthorityFloor& f = floor.value;
    f.issuedAtUtcMs = safeInteger(row, "issued_at_utc_ms");
    f.serverTimeUtcMs = safeInteger(row, "server_time_utc_ms");
    f.validUntilUtcMs = safeInteger(row, "valid_until_utc_ms");
    // Both operands are already within 1 to kMaxSafe, so the subtraction cannot overflow. Issued
    // 1000 and valid until 301000 give 300000, which passes; 301001 is refused, and so are equal
    // times, with a window of 0.
    const std::int64_t window = f.validUntilUtcMs - f.issuedAtUtcMs;
    if (f.issuedAtUtcMs > f.serverTimeUtcMs || f.serverTimeUtcMs > f.validUntilUtcMs || window < 1 || window > kWindowMs)
        fail(QStringLiteral("authority_floor_timestamp"));
    const SqlValue digest = row.value(QStringLiteral("roster_digest"));
    if (digest.type() != SqlValue::Type::Text || !isLowerHex64(digest.text()))
        fail(QStringLiteral("authority_floor_roster_digest"));
    f.rosterDigest = digest.text();
    const SqlValue stale = row.value(QStringLiteral("terminal_stale"));
    if (stale.type() != SqlValue::Type::Integer || (stale.integer() != 0 && stale.integer() != 1))
        fail(QStringLiteral("authority_floor_terminal_stale"));
    f.terminalStale = stale.integer() == 1;
    f.tenantNamespace = boundedText(row, "tenant_namespace");
    f.licenseId = boundedText(row, "license_id");
    f.authorityCertificateId = boundedText(row, "authority_certificate_id");
    f.serverRevision = safeInteger(row, "server_revision");
    f.keyEpochFloor = safeInteger(row, "key_epoch_floor");
    f.authorizationRevision = safeInteger(row, "authorization_revision");
    floor.observedAtUtcMs = safeInteger(row, "observed_at_utc_ms");
    return floor;
}

// Changes a copy, then applies the full validation. 1 is the lowest value safeInteger accepts, so
// in these two columns the result never ranks above a valid floor.
ClinicRestoreAuthorityFloors::Floor ClinicRestoreAuthorityFloors::normalizeImmediatelyPrior(const Row& row)
{
    Row copy = row;
    copy.insert(QStringLiteral("key_epoch_floor"), SqlValue(qint64(1)));
    copy.insert(QStringLiteral("authorization_revision"), SqlValue(qint64(1)));
    return fromRow(copy);
}

// Both columns must be 0; a row with 0 and 3 is not of the older shape. The remaining columns are
// tested by actually normalizing the row and discarding the result.
bool ClinicRestoreAuthorityFloors::isImmediatelyPriorMigratedRow(const Row& row)
{
    if (row.value(QStringLiteral("key_epoch_floor")) != SqlValue(qint64(0))
        || row.value(QStringLiteral("authorization_revision")) != SqlValue(qint64(0)))
        return false;
    try {
        (void)normalizeImmediatelyPrior(row);
        return true;
    } catch (const FormatError&) {
        return false;
    }
}

ClinicRestoreAuthorityFloors::Floor ClinicRestoreAuthorityFloors::fromCurrentOrImmediatelyPriorRow(const Row& row)
{
    try {
        return fromRow(row);
    } catch (const FormatError&) {
        // Rethrowing keeps the code of the strict reading: key_epoch_floor 0 with
        // authorization_revision 3 is reported as authority_floor_key_epoch_floor.
        if (!isImmediatelyPriorMigratedRow(row))
            throw;
    }
    return normalizeImmediatelyPrior(row);
}

QList<ClinicRestoreAuthorityFloors::Floor> ClinicRestoreAuthorityFloors::snapshot(Database& db)
{
    QList<Floor> out;
    if (!db.tableExists(kTable))
        return out;
    // One unreadable row aborts the whole snapshot; it is not skipped, since a skipped floor would
    // be missing from the merge unnoticed.
    for (const SqlRow& r : db.query(QStringLiteral("SELECT * FROM sync_admission_authority_floor ORDER BY rowid")))
        out.append(fromCurrentOrImmediatelyPriorRow(rowOf(r)));
    return out;
}

void ClinicRestoreAuthorityFloors::merge(Database& db, const QList<Floor>& live)
{
    if (live.isEmpty())
        return;
    const auto body = [&](Database& tx) {
        // A backup of an older build may lack the table or its later columns.
        SyncAdmissionAuthorityFloorSchema::install(tx);
        for (const Floor& mine : live) {
            const QList<SqlRow> rows = tx.query(
                QStringLiteral("SELECT * FROM sync_admission_authority_floor WHERE tenant_namespace = ? AND license_id = "
                               "? AND authority_certificate_id = ? LIMIT 1"),
                {mine.value.tenantNamespace, mine.value.licenseId, mine.value.authorityCertificateId});
            if (rows.isEmpty()) {
                write(tx, mine, mine.value.terminalStale);
                continue;
            }
            // The stored row is validated too, so a malformed one stops the merge instead of being
            // overwritten.
            const Floor theirs = fromCurrentOrImmediatelyPriorRow(rowOf(rows.first()));
            // One server revision must stand for one roster. This has to come before the dominance
            // test, which ignores the digest and would let a differing roster at the same revision
            // be overwritten or kept silently.
            if (mine.value.serverRevision == theirs.value.serverRevision
                && (mine.value.rosterDigest != theirs.value.rosterDigest
                    || mine.value.keyEpochFloor != theirs.value.keyEpochFloor
                    || mine.value.authorizationRevision != theirs.value.authorizationRevision))
                fail(QStringLiteral("authority_floor_equivocation"));
            const bool liveDominates = mine.dominates(theirs);
            const bool restoredDominates = theirs.dominates(mine);
            if (!liveDominates && !restoredDominates)
                fail(QStringLiteral("authority_floor_incomparable"));
            if (!liveDominates)
                continue;  // the restored floor is the newer one and stays as stored
            // If both dominate, all seven numbers are equal and a stale mark on either side is
            // kept: live 0 and stored 1 give 1. If only the live floor dominates, it is ahead
            // somewhere and its own flag replaces the stored one.
            write(tx, mine, restoredDominates ? (mine.value.terminalStale || theirs.value.terminalStale)
                                              : mine.value.terminalStale);
        }
    };
    db.transaction(body);  // a savepoint inside the caller's transaction
}
