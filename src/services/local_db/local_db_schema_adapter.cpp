/*
 * Connects the clinic database open to its schema code by turning each abstract step into one
 * concrete call. The open holds the object that create() returns and calls it through
 * LocalDbSchemaSteps. Version handlers go to LocalDbSchema together with the installer registry.
 * run() sends a step either to one of LocalDbSchema's own ensure functions or to the registry slot
 * of another subsystem. The order of the steps belongs to the caller, as nothing here remembers
 * which have run.
 */
#include "services/local_db/local_db_schema_adapter.h"

#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_schema.h"

namespace {

using Step = LocalDbSchemaSteps::Step;
using Slot = LocalDbInstallerSlot;

// Holds no state besides the registry reference, so one object can serve repeated opens.
class ClinicSchemaSteps final : public LocalDbSchemaSteps {
public:
    explicit ClinicSchemaSteps(const LocalDbInstallerRegistry& installers) : _installers(installers) {}

    int version() const override { return LocalDbSchema::version; }
    void onCreate(Database& tx, int version) override { LocalDbSchema::onCreate(tx, version, _installers); }
    void onUpgrade(Database& tx, int oldVersion, int newVersion) override
    {
        LocalDbSchema::onUpgrade(tx, oldVersion, newVersion, _installers);
    }
    void onDowngrade(Database& tx, int oldVersion, int newVersion) override
    {
        // Takes no registry, since this handler does nothing but throw: control does not come back
        // from it.
        LocalDbSchema::onDowngrade(tx, oldVersion, newVersion);
    }

    void run(Step step, Database& db, const QString& tenantNamespace) override
    {
        // There is no default case, so a Step added to the enum without a case here would do
        // nothing at run time. Add the two together.
        switch (step) {
        // The one step that uses the tenant namespace. An empty namespace leaves the context's
        // field as it was constructed, so the installer sees no tenant rather than an empty one.
        case Step::syncSchemaV27: {
            LocalDbInstallerRegistry::Context context;
            if (!tenantNamespace.isEmpty())
                context.primaryTenantNamespace = tenantNamespace;
            _installers.run(Slot::syncSchemaV27, db, context);
            return;
        }
        case Step::syncTransportSchemaV28: return installer(Slot::syncTransportSchemaV28, db);
        case Step::cryptoOutboxSchemaV28: return installer(Slot::cryptoOutboxSchemaV28, db);
        case Step::privilegedActionReceipts: return installer(Slot::privilegedActionReceipts, db);
        case Step::syncDriveWatermark: return installer(Slot::syncDriveWatermark, db);
        case Step::globalSyncColumns: return LocalDbSchema::ensureGlobalSyncColumns(db);
        case Step::patientWorkflowColumns: return LocalDbSchema::ensurePatientWorkflowColumns(db);
        case Step::mediaVersionColumns: return installer(Slot::mediaVersionColumns, db);
        case Step::clinicalSearchIndex: return LocalDbSchema::ensureClinicalSearchIndex(db);
        case Step::csvImportSchema: return installer(Slot::csvImportSchema, db);
        case Step::profilePhotoColumn: return LocalDbSchema::ensureProfilePhotoColumn(db);
        case Step::authorizedDeviceColumns: return LocalDbSchema::ensureAuthorizedDeviceColumns(db);
        case Step::patientSearchTable: return LocalDbSchema::ensurePatientSearchTable(db);
        case Step::accessLogInstall: return installer(Slot::accessLogInstall, db);
        case Step::accessLogPrune: return installer(Slot::accessLogPrune, db);
        case Step::contactIndexes: return LocalDbSchema::ensureContactIndexes(db);
        case Step::dentalAppointmentLinkRepairSchema: return installer(Slot::dentalAppointmentLinkRepairSchema, db);
        case Step::dentalSpecialtyLinkRepairSchema: return installer(Slot::dentalSpecialtyLinkRepairSchema, db);
        case Step::screeningBatchWorkingNameSchema: return installer(Slot::screeningBatchWorkingNameSchema, db);
        case Step::screeningBatchDeleteProgressSchema: return installer(Slot::screeningBatchDeleteProgressSchema, db);
        case Step::periodontalDraftSchema: return installer(Slot::periodontalDraftSchema, db);
        case Step::watchedFolderSchema: return installer(Slot::watchedFolderSchema, db);
        // The slot's name lacks the Schema ending that the step's name has; the two still belong
        // together.
        case Step::providerSignatureFilingJournalSchema: return installer(Slot::providerSignatureFilingJournal, db);
        }
    }

private:
    // For slots that need no context: the registry's run is called without one.
    void installer(Slot slot, Database& db) { _installers.run(slot, db); }

    const LocalDbInstallerRegistry& _installers;
};

}  // namespace

std::shared_ptr<LocalDbSchemaSteps> LocalDbSchemaAdapter::create()
{
    // The shared registry is static, so steps made this way have no lifetime rule for the caller
    // to keep.
    return create(LocalDbInstallerRegistry::shared());
}

std::shared_ptr<LocalDbSchemaSteps> LocalDbSchemaAdapter::create(const LocalDbInstallerRegistry& installers)
{
    return std::make_shared<ClinicSchemaSteps>(installers);
}
