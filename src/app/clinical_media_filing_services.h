#pragma once

#include "services/clinical_resources/clinical_media_filing_intent_export.h"
#include "services/consent/consent_pdf_filing_intents.h"

#include <memory>

struct LocalDbHooks;
class ClinicalMediaFilingDrainerSlot;
class ConsentPdfFiling;
class LocalDbService;
class SqliteClinicalMediaFilingIntentStore;

// The filings the program installs over the database service: the consent PDF filing (its
// checks inside the consent form append, its reconciliation at each completed sync bootstrap)
// and the clinical media filing intents (the drainer slot, which binds none, and the store the
// exports read). Tests install the same over their own database.
class ClinicalMediaFilingServices {
public:
    ClinicalMediaFilingServices() = delete;

    // The database hook of the drainer unbinding.
    static void configureHooks(LocalDbHooks& hooks);
    // The consent filing over `db` and the intent calls the signed consent form makes through it.
    struct ConsentFiling {
        std::shared_ptr<ConsentPdfFiling> filing;
        ConsentPdfFilingIntents intents;
    };
    // Builds the consent filing over `db`, plugs its checks into the document store and its
    // reconciliation into the hook run at each completed sync bootstrap (the hook keeps it).
    static ConsentFiling install(LocalDbService& db);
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
