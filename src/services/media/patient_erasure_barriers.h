#pragma once

#include <QString>
#include <QStringList>

class Database;

// Whether a patient may still have media filed: the erasure barriers of the accepted tenant
// namespaces and the live patient row, both matched on the patient's identifier aliases
// (UPPER(TRIM(...)) of the stored value). Runs in the caller's transaction.
class PatientErasureBarriers {
public:
    PatientErasureBarriers() = delete;

    // True when a barrier of one of the namespaces names one of the patient's aliases.
    static bool names(Database& tx, const QStringList& acceptedTenantNamespaces, const QString& patientId);
    // True when a barrier of any namespace this database holds names one of the patient's aliases
    // (false when the barrier table does not exist).
    static bool namesAnyNamespace(Database& tx, const QString& patientId);
    // PatientErasureBarrierException "patient_erased" when namesAnyNamespace.
    static void refuseBarred(Database& tx, const QString& patientId);
    // True when a patient row with deleted_at null has one of the patient's aliases as number.
    static bool hasLivePatient(Database& tx, const QString& patientId);
    // StateError "dental_pdf_patient_scope_unavailable" without namespaces or a patient,
    // PatientErasureBarrierException "dental_pdf_patient_erased" for an erased patient,
    // StateError "dental_pdf_patient_unavailable" when no live row exists.
    static void requireLivePatient(Database& tx, const QStringList& acceptedTenantNamespaces, const QString& patientId);
    // "?,?,...": n bound-value markers for an IN list.
    static QString placeholders(qsizetype n);
};
