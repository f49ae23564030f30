/*
 * Builds the SQL of the authority floor table and brings an existing table up to it. The same
 * small check builders feed the column constraints in createTable and the trigger condition in
 * validity, so both hold a column to one rule. install runs in a fixed order: create the table,
 * add missing columns, fill the times of older rows, then replace the triggers, which would refuse
 * rows that are still half filled.
 */
#include "services/sync/sync_admission_authority_floor_schema.h"

#include "services/sync/sync_schema.h"
#include "storage/database.h"

#include <QStringList>

namespace {

const char* const kTextColumns[] = {"tenant_namespace", "license_id", "authority_certificate_id"};
const char* const kIntegerColumns[] = {"server_revision",   "issued_at_utc_ms", "server_time_utc_ms",
                                       "valid_until_utc_ms", "key_epoch_floor", "authorization_revision"};

// SQLite lets a TEXT column hold a blob, hence the typeof test. trim strips spaces, so 'a' passes
// while ' a', an empty string and 129 characters fail.
QString identifierCheck(const QString& c)
{
    return QStringLiteral("typeof(%1) = 'text' AND length(%1) BETWEEN 1 AND 128 AND trim(%1) = %1").arg(c);
}
// The upper bound is 2^53 - 1, up to which a double holds each integer exactly. Zero fails, which
// lets 0 mark a column not filled yet.
QString safeIntegerCheck(const QString& c)
{
    return QStringLiteral("typeof(%1) = 'integer' AND %1 BETWEEN 1 AND 9007199254740991").arg(c);
}
// GLOB is case-sensitive and the pattern finds a character outside 0-9 and a-f, so an uppercase
// digest is refused.
QString digestCheck(const QString& c)
{
    return QStringLiteral("typeof(%1) = 'text' AND length(%1) = 64 AND %1 NOT GLOB '*[^0-9a-f]*'").arg(c);
}
QString staleCheck(const QString& c) { return QStringLiteral("typeof(%1) = 'integer' AND %1 IN (0, 1)").arg(c); }

// The window from issue to end of validity is at most five minutes: issued at 1000, an end at
// 301000 passes, while 301001 and 1000 both fail. validity() repeats these rules with the NEW
// prefix, so a change belongs in both places.
const char* const kCrossChecks[] = {
    "issued_at_utc_ms <= server_time_utc_ms",
    "server_time_utc_ms <= valid_until_utc_ms",
    "valid_until_utc_ms - issued_at_utc_ms BETWEEN 1 AND 300000",
};

// An existing table keeps its stored constraints, because IF NOT EXISTS skips the whole statement;
// there the triggers carry the rule.
QString createTable()
{
    QStringList parts;
    for (const char* c : kTextColumns)
        parts.append(QStringLiteral("%1 TEXT NOT NULL CHECK (%2)").arg(QLatin1String(c), identifierCheck(QLatin1String(c))));
    for (const char* c : kIntegerColumns)
        parts.append(
            QStringLiteral("%1 INTEGER NOT NULL CHECK (%2)").arg(QLatin1String(c), safeIntegerCheck(QLatin1String(c))));
    parts.append(QStringLiteral("roster_digest TEXT NOT NULL CHECK (%1)").arg(digestCheck(QStringLiteral("roster_digest"))));
    parts.append(QStringLiteral("observed_at_utc_ms INTEGER NOT NULL CHECK (%1)")
                     .arg(safeIntegerCheck(QStringLiteral("observed_at_utc_ms"))));
    parts.append(QStringLiteral("terminal_stale INTEGER NOT NULL DEFAULT 0 CHECK (%1)")
                     .arg(staleCheck(QStringLiteral("terminal_stale"))));
    for (const char* check : kCrossChecks)
        parts.append(QStringLiteral("CHECK (%1)").arg(QLatin1String(check)));
    parts.append(QStringLiteral("PRIMARY KEY (tenant_namespace, license_id, authority_certificate_id)"));
    return QStringLiteral("CREATE TABLE IF NOT EXISTS sync_admission_authority_floor (") + parts.join(QStringLiteral(", "))
           + u')';
}

// A NULL column is refused too: typeof(NULL) = 'text' is false, false AND NULL is false, and NOT
// turns that into true. A plain comparison with NULL would give NULL and let the row through.
QString trigger(const char* name, const char* event)
{
    return QStringLiteral("CREATE TRIGGER %1 BEFORE %2 ON sync_admission_authority_floor WHEN NOT (%3) BEGIN SELECT "
                          "RAISE(ABORT, 'invalid authority floor'); END")
        .arg(QLatin1String(name), QLatin1String(event), SyncAdmissionAuthorityFloorSchema::validity());
}

}  // namespace

