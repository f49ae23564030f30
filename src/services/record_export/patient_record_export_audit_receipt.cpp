/*
 * Builds the access log text for one record copy: entityType starts with a fixed label and the
 * outcome's name, then adds the figures that are present.
 */
#include "services/record_export/patient_record_export_audit_receipt.h"

#include <QStringList>

QString patientRecordExportOutcomeName(PatientRecordExportOutcome outcome)
{
    switch (outcome) {
    case PatientRecordExportOutcome::denied:
        return QStringLiteral("denied");
    case PatientRecordExportOutcome::authorizationDenied:
        return QStringLiteral("authorizationDenied");
    case PatientRecordExportOutcome::notFoundOrStale:
        return QStringLiteral("notFoundOrStale");
    case PatientRecordExportOutcome::saveCancelledBeforeGeneration:
        return QStringLiteral("saveCancelledBeforeGeneration");
    case PatientRecordExportOutcome::generatedButSaveCancelled:
        return QStringLiteral("generatedButSaveCancelled");
    case PatientRecordExportOutcome::failedSave:
        return QStringLiteral("failedSave");
    case PatientRecordExportOutcome::failedGeneration:
        return QStringLiteral("failedGeneration");
    case PatientRecordExportOutcome::saved:
        return QStringLiteral("saved");
    }
    // Reached only by a value that no case names. Without a default branch, a compiler that warns
    // about enums can point out a new outcome that has no name yet.
    return QString();
}

QString PatientRecordExportAuditReceipt::entityType() const
{
    QStringList items{QStringLiteral("patient_record_export"),
                      QStringLiteral("outcome=") + patientRecordExportOutcomeName(outcome)};
    // Absent and zero differ: a count of 0 is written as "files=0", while an unset one leaves no
    // entry. A refused copy without figures reads "patient_record_export;outcome=denied".
    if (files)
        items.append(QStringLiteral("files=") + QString::number(*files));
    if (documents)
        items.append(QStringLiteral("documents=") + QString::number(*documents));
    if (clinicalResources)
        items.append(QStringLiteral("clinical_resources=") + QString::number(*clinicalResources));
    if (manifestSha256)
        items.append(QStringLiteral("manifest_sha256=") + *manifestSha256);
    return items.join(QLatin1Char(';'));
}
