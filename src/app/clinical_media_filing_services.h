#pragma once

#include "services/clinical_resources/clinical_media_filing_intent_export.h"

#include <memory>

#include "services/local_db/local_db_media_filing.h"

class ClinicalMediaFilingDrainerSlot;
class LocalDbService;
class SqliteClinicalMediaFilingIntentStore;

// The filings the program installs over the database service: the consent PDF filing (its
// checks inside the consent form append, its reconciliation at each completed sync bootstrap)
// and the clinical media filing intents (the drainer slot, which binds none, and the store the
// exports read). Tests install the same over their own database.
class ClinicalMediaFilingServices {
public:
    ClinicalMediaFilingServices() = delete;

    // What the database service calls into: the drainer unbinding (waited for) and the
    // consent PDF filing's reconciliation (the installed filing's; nothing before install).
    class DatabaseWork final : public LocalDbMediaFiling {
    public:
        void unbindFilingIntentDrainer() override;
        void reconcileConsentPdfs() override;
    };
    // The consent filing over `db`, published as ConsentPdfFiling::shared() and plugged into
    // its document store.
    static void install(LocalDbService& db);
    static std::shared_ptr<ClinicalMediaFilingDrainerSlot> drainerSlot();

    // A store bound to the current database and sync lifecycle, once the bootstrap has
    // completed; StateError "Clinical media filing prerequisites are unavailable.", "Clinical
    // media filing authority is unavailable." or "Clinical media filing binding changed during
    // startup.".
    static std::unique_ptr<SqliteClinicalMediaFilingIntentStore> createClinicalMediaFilingIntentStore(LocalDbService& db);
    // The plain export's reader of an intent's file: the stored path resolved under the data root
    // and read through the sealed media store with the export's cap; none on any failure.
    static ClinicalMediaFilingIntentExport::MediaReader exportMediaReader(LocalDbService& db);
};
