#pragma once

// The schema installers of other subsystems that the clinic database's create, upgrade and
// open steps call, each by its place in those sequences. A subsystem plugs its installer into
// its slot (LocalDbInstallerRegistry); a slot nobody has filled yet does nothing.
enum class LocalDbInstallerSlot {
    // Dental clinical records
    periodontalDraftSchema,             // PeriodontalDraftStore.ensureSchema
    watchedFolderSchema,                // WatchedFolderStore.ensureSchema
    dentalAppointmentLinkRepairSchema,  // SqliteDentalAppointmentLinkRepairStore.ensureSchema
    dentalSpecialtyLinkRepairSchema,    // SqliteDentalSpecialtyLinkRepairStore.ensureSchema
    screeningBatchWorkingNameSchema,    // ScreeningBatchWorkingNameStore.ensureSchema
    screeningBatchDeleteProgressSchema, // ScreeningBatchDeleteProgressStore.ensureSchema
    // CSV import
    csvImportSchema,                    // CsvImportSchema.create
    // Clinical resources
    clinicalResourceSchemaV29,          // installClinicalResourceSchemaV29
    clinicalResourceSchemaV35,          // installClinicalResourceSchemaV35
    clinicalResourceSchemaV38,          // installClinicalResourceSchemaV38
    // Google Drive (run first by installSyncSchemaV27, in this order)
    driveMediaIndexSchema,              // installDriveMediaIndexSchema
    driveLegacyMediaJournalSchema,      // installDriveLegacyMediaJournalSchema
    // Clinical media
    clinicalMediaFilingIntentSchema,    // SqliteClinicalMediaFilingIntentStore.ensureSchema
    localMediaPublications,             // LocalMediaPublication.install (run first by installSyncSchemaV27)
    // Sync event core and its outbox
    syncSchemaV27,                      // installSyncSchemaV27 (with or without a tenant namespace)
    dropDriveOutboxPayloadImmutabilityTriggers,
    scrubLegacyPatientOutboxNationalIds,
    driveOutboxIdGuards,                // installDriveOutboxIdGuards
    syncTransportSchemaV28,             // installSyncTransportSchemaV28
    mediaVersionColumns,                // installMediaVersionColumns
    syncDriveWatermark,                 // SyncDriveWatermark.install
    // Cryptographic foundation
    cryptoOutboxSchemaV28,              // installCryptoOutboxSchemaV28
    privilegedActionReceipts,           // PrivilegedActionReceiptStore.install
    // Patient and visit records store
    accessLogInstall,                   // AccessLog.install
    accessLogPrune,                     // AccessLog.prune
    // Backup and restore
    providerSignatureFilingJournal,     // ProviderSignatureFilingJournal.ensureSchema
    // Import from the earlier clinic system (run by the first import receipt, not by the open)
    vaskeronImportReceipts,             // VaskeronImportReceipts.install
};
