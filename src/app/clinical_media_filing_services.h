#pragma once

#include "services/clinical_resources/clinical_media_filing_intent_export.h"
#include "services/consent/consent_pdf_filing_intents.h"

#include <memory>
#include <mutex>

#include "services/local_db/local_db_media_filing.h"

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

    // The consent filing over `db` and the intent calls the signed consent form makes through it.
    struct ConsentFiling {
        std::shared_ptr<ConsentPdfFiling> filing;
        ConsentPdfFilingIntents intents;
    };
    // What the database service calls into: the drainer unbinding (waited for) and the consent
    // PDF filing's reconciliation at each completed sync bootstrap (the installed filing's;
    // nothing before install).
    class DatabaseWork final : public LocalDbMediaFiling {
    public:
        void unbindFilingIntentDrainer() override;
        void reconcileConsentPdfs() override;
        // The filing reconcileConsentPdfs reaches; held here for as long as the service lives.
        void attach(std::shared_ptr<ConsentPdfFiling> filing);

    private:
        std::mutex _lock;
        std::shared_ptr<ConsentPdfFiling> _filing;
    };
    // Builds the consent filing over `db`, plugs its checks into the document store and attaches
    // it to `work`, the service's media filing.
    static ConsentFiling install(LocalDbService& db, DatabaseWork& work);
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
