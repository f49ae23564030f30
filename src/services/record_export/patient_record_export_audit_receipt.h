#pragma once

#include "services/record_export/patient_record_export_outcome.h"

#include <QString>
#include <optional>

// What one patient record copy recorded in the access log: the canonical patient number, the
// outcome and, when an archive was produced, its counts and the manifest's SHA-256.
struct PatientRecordExportAuditReceipt {
    QString patientNumber;
    PatientRecordExportOutcome outcome = PatientRecordExportOutcome::denied;
    std::optional<QString> manifestSha256;  // lower-case hex
    std::optional<qint64> files;
    std::optional<qint64> documents;
    std::optional<qint64> clinicalResources;

    // "patient_record_export;outcome=<name>" and, for each value present in this order,
    // ";files=", ";documents=", ";clinical_resources=" and ";manifest_sha256=".
    QString entityType() const;
};

// The result of a copy: the receipt that was recorded.
struct PatientRecordExportResult {
    PatientRecordExportAuditReceipt receipt;
};
