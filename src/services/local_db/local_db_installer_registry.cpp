/*
 * Keeps one installer function per slot in a map guarded by a mutex, and runs it against the
 * database that a create, upgrade or open step passes in. shared() builds the program's registry
 * on first use and has the built-in subsystems fill it; install() and clear() can change a slot
 * later. run() copies the function out under the lock and calls it after letting go, and for the
 * sync schema slot it first runs three other slots in a fixed order. allSlots() and slotName() are
 * lists kept by hand, used to find empty slots and to name a skipped one in the debug log.
 */
#include "services/local_db/local_db_installer_registry.h"

#include "runtime/debug_log.h"
#include "services/clinical_resources/clinical_media_filing_installation.h"
#include "services/clinical_resources/clinical_resource_installation.h"
#include "services/csv_import/csv_import_schema.h"
#include "services/dental/core/dental_link_repair_installation.h"
#include "services/dental/core/screening_batch_delete_progress_store.h"
#include "services/dental/core/screening_batch_working_name_store.h"
#include "services/dental/periodontal/periodontal_draft_store.h"
#include "services/drive/drive_media_index_schema.h"
#include "services/media/clinical_media_installation.h"
#include "services/patients/vaskeron_import_receipts.h"
#include "services/local_db/local_db_national_id_repair.h"
#include "services/outreach/outreach_installation.h"
#include "services/security/privileged_action_receipt_store.h"
#include "services/sync/sync_schema.h"

LocalDbInstallerRegistry& LocalDbInstallerRegistry::shared()
{
    // The static is built on the first call, and C++ makes that safe when several threads arrive
    // together. Filling it is a separate step, which is why the once_flag is needed as well.
    static LocalDbInstallerRegistry registry;
    // The installers built into this program; later subsystems add theirs at start-up.
    static std::once_flag builtIn;
    // Other threads wait here until the list is done, so none sees a half-filled registry. Each
    // subsystem is handed the registry directly and must not call shared() from here, because
    // entering call_once again on the same flag would deadlock. If a registration throws, the flag
    // stays unset and the next call to shared() starts the list from the top.
    std::call_once(builtIn, [] {
        SyncSchema::registerInstallers(registry);
        ClinicalResourceInstallation::installInto(registry);
        DriveMediaIndexSchema::installInto(registry);
        ClinicalMediaInstallation::installInto(registry);
        ClinicalMediaFilingInstallation::installInto(registry);
        LocalDbNationalIdRepair::registerInstallers(registry);
        OutreachInstallation::installInto(registry);
        PrivilegedActionReceiptStore::installInto(registry);
        CsvImportSchema::installInto(registry);
        DentalLinkRepairInstallation::installInto(registry);
        VaskeronImportReceipts::installInto(registry);
        PeriodontalDraftStore::installInto(registry);
        ScreeningBatchWorkingNameStore::installInto(registry);
        ScreeningBatchDeleteProgressStore::installInto(registry);
    });
    return registry;
}

void LocalDbInstallerRegistry::install(LocalDbInstallerSlot slot, Installer installer)
{
    std::lock_guard lock(_mutex);
    // An empty function is erased rather than stored, so the map never holds a function that
    // cannot be called. isFilled() depends on this, as it only counts the key.
    if (installer)
        _installers[slot] = std::move(installer);
    else
        _installers.erase(slot);
}

void LocalDbInstallerRegistry::clear(LocalDbInstallerSlot slot)
{
    std::lock_guard lock(_mutex);
    // Erasing a slot that holds nothing has no effect, so clear() can be repeated.
    _installers.erase(slot);
}

bool LocalDbInstallerRegistry::isFilled(LocalDbInstallerSlot slot) const
{
    std::lock_guard lock(_mutex);
    return _installers.count(slot) != 0;
}

QList<LocalDbInstallerSlot> LocalDbInstallerRegistry::emptySlots() const
{
    QList<LocalDbInstallerSlot> out;
    // The result follows the order of allSlots(). isFilled() takes the lock anew for each slot, so
    // the list is not one snapshot if another thread installs meanwhile; holding the lock around
    // the loop would deadlock, since the mutex is not recursive.
    for (auto slot : allSlots())
        if (!isFilled(slot))
            out.append(slot);
    return out;
}

void LocalDbInstallerRegistry::run(LocalDbInstallerSlot slot, Database& db, const Context& context) const
{
    // The Drive media tables and then the local media publication table are the first things
    // the sync schema's install makes, wherever that install is called from.
    if (slot == LocalDbInstallerSlot::syncSchemaV27) {
        // These run even when the sync schema slot itself is empty. One that is empty only logs
        // its line and the next goes on, while one that throws stops the rest, sync schema
        // included. None of the three is syncSchemaV27, so the recursion is one level deep.
        run(LocalDbInstallerSlot::driveMediaIndexSchema, db, context);
        run(LocalDbInstallerSlot::driveLegacyMediaJournalSchema, db, context);
        run(LocalDbInstallerSlot::localMediaPublications, db, context);
    }
    // A copy, not a reference into the map: another thread may replace or clear the slot while the
    // installer runs, and the copy keeps the running function alive.
    Installer installer;
    {
        std::lock_guard lock(_mutex);
        if (auto it = _installers.find(slot); it != _installers.end())
            installer = it->second;
    }
    // Called outside the lock: an installer may run long and may itself consult the registry.
    if (!installer) {
        HV_DEBUG("[DB] ", QStringLiteral("installer not built in, step skipped: ") + slotName(slot));
        // An empty slot is not an error, so the calling step carries on as if the installer had
        // succeeded.
        return;
    }
    // Nothing is caught here, so an installer's exception reaches the step that called run().
    installer(db, context);
}

