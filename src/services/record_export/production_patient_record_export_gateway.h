#pragma once

#include "services/record_export/patient_record_export_gateway.h"

#include <functional>
#include <memory>

class LocalDbService;
class SqliteClinicalMediaFilingIntentStore;

// The record copy's gateway over the program's services: the clinic staff roster's capability
// rule and access log, the database service's authenticated tenant binding and patients, the
// privileged action guard, the save-to-a-chosen-place routine and the plain archive writer. The
// composition installs what it cannot reach from here (the database service and the filing
// intents, which open only once the sync bootstrap has completed); without an installation every
// step that needs them fails, so the copy ends refused or failed, never saved.
class ProductionPatientRecordExportGateway final : public PatientRecordExportGateway {
public:
    static const QString kDialogTitle;  // "Save this patient a copy of their record"

    struct Services {
        LocalDbService* db = nullptr;
        std::function<std::unique_ptr<SqliteClinicalMediaFilingIntentStore>(LocalDbService& db)> openFilingIntents;
    };
    static void install(Services services);

    bool canExportPatientRecord() override;
    PatientRecordExportTenantBinding loadTenantBinding() override;
    PrivilegedActionGrant authorize(HighRiskActionKind kind, QByteArrayView digest, const QString& targetId,
                                    const QString& targetType) override;
    PatientRecordExportPatientResolution resolveLivePatient(const QString& patientNumber) override;
    void consume(const PrivilegedActionGrant& grant, HighRiskActionKind kind, QByteArrayView digest) override;
    PatientRecordStreamingSaveResult writeAndSaveArchive(const QStringList& acceptedNamespaces,
                                                         const QString& suggestedFileName,
                                                         const QString& patientNumber) override;
    void record(const PatientRecordExportAuditReceipt& receipt) override;
    QByteArray digestUtf8(const QString& text) override;
    std::uint64_t sensitiveGeneration() override;

private:
    static Services installed();
};
