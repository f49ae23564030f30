#pragma once

#include "services/dental/provider_signature_filing_intent.h"

#include <QString>
#include <optional>

class Database;

// The pending filings of provider signature images: provider_signature_filing_intents (one
// row per tenant namespace and provider profile resource: the intent's canonical JSON and its
// digest) and provider_signature_filing_abandonments (the filings given up, by intent digest).
// The database opening and the restore create both tables; the full backup reads them.
class ProviderSignatureFilingJournal {
public:
    static const QString kIntentsTable;       // "provider_signature_filing_intents"
    static const QString kAbandonmentsTable;  // "provider_signature_filing_abandonments"

    static void ensureSchema(Database& db);

    explicit ProviderSignatureFilingJournal(Database& db) : _db(db) {}

    // The intent filed for the resource under the tenant, or nothing when no row exists. The
    // intent's own failures propagate; an intent naming another tenant or resource, or whose
    // digest is not the row's, is FormatError "provider_signature_filing_stored_identity_invalid".
    std::optional<ProviderSignatureFilingIntent> read(const QString& resourceId, const QString& storageKey,
                                                      const QString& tenantNamespace);

private:
    Database& _db;
};
