/*
 * Merges a group of duplicate rows into one surviving row by issuing SQL on the caller's
 * transaction. apply() first settles the main table, either by writing the seed's content to the
 * survivor and soft-deleting the rest, or by soft-deleting the whole group. For patients it then
 * clears the group's entries from two search tables and, after an upsert, fills them again from
 * the survivor. That order matters, because the search entries are read back from the row just
 * written.
 */
#include "services/sync_bootstrap/sync_group_activation.h"

#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/clinical_search/clinical_search.h"
#include "services/clinical_search/clinical_search_projection_rebuilder.h"
#include "services/patient_number.h"
#include "services/patients/patient_identity.h"
#include "services/patients/patient_row_sql.h"
#include "services/sync/sync_legacy_timestamp.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_seed_record.h"
#include "storage/database.h"

#include <QRegularExpression>
#include <QSet>

namespace {

// Both names are put into the SQL text and not bound as parameters, so they must remain fixed
// literals.
struct Target {
    QString table;
    QString identityColumn;
};

Target targetFor(SyncEntityType type)
{
    switch (type) {
    case SyncEntityType::patient: return {QStringLiteral("patients"), QStringLiteral("patient_number")};
    case SyncEntityType::rating: return {QStringLiteral("star_ratings"), QStringLiteral("patient_id")};
    case SyncEntityType::messageLog: return {QStringLiteral("message_logs"), QStringLiteral("sync_id")};
    default: break;
    }
    throw StateError(QStringLiteral("Unsupported bootstrap group activation."));
}

QList<SqlValue> idArgs(const QList<qint64>& ids)
{
    QList<SqlValue> args;
    for (qint64 id : ids)
        args.append(id);
    return args;
}

QString quoted(const QString& column) { return u'"' + column + u'"'; }

}  // namespace

SyncGroupActivation::SyncGroupActivation(SyncEntityType entityType, QString identity, qint64 survivorRowId,
                                         QList<qint64> memberRowIds)
    : _entityType(entityType), _identity(std::move(identity)), _survivorRowId(survivorRowId),
      _memberRowIds(std::move(memberRowIds))
{
}

// Member ids keep their given order, so the same rows listed differently give another fingerprint:
// survivor 7 with members 7 and 9 ends in "|7|7,9", with 9 first in "|7|9,7".
QString SyncGroupActivation::fingerprint() const
{
    QStringList members;
    for (qint64 id : _memberRowIds)
        members.append(QString::number(id));
    return _entityType.entityType() + u'|' + _identity + u'|' + QString::number(_survivorRowId) + u'|'
           + members.join(u',');
}

