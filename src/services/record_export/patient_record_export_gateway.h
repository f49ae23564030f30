#pragma once

#include "services/plain_export/clinic_plain_archive_report.h"
#include "services/record_export/patient_record_export_audit_receipt.h"
#include "services/record_export/patient_record_export_outcome.h"
#include "services/security/high_risk_action_kind.h"
#include "services/security/privileged_action_grant.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

// The clinic's tenant namespace and every namespace accepted as its alias.
struct PatientRecordExportTenantBinding {
    QString primaryTenantNamespace;
    QStringList acceptedTenantNamespaces;
};

// What the save of a copy came to, with the archive's report when one was produced.
struct PatientRecordStreamingSaveResult {
    PatientRecordExportSaveStatus status = PatientRecordExportSaveStatus::failed;
    std::optional<ClinicPlainArchiveReport> report;
};

// Every outside effect of the patient record copy. Calls are synchronous and run off the UI
// thread; failures are exceptions.
class PatientRecordExportGateway {
public:
    virtual ~PatientRecordExportGateway() = default;

    // The signed-in user's capability to export a patient record.
    virtual bool canExportPatientRecord() = 0;
    // Fails while no tenant is bound or a rebinding is under way.
    virtual PatientRecordExportTenantBinding loadTenantBinding() = 0;
    // The presence-confirmed single-use grant; PrivilegedActionDenied on refusal.
    virtual PrivilegedActionGrant authorize(HighRiskActionKind kind, QByteArrayView digest, const QString& targetId,
                                            const QString& targetType) = 0;
    virtual PatientRecordExportPatientResolution resolveLivePatient(const QString& patientNumber) = 0;
    virtual void consume(const PrivilegedActionGrant& grant, HighRiskActionKind kind, QByteArrayView digest) = 0;
    virtual PatientRecordStreamingSaveResult writeAndSaveArchive(const QStringList& acceptedNamespaces,
                                                                 const QString& suggestedFileName,
                                                                 const QString& patientNumber) = 0;
    // One "export_patient_record" access-log entry; a failure to write it reaches the caller.
    virtual void record(const PatientRecordExportAuditReceipt& receipt) = 0;
    virtual QByteArray digestUtf8(const QString& text) = 0;
    // The sensitive-memory generation (raised whenever in-memory secrets are cleared).
    virtual std::uint64_t sensitiveGeneration() = 0;
};
