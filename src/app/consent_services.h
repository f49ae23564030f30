#pragma once

class LocalDbService;

// The consent ledger, the pending signed-form records and the signed form's persistence the
// program installs at start-up over the database service (its documents, patients, settings,
// storage paths and doctor profile, the messaging opt-out list and the privacy notice). The
// filing intents come from ConsentPdfFilingIntents, which the database service's owner fills.
class ConsentServices {
public:
    ConsentServices() = delete;
    static void install(LocalDbService& db);
    // Puts back the services without a database.
    static void uninstall();
};