QString SyncAdmissionAuthorityFloorSchema::validity()
{
    QStringList conditions;
    for (const char* c : kTextColumns)
        conditions.append(identifierCheck(QStringLiteral("NEW.") + QLatin1String(c)));
    for (const char* c : kIntegerColumns) {
        conditions.append(safeIntegerCheck(QStringLiteral("NEW.") + QLatin1String(c)));
        // By this column the type checks of all three times are in the list, so the comparisons
        // between them follow here.
        if (QLatin1String(c) == QLatin1String("valid_until_utc_ms")) {
            conditions.append(QStringLiteral("NEW.issued_at_utc_ms <= NEW.server_time_utc_ms"));
            conditions.append(QStringLiteral("NEW.server_time_utc_ms <= NEW.valid_until_utc_ms"));
            conditions.append(QStringLiteral("NEW.valid_until_utc_ms - NEW.issued_at_utc_ms BETWEEN 1 AND 300000"));
        }
    }
    conditions.append(digestCheck(QStringLiteral("NEW.roster_digest")));
    conditions.append(safeIntegerCheck(QStringLiteral("NEW.observed_at_utc_ms")));
    conditions.append(staleCheck(QStringLiteral("NEW.terminal_stale")));
    for (QString& c : conditions)
        c = u'(' + c + u')';
    return conditions.join(QStringLiteral(" AND "));
}

void SyncAdmissionAuthorityFloorSchema::install(Database& db)
{
    db.execute(createTable());
    SyncSchema::addColumnsIfMissing(db, QStringLiteral("sync_admission_authority_floor"),
                                    {QStringLiteral("issued_at_utc_ms INTEGER NOT NULL DEFAULT 0"),
                                     QStringLiteral("valid_until_utc_ms INTEGER NOT NULL DEFAULT 0")});
    // An older row takes its server time as its time of issue, which satisfies the order check
    // between the two.
    db.execute(QStringLiteral("UPDATE sync_admission_authority_floor SET issued_at_utc_ms = server_time_utc_ms WHERE "
                              "issued_at_utc_ms = 0"));
    // The limit is 2^53 - 1 less 300000, so the sum stays in range. Server time 1000000 gives
    // 1300000, the widest window allowed; 9007199254500000 is capped at 9007199254740991, a window
    // of 240991.
    db.execute(QStringLiteral("UPDATE sync_admission_authority_floor SET valid_until_utc_ms = CASE WHEN server_time_utc_ms "
                              "<= 9007199254440991 THEN server_time_utc_ms + 300000 ELSE 9007199254740991 END WHERE "
                              "valid_until_utc_ms = 0"));
    // SQLite needs a non-null default to add a NOT NULL column. Older rows keep 0 in the first
    // two, which validity() refuses, so the next update of such a row has to bring real values.
    SyncSchema::addColumnsIfMissing(db, QStringLiteral("sync_admission_authority_floor"),
                                    {QStringLiteral("key_epoch_floor INTEGER NOT NULL DEFAULT 0"),
                                     QStringLiteral("authorization_revision INTEGER NOT NULL DEFAULT 0"),
                                     QStringLiteral("terminal_stale INTEGER NOT NULL DEFAULT 0")});
    // CREATE TRIGGER fails on a name that exists, so the validate triggers are dropped first; this
    // also lets a changed condition replace the stored one.
    for (const char* name : {"sync_admission_authority_floor_terminal_stale_insert",
                             "sync_admission_authority_floor_terminal_stale_update",
                             "sync_admission_authority_floor_validate_insert",
                             "sync_admission_authority_floor_validate_update"})
        db.execute(QStringLiteral("DROP TRIGGER IF EXISTS ") + QLatin1String(name));
    db.execute(trigger("sync_admission_authority_floor_validate_insert", "INSERT"));
    db.execute(trigger("sync_admission_authority_floor_validate_update", "UPDATE"));
}
