/*
 * Builds the SQL that keeps clinical_search_index in step with one source table. Small expression
 * builders make up one value list, which the insert texts share, and triggerStatements wraps those
 * inserts and the removal in triggers for insert, update and delete. The alias passed down decides
 * which row is read: new or old inside a trigger, t in the backfill. Nothing is executed here, so
 * the caller runs the returned texts, and the statements from triggerStatements must run in list
 * order.
 */
#include "services/clinical_search/clinical_search_source.h"

namespace {
// The column order must match valueList, because the values are bound to the columns by position
// alone.
const QString kColumns = QStringLiteral(
    "clinical_search_index (entity_type, entity_id, patient_id, title, subtitle, occurred_at, haystack)");
// SQLite accepts this conflict target only if the index table has a unique constraint over
// entity_type and entity_id.
const QString kConflictUpdate = QStringLiteral(
    " ON CONFLICT(entity_type, entity_id) DO UPDATE SET patient_id = excluded.patient_id, title = excluded.title, "
    "subtitle = excluded.subtitle, occurred_at = excluded.occurred_at, haystack = excluded.haystack");

QString coalesced(const QString& expression) { return QStringLiteral("COALESCE(") + expression + QStringLiteral(", '')"); }
QString kindLiteral(ClinicalSearchEntity kind) { return QLatin1Char('\'') + ClinicalSearchEntityWire::wireName(kind) + QLatin1Char('\''); }
}  // namespace

QString ClinicalSearchSource::idExpression(const QString& alias) const
{
    // Insert and removal both use this text form, so an id of 7 is stored and later looked up as
    // '7'.
    return QStringLiteral("CAST(") + alias + QStringLiteral(".id AS TEXT)");
}

QString ClinicalSearchSource::subtitleExpression(const QString& alias) const
{
    if (subtitleFallbackColumn.isEmpty())
        return alias + QLatin1Char('.') + subtitleColumn;
    // A subtitle of two spaces trims to '', NULLIF turns it into NULL and the fallback column is
    // taken; ' x ' is indexed as 'x'.
    return QStringLiteral("COALESCE(NULLIF(TRIM(COALESCE(%1.%2, '')), ''), %1.%3)")
        .arg(alias, subtitleColumn, subtitleFallbackColumn);
}

QString ClinicalSearchSource::haystack(const QString& alias) const
{
    QStringList terms;
    // In SQL, joining NULL with || gives NULL, so without the COALESCE one empty column would wipe
    // out the whole haystack. At least one column is needed, or the value list would end in a
    // blank.
    for (const auto& column : haystackColumns)
        terms.append(coalesced(alias + QLatin1Char('.') + column));
    return terms.join(QStringLiteral(" || ' | ' || "));
}

QString ClinicalSearchSource::valueList(const QString& alias) const
{
    return QStringList{kindLiteral(kind),
                       idExpression(alias),
                       coalesced(alias + QLatin1Char('.') + patientColumn),
                       coalesced(alias + QLatin1Char('.') + titleColumn),
                       coalesced(subtitleExpression(alias)),
                       coalesced(alias + QLatin1Char('.') + occurredAtColumn),
                       haystack(alias)}
        .join(QStringLiteral(", "));
}

QString ClinicalSearchSource::upsert(const QString& alias) const
{
    return QStringLiteral("INSERT INTO ") + kColumns + QStringLiteral(" VALUES (") + valueList(alias) + QLatin1Char(')')
           + kConflictUpdate;
}

QString ClinicalSearchSource::upsertGuarded(const QString& alias) const
{
    // A SELECT without FROM yields one row or none, which gives the insert a condition that VALUES
    // cannot carry.
    return QStringLiteral("INSERT INTO ") + kColumns + QStringLiteral(" SELECT ") + valueList(alias)
           + QStringLiteral(" WHERE ") + alias + QStringLiteral(".deleted_at IS NULL") + kConflictUpdate;
}

QString ClinicalSearchSource::backfill() const
{
    // The WHERE also lets SQLite's parser read the following ON as the conflict clause and not as
    // a join condition.
    return QStringLiteral("INSERT INTO ") + kColumns + QStringLiteral(" SELECT ") + valueList(QStringLiteral("t"))
           + QStringLiteral(" FROM ") + table + QStringLiteral(" t WHERE t.deleted_at IS NULL")
           + QStringLiteral(" ON CONFLICT(entity_type, entity_id) DO NOTHING");
}

QString ClinicalSearchSource::removal(const QString& alias) const
{
    return QStringLiteral("DELETE FROM clinical_search_index WHERE entity_type = ") + kindLiteral(kind)
           + QStringLiteral(" AND entity_id = ") + idExpression(alias);
}

QStringList ClinicalSearchSource::triggerNames() const
{
    // triggerStatements picks these by position: insert, update, delete.
    return {key + QStringLiteral("_search_ai"), key + QStringLiteral("_search_au"), key + QStringLiteral("_search_ad")};
}

QStringList ClinicalSearchSource::triggerStatements() const
{
    const QStringList names = triggerNames();
    QStringList out;
    // The CREATE statements have no IF NOT EXISTS, so the old triggers must go first; this also
    // replaces outdated trigger texts.
    for (const auto& name : names)
        out.append(QStringLiteral("DROP TRIGGER IF EXISTS ") + name);
    out.append(QStringLiteral("CREATE TRIGGER ") + names[0] + QStringLiteral(" AFTER INSERT ON ") + table
               + QStringLiteral(" WHEN new.deleted_at IS NULL BEGIN ") + upsert(QStringLiteral("new")) + QStringLiteral("; END"));
    // An update that changes none of the columns the index row is made of (a signature, a
    // status, a time stamp) would delete the row and write the same one again, rewriting its
    // full-text pages in the journal and the file: it leaves the index as it is.
    QStringList read{QStringLiteral("id"), QStringLiteral("deleted_at"), patientColumn, titleColumn, subtitleColumn,
                     occurredAtColumn};
    if (!subtitleFallbackColumn.isEmpty())
        read.append(subtitleFallbackColumn);
    // A column that valueList reads but this list lacks would leave the index stale when only that
    // column changes.
    read.append(haystackColumns);
    read.removeDuplicates();
    QStringList changed;
    // IS NOT treats NULL as a comparable value; with <> a change from or to NULL would give NULL
    // and the trigger would not fire.
    for (const QString& column : read)
        changed.append(QStringLiteral("old.") + column + QStringLiteral(" IS NOT new.") + column);
    // Removing by old and inserting by new covers a changed id, and a row whose deleted_at was
    // just set is removed without being written again.
    out.append(QStringLiteral("CREATE TRIGGER ") + names[1] + QStringLiteral(" AFTER UPDATE ON ") + table
               + QStringLiteral(" WHEN ") + changed.join(QStringLiteral(" OR "))
               + QStringLiteral(" BEGIN ") + removal(QStringLiteral("old")) + QStringLiteral("; ")
               + upsertGuarded(QStringLiteral("new")) + QStringLiteral("; END"));
    out.append(QStringLiteral("CREATE TRIGGER ") + names[2] + QStringLiteral(" AFTER DELETE ON ") + table
               + QStringLiteral(" BEGIN ") + removal(QStringLiteral("old")) + QStringLiteral("; END"));
    return out;
}
