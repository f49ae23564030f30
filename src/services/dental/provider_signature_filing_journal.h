#pragma once

#include "services/dental/provider_signature_filing_intent.h"

#include <QString>
#include <QStringList>
#include <optional>

class Database;

// The pending filings of provider signature images: provider_signature_filing_intents (one
// row per tenant namespace and provider profile resource: the intent's canonical JSON and its
// digest) and provider_signature_filing_abandonments (the filings given up, by intent digest).
// The database opening and the restore create both tables; the full backup reads them, and a
// restore moves their rows onto the restored clinic's tenant namespace.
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

// A restore's move of the whole journal onto the primary tenant namespace, run on the restore's
// working copy inside its transaction (the caller's transaction is the only one: any failure
// leaves it with nothing of the move applied). Both tables are created when missing. Every row of
// an accepted tenant other than the primary is moved: an intent is re-encoded with the primary
// tenant (the same canonical document otherwise, read back under the storage key that read the
// row, so it has a new text and digest), its abandonment is made to name the new digest, and
// then the abandonments are moved too. Rows already under the primary tenant are checked and kept.
// FormatErrors:
//   "signature_restore_primary_tenant_invalid" the primary tenant is not an accepted one;
//   "signature_restore_tenant_unaccepted"      a row of no tenant or of one not accepted;
//   "signature_restore_intent_invalid"         an intent row no storage key reads, or that names
//                                              another tenant or resource, or another digest;
//   "signature_restore_cancellation_mismatch"  an abandonment naming another digest than its intent;
//   "signature_restore_intent_collision"       the primary tenant holds another intent for the resource;
//   "signature_restore_cancellation_invalid"   an abandonment whose resource id or digest is malformed;
//   "signature_restore_cancellation_collision" the primary tenant abandoned another intent of the resource.
// The storage keys are tried in the given order.
void rebindProviderSignatureJournalForRestore(const QStringList& storageKeys, const QStringList& acceptedNamespaces,
                                              Database& tx, const QString& primaryNamespace);
