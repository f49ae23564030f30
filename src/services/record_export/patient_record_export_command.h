#pragma once

#include "services/record_export/patient_record_export_audit_receipt.h"
#include "services/record_export/patient_record_export_gateway.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

// Gives a patient a copy of their own record as an unencrypted ZIP: checks the user's
// capability, takes a presence-confirmed single-use grant bound to this patient and the
// clinic's tenant namespaces, makes sure exactly one live patient has the number, redeems the
// grant, lets the user choose where to save, streams the archive there and records one
// "export_patient_record" access-log entry whatever happened. Every expected failure is an
// outcome; only a failure to record the entry escapes (the caller then reports the result as
// uncertain). A clearing of sensitive memory at any time ends the copy as failedGeneration,
// and a file it produced is removed.
//
// `execute` is synchronous and runs off the UI thread. The command may be reused.
class PatientRecordExportCommand {
public:
    static const QString kSuggestedFileName;  // "halvyra-patient-record.zip"
    // "halvyra-patient-record-P12-ABCD2345.zip": the copy says whose it is; a number with any
    // character other than letters, digits and "-" gives kSuggestedFileName.
    static QString suggestedFileNameFor(const QString& patientNumber);
    static const QString kAuditAction;        // "export_patient_record"
    static const QString kTargetType;         // "patient_record_export"
    static const QString kGrantDomain;        // "Halvyra/v1/patient-record-export-grant"

    explicit PatientRecordExportCommand(std::shared_ptr<PatientRecordExportGateway> gateway);
    // Over the program's services (see ProductionPatientRecordExportGateway).
    static std::shared_ptr<PatientRecordExportCommand> production();

    PatientRecordExportResult execute(const QString& patientNumber);
    bool canExportPatientRecord();

    // The canonical JSON the grant's digest covers.
    static QString grantDigestText(const QString& patientNumber, const PatientRecordExportTenantBinding& binding);

private:
    struct ArchiveDetails {
        QString manifestSha256;
        qint64 files = 0;
        qint64 documents = 0;
        qint64 clinicalResources = 0;
    };
    QByteArray _grantDigest(const QString& patientNumber, const PatientRecordExportTenantBinding& binding);
    PatientRecordExportResult _executeStreaming(const QString& patientNumber, const QStringList& acceptedNamespaces,
                                                std::uint64_t generation);
    PatientRecordExportResult _finish(const QString& patientNumber, PatientRecordExportOutcome outcome,
                                      std::uint64_t generation, const std::optional<ArchiveDetails>& details = std::nullopt);

    std::shared_ptr<PatientRecordExportGateway> _gateway;
};