QList<LocalDbInstallerSlot> LocalDbInstallerRegistry::allSlots()
{
    using S = LocalDbInstallerSlot;
    // A new enumerator has to be added here by hand. The compiler does not notice if it is left
    // out, and emptySlots() would then never report that slot.
    return {S::periodontalDraftSchema,
            S::watchedFolderSchema,
            S::dentalAppointmentLinkRepairSchema,
            S::dentalSpecialtyLinkRepairSchema,
            S::screeningBatchWorkingNameSchema,
            S::screeningBatchDeleteProgressSchema,
            S::csvImportSchema,
            S::clinicalResourceSchemaV29,
            S::clinicalResourceSchemaV35,
            S::clinicalResourceSchemaV38,
            S::driveMediaIndexSchema,
            S::driveLegacyMediaJournalSchema,
            S::clinicalMediaFilingIntentSchema,
            S::localMediaPublications,
            S::syncSchemaV27,
            S::dropDriveOutboxPayloadImmutabilityTriggers,
            S::scrubLegacyPatientOutboxNationalIds,
            S::driveOutboxIdGuards,
            S::syncTransportSchemaV28,
            S::mediaVersionColumns,
            S::syncDriveWatermark,
            S::cryptoOutboxSchemaV28,
            S::privilegedActionReceipts,
            S::accessLogInstall,
            S::accessLogPrune,
            S::providerSignatureFilingJournal,
            S::vaskeronImportReceipts};
}

QString LocalDbInstallerRegistry::slotName(LocalDbInstallerSlot slot)
{
    using S = LocalDbInstallerSlot;
    // There is no default case, so a compiler that checks switches over enums can warn when a new
    // slot has no name.
    switch (slot) {
    case S::periodontalDraftSchema: return QStringLiteral("PeriodontalDraftStore.ensureSchema");
    case S::watchedFolderSchema: return QStringLiteral("WatchedFolderStore.ensureSchema");
    case S::dentalAppointmentLinkRepairSchema: return QStringLiteral("SqliteDentalAppointmentLinkRepairStore.ensureSchema");
    case S::dentalSpecialtyLinkRepairSchema: return QStringLiteral("SqliteDentalSpecialtyLinkRepairStore.ensureSchema");
    case S::screeningBatchWorkingNameSchema: return QStringLiteral("ScreeningBatchWorkingNameStore.ensureSchema");
    case S::screeningBatchDeleteProgressSchema: return QStringLiteral("ScreeningBatchDeleteProgressStore.ensureSchema");
    case S::csvImportSchema: return QStringLiteral("CsvImportSchema.create");
    case S::clinicalResourceSchemaV29: return QStringLiteral("installClinicalResourceSchemaV29");
    case S::clinicalResourceSchemaV35: return QStringLiteral("installClinicalResourceSchemaV35");
    case S::clinicalResourceSchemaV38: return QStringLiteral("installClinicalResourceSchemaV38");
    case S::clinicalMediaFilingIntentSchema: return QStringLiteral("SqliteClinicalMediaFilingIntentStore.ensureSchema");
    case S::driveMediaIndexSchema: return QStringLiteral("installDriveMediaIndexSchema");
    case S::driveLegacyMediaJournalSchema: return QStringLiteral("installDriveLegacyMediaJournalSchema");
    case S::localMediaPublications: return QStringLiteral("LocalMediaPublication.install");
    case S::syncSchemaV27: return QStringLiteral("installSyncSchemaV27");
    case S::dropDriveOutboxPayloadImmutabilityTriggers: return QStringLiteral("_dropDriveOutboxPayloadImmutabilityTriggers");
    case S::scrubLegacyPatientOutboxNationalIds: return QStringLiteral("_scrubLegacyPatientOutboxNationalIdsOnExecutor");
    case S::driveOutboxIdGuards: return QStringLiteral("installDriveOutboxIdGuards");
    case S::syncTransportSchemaV28: return QStringLiteral("installSyncTransportSchemaV28");
    case S::mediaVersionColumns: return QStringLiteral("installMediaVersionColumns");
    case S::syncDriveWatermark: return QStringLiteral("SyncDriveWatermark.install");
    case S::cryptoOutboxSchemaV28: return QStringLiteral("installCryptoOutboxSchemaV28");
    case S::privilegedActionReceipts: return QStringLiteral("PrivilegedActionReceiptStore.install");
    case S::accessLogInstall: return QStringLiteral("AccessLog.install");
    case S::accessLogPrune: return QStringLiteral("AccessLog.prune");
    case S::providerSignatureFilingJournal: return QStringLiteral("ProviderSignatureFilingJournal.ensureSchema");
    case S::vaskeronImportReceipts: return QStringLiteral("VaskeronImportReceipts.install");
    }
    // Reached only for a value that is none of the enumerators, such as one cast from an integer.
    return QStringLiteral("unknown");
}
