#pragma once

#include <QString>

class Database;

// What the clinic database open needs of the schema side: the version handlers (a new file, an
// older version, a version newer than this build knows), and the steps that the open runs on
// every start in its fixed order: the schema's own ensure steps and the installers of other
// subsystems, which reach their owners through the schema's registration point.
//
// Each step runs over the handle it is given; the open runs the three sync installers inside
// one transaction and the rest on the open handle. A step that swallows its own failures does
// so inside; anything it throws fails the open.
class LocalDbSchemaSteps {
public:
    enum class Step {
        syncSchemaV27,           // with the bound tenant namespace (empty: none)
        syncTransportSchemaV28,
        cryptoOutboxSchemaV28,
        privilegedActionReceipts,
        syncDriveWatermark,
        globalSyncColumns,
        patientWorkflowColumns,
        mediaVersionColumns,
        clinicalSearchIndex,
        csvImportSchema,
        profilePhotoColumn,
        authorizedDeviceColumns,
        patientSearchTable,
        accessLogInstall,
        accessLogPrune,
        contactIndexes,
        dentalAppointmentLinkRepairSchema,
        dentalSpecialtyLinkRepairSchema,
        screeningBatchWorkingNameSchema,
        screeningBatchDeleteProgressSchema,
        periodontalDraftSchema,
        watchedFolderSchema,
        providerSignatureFilingJournalSchema,
    };

    virtual ~LocalDbSchemaSteps() = default;

    virtual int version() const = 0;
    virtual void onCreate(Database& tx, int version) = 0;
    virtual void onUpgrade(Database& tx, int oldVersion, int newVersion) = 0;
    // A database stamped by a newer build: refusing keeps it from being stamped down.
    virtual void onDowngrade(Database& tx, int oldVersion, int newVersion) = 0;
    virtual void run(Step step, Database& db, const QString& tenantNamespace) = 0;
};
