/*
 * Answers, by counting rows in the caller's transaction, whether a patient is erased or still
 * live. Each lookup expands the patient id into its aliases and binds them against an IN list
 * built to the same length. requireLivePatient combines the checks for callers that hold accepted
 * namespaces, while refuseBarred looks at barriers of any namespace.
 */
#include "services/media/patient_erasure_barriers.h"

#include "services/media/patient_erasure_barrier_exception.h"
#include "services/patient_number.h"
#include "storage/database.h"
#include "storage/sql_value.h"

// For example, 3 gives "?,?,?" and 0 gives an empty text.
QString PatientErasureBarriers::placeholders(qsizetype n)
{
    QStringList marks;
    for (qsizetype i = 0; i < n; ++i)
        marks.append(QStringLiteral("?"));
    return marks.join(u',');
}

bool PatientErasureBarriers::names(Database& tx, const QStringList& acceptedTenantNamespaces, const QString& patientId)
{
    const QStringList aliases = PatientNumber::identifierAliases(patientId);
    if (acceptedTenantNamespaces.isEmpty())
        return false;
    QList<SqlValue> args;
    for (const QString& ns : acceptedTenantNamespaces)
        args.append(ns);
    // Namespaces first, then aliases, matching the order of the two lists in the SQL: 2 namespaces
    // and 3 aliases bind 5 values.
    for (const QString& alias : aliases)
        args.append(alias);
    return tx.queryValue(QStringLiteral("SELECT COUNT(*) FROM patient_erasure_barriers WHERE tenant_namespace IN (%1) "
                                        "AND UPPER(TRIM(patient_id)) IN (%2)")
                             .arg(placeholders(acceptedTenantNamespaces.size()), placeholders(aliases.size())),
                         args)
               .toInteger()
        > 0;
}

bool PatientErasureBarriers::hasLivePatient(Database& tx, const QString& patientId)
{
    const QStringList aliases = PatientNumber::identifierAliases(patientId);
    QList<SqlValue> args;
    for (const QString& alias : aliases)
        args.append(alias);
    return tx.queryValue(QStringLiteral("SELECT COUNT(*) FROM patients WHERE deleted_at IS NULL "
                                        "AND UPPER(TRIM(patient_number)) IN (%1)")
                             .arg(placeholders(aliases.size())),
                         args)
               .toInteger()
        > 0;
}

void PatientErasureBarriers::requireLivePatient(Database& tx, const QStringList& acceptedTenantNamespaces,
                                                const QString& patientId)
{
    // Has to come first: names answers false for an empty namespace list, which would otherwise
    // pass as not erased.
    if (acceptedTenantNamespaces.isEmpty() || PatientNumber::canonical(patientId).isEmpty())
        throw StateError(QStringLiteral("dental_pdf_patient_scope_unavailable"));
    // Checked before the live row, so an erased patient whose row is gone is reported as erased.
    // The exception derives from StateError, so a handler for it must stand before one for
    // StateError.
    if (names(tx, acceptedTenantNamespaces, patientId))
        throw PatientErasureBarrierException(QStringLiteral("dental_pdf_patient_erased"));
    if (!hasLivePatient(tx, patientId))
        throw StateError(QStringLiteral("dental_pdf_patient_unavailable"));
}

bool PatientErasureBarriers::namesAnyNamespace(Database& tx, const QString& patientId)
{
    const QStringList aliases = PatientNumber::identifierAliases(patientId);
    // The table test comes before the query because selecting from a missing table would fail.
    if (aliases.isEmpty() || !tx.tableExists(QStringLiteral("patient_erasure_barriers")))
        return false;
    QList<SqlValue> args;
    for (const QString& alias : aliases)
        args.append(alias);
    return tx.queryValue(QStringLiteral("SELECT COUNT(*) FROM patient_erasure_barriers WHERE UPPER(TRIM(patient_id)) IN (%1)")
                             .arg(placeholders(aliases.size())),
                         args)
               .toInteger()
        > 0;
}

void PatientErasureBarriers::refuseBarred(Database& tx, const QString& patientId)
{
    if (namesAnyNamespace(tx, patientId))
        throw PatientErasureBarrierException(QStringLiteral("patient_erased"));
}