void SyncGroupActivation::apply(Database& tx, const SyncSeedRecord& seed) const
{
    // Looked up first so that an unsupported type throws before anything is written.
    const Target target = targetFor(_entityType);
    QList<qint64> losers;
    for (qint64 id : _memberRowIds)
        if (id != _survivorRowId)
            losers.append(id);

    if (seed.action == SyncAction::delete_) {
        const QString* deletedAt = seed.payload.value(QStringLiteral("deleted_at")).stringPtr();
        if (!deletedAt)
            throw StateError(QStringLiteral("sync_bootstrap_delete_payload_corrupt"));
        // The timestamp is bound before the ids because its placeholder comes first in the
        // statement. The survivor is among the members, so the whole group gets the same deletion
        // time.
        QList<SqlValue> args{*deletedAt};
        args += idArgs(_memberRowIds);
        tx.execute(QStringLiteral("UPDATE %1 SET deleted_at = ? WHERE id IN (%2)")
                       .arg(target.table, PatientRowSql::placeholders(_memberRowIds.size())),
                   args);
    } else {
        SyncStoredRow values = SyncPayloadContracts::decodeForStorage(seed.action, seed.entityType, seed.payload);
        // The row keeps its own id, while the identity and deleted_at are assigned separately
        // below. Leaving them in would name those columns twice in one UPDATE.
        values.remove(QStringLiteral("id"));
        values.remove(target.identityColumn);
        values.remove(QStringLiteral("deleted_at"));
        QStringList assignments;
        QList<SqlValue> args;
        // Each assignment with a placeholder adds its argument in the same step, since binding is
        // by position. Any column added here must keep the two lists aligned, with the survivor's
        // id last for the WHERE clause.
        for (const auto& [column, value] : values.members()) {
            assignments.append(quoted(column) + QStringLiteral(" = ?"));
            args.append(PatientRowSql::toSql(value));
        }
        assignments.append(quoted(target.identityColumn) + QStringLiteral(" = ?"));
        args.append(_identity);
        if (_entityType == SyncEntityType::patient) {
            // The column is written only where the table has it, as naming a missing column would
            // fail the whole UPDATE.
            const auto columns = tx.tableInfo(QStringLiteral("patients"));
            if (std::any_of(columns.begin(), columns.end(),
                            [](const auto& c) { return c.name == QLatin1String("display_number"); })) {
                assignments.append(QStringLiteral("display_number = ?"));
                args.append(PatientIdentity::displayOf(_identity));
            }
        }
        // Brings the survivor back if it had been soft-deleted. NULL is part of the SQL text, so
        // no argument goes with it.
        assignments.append(QStringLiteral("deleted_at = NULL"));
        args.append(_survivorRowId);
        tx.execute(QStringLiteral("UPDATE %1 SET %2 WHERE id = ?").arg(target.table, assignments.join(QStringLiteral(", "))),
                   args);
        // A group holding only the survivor has nothing to retire. Otherwise the time comes from
        // the seed's version and not from the current clock, so it does not depend on when the
        // merge runs.
        if (!losers.isEmpty()) {
            QList<SqlValue> retire{SyncLegacyTimestamp::canonicalUtcRendering(Instant::fromMicros(seed.version.physicalMicros()))};
            retire += idArgs(losers);
            tx.execute(QStringLiteral("UPDATE %1 SET deleted_at = ? WHERE id IN (%2)")
                           .arg(target.table, PatientRowSql::placeholders(losers.size())),
                       retire);
        }
    }

    if (_entityType != SyncEntityType::patient)
        return;
    // The survivor's own search row goes too, which clears its rowid for the insert below.
    tx.execute(QStringLiteral("DELETE FROM patients_search WHERE rowid IN (%1)")
                   .arg(PatientRowSql::placeholders(_memberRowIds.size())),
               idArgs(_memberRowIds));
    if (seed.action == SyncAction::upsert) {
        const auto rows = tx.query(QStringLiteral("SELECT patient_name, mobile_number FROM patients WHERE id = ?"),
                                   {_survivorRowId});
        // If the survivor's row is not found, both columns become empty text instead of reading
        // past the result.
        const auto text = [&](int i) { return rows.isEmpty() ? QString() : rows.first().at(i).toText(); };
        tx.execute(QStringLiteral("INSERT INTO patients_search (rowid, patient_name, mobile_number) VALUES (?, ?, ?)"),
                   {_survivorRowId, text(0), text(1)});
    }
    if (!tx.tableExists(QStringLiteral("clinical_search_index")))
        return;
    QSet<QString> identities;
    static const QRegularExpression tagged(QStringLiteral("^P\\d+$"));
    // Collects the spellings under which index rows may be stored, trimmed and upper-cased to
    // match the UPPER(TRIM(...)) in the DELETE. " p12 " becomes "P12" and adds what
    // identifierAliases returns for it, while "ab-7" adds just "AB-7".
    const auto addSearchIdentity = [&](const QString& value) {
        const QString upper = TextUtils::trim(value).toUpper();
        if (upper.isEmpty())
            return;
        if (tagged.match(upper).hasMatch()) {
            for (const QString& alias : PatientNumber::identifierAliases(upper))
                identities.insert(alias);
        } else {
            identities.insert(upper);
        }
    };
    addSearchIdentity(_identity);
    // Retired rows keep their own patient_number, which may differ from the group's identity, so
    // index entries filed under those numbers are removed as well.
    for (const auto& row : tx.query(QStringLiteral("SELECT patient_number FROM patients WHERE id IN (%1)")
                                        .arg(PatientRowSql::placeholders(_memberRowIds.size())),
                                    idArgs(_memberRowIds)))
        addSearchIdentity(row.at(0).toText());
    if (!identities.isEmpty()) {
        QStringList list(identities.begin(), identities.end());
        // The identities are bound twice because the placeholder list appears twice in the
        // statement: two identities need four arguments.
        QList<SqlValue> args = PatientRowSql::textArgs(list);
        args += PatientRowSql::textArgs(list);
        tx.execute(QStringLiteral("DELETE FROM clinical_search_index WHERE entity_type = 'patient' AND "
                                  "(UPPER(TRIM(entity_id)) IN (%1) OR UPPER(TRIM(patient_id)) IN (%1))")
                       .arg(PatientRowSql::placeholders(list.size())),
                   args);
    }
    // Runs after the UPDATE and the DELETE, so the new entry reflects the merged content and is
    // not removed again. After a delete nothing is added back.
    if (seed.action == SyncAction::upsert) {
        const SyncStoredRow survivor = PatientRowSql::readById(tx, QStringLiteral("patients"), _survivorRowId);
        ClinicalSearch::projectPatient(tx, ClinicalSearchProjectionRebuilder::strictPatientTextDecoder(survivor),
                                       _identity, survivor);
    }
}
