/*
 * Registers two schema steps with the local database's installer registry, one for the filing
 * intents and one for the provider signature filing journal. Each step hands the database it is
 * given to the owning class's ensureSchema; the lambdas capture nothing and ignore the context.
 */
#include "services/clinical_resources/clinical_media_filing_installation.h"

#include "services/clinical_resources/sqlite_clinical_media_filing_intent_store.h"
#include "services/dental/provider_signature_filing_journal.h"
#include "services/local_db/local_db_installer_registry.h"

void ClinicalMediaFilingInstallation::installInto(LocalDbInstallerRegistry& registry)
{
    registry.install(LocalDbInstallerSlot::clinicalMediaFilingIntentSchema,
                     [](Database& db, const LocalDbInstallerRegistry::Context&) {
                         SqliteClinicalMediaFilingIntentStore::ensureSchema(db);
                     });
    registry.install(LocalDbInstallerSlot::providerSignatureFilingJournal,
                     [](Database& db, const LocalDbInstallerRegistry::Context&) {
                         ProviderSignatureFilingJournal::ensureSchema(db);
                     });
}
