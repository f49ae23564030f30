/*
 * Decides whether a signed manifest may become the next revision of one tenant's chain, records
 * it, and later hands out the stored manifest only if the recorded chain proves it. A text is
 * first verified by prepareCanonical, verified again inside the write transaction, and then passed
 * through the floor and chain checks of acceptRevision, which adds a ledger row and updates the
 * reader floor. Refusals come back as codes, while a wrong or inactive transaction throws
 * StateError. The snapshot path joins the manifest text in device_settings with the ledger rows.
 */
#include "services/dental/dental_module_manifest_receipt_ledger.h"

#include "runtime/argument_error.h"
#include "runtime/clock.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/dental/dental_identifier.h"
#include "services/dental/dental_module_authority_resolver.h"
#include "storage/database.h"

#include <QRegularExpression>

namespace {

using Code = DentalModuleManifestAcceptanceCode;

// For values read from the database: the type test comes first, so a NULL, number or blob counts
// as no hash.
bool isHash(const SqlValue& value)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    return value.type() == SqlValue::Type::Text && hex.match(value.toText()).hasMatch();
}

bool isHashText(const QString& text)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    return hex.match(text).hasMatch();
}

// Leaves authority and boundaryTransaction empty, so an outcome built here cannot be passed back
// to acceptRevision as a boundary.
DentalModuleManifestAcceptance carrying(Code code, const DentalModuleManifestAcceptance& from)
{
    DentalModuleManifestAcceptance a;
    a.code = code;
    a.receipt = from.receipt;
    a.canonicalText = from.canonicalText;
    a.manifestHash = from.manifestHash;
    return a;
}

}  // namespace

// Resolver, database and clock may each be null: without a resolver verification is denied,
// without a database snapshotV2 returns nothing and the transaction methods throw, and without a
// clock the system clock is used.
DentalModuleManifestReceiptLedger::DentalModuleManifestReceiptLedger(
    QString tenantNamespace, std::shared_ptr<const DentalModuleAuthorityResolver> resolver,
    std::shared_ptr<Database> db, std::shared_ptr<const Clock> clock)
    : _tenantNamespace(std::move(tenantNamespace)), _resolver(std::move(resolver)), _db(std::move(db)),
      _clock(std::move(clock))
{
    if (!DentalIdentifier::isBounded(_tenantNamespace))
        throw ArgumentError(QStringLiteral("primaryTenantNamespace"), QStringLiteral("Must be a bounded identifier."));
}

// The first verification, made outside a transaction. Its result has no boundaryTransaction, so it
// can serve as the prepared argument of acceptRevision but not as the boundary.
DentalModuleManifestAcceptance DentalModuleManifestReceiptLedger::prepareCanonical(const QString& text) const
{
    const DentalModuleAuthorityResult result =
        _resolver ? _resolver->verifyCanonical(text)
                  : DentalModuleAuthorityResult::denied(DentalModuleAuthorityVerdict::registryRosterUnavailable);
    return acceptanceForAuthority(text, result);
}

// Turns the resolver's answer into an acceptance, and reports verified only if the authorized
// receipt belongs to this tenant and encodes to exactly the given text.
DentalModuleManifestAcceptance DentalModuleManifestReceiptLedger::acceptanceForAuthority(
    const QString& text, const DentalModuleAuthorityResult& result, Database* boundaryTransaction) const
{
    using Code = DentalModuleManifestAcceptanceCode;
    if (!result.isAuthorized()) {
        // Two verdicts keep a code of their own; the default folds the rest into authorityDenied,
        // so a verdict added later is refused too.
        switch (result.verdict()) {
        case DentalModuleAuthorityVerdict::malformed: return DentalModuleManifestAcceptance::refused(Code::malformed);
        case DentalModuleAuthorityVerdict::tenantMismatch: return DentalModuleManifestAcceptance::refused(Code::tenantMismatch);
        default: return DentalModuleManifestAcceptance::refused(Code::authorityDenied);
        }
    }
    const AuthorizedDentalModuleAuthority& authorized = result.authorized();
    if (authorized.receipt.claims.tenantNamespace != _tenantNamespace)
        return DentalModuleManifestAcceptance::refused(Code::tenantMismatch);
    QString canonical;
    QString hash;
    // Encoding validates the receipt again and may throw; here that becomes a malformed result
    // instead of an exception.
    try {
        canonical = DentalModuleManifestCodecV2::encode(authorized.receipt);
        hash = DentalModuleManifestCodecV2::manifestHash(authorized.receipt);
    } catch (const FormatError&) {
        return DentalModuleManifestAcceptance::refused(Code::malformed);
    } catch (const ArgumentError&) {
        return DentalModuleManifestAcceptance::refused(Code::malformed);
    }
    // Ties the authorization to the caller's text: a receipt that encodes to anything else says
    // nothing about that text.
    if (canonical != text)
        return DentalModuleManifestAcceptance::refused(Code::malformed);
    DentalModuleManifestAcceptance acceptance;
    acceptance.code = Code::verified;
    acceptance.receipt = authorized.receipt;
    acceptance.canonicalText = canonical;
    acceptance.manifestHash = hash;
    acceptance.authority = authorized;
    // A borrowed pointer that acceptRevision only compares by address, to tell which transaction
    // the verification belongs to.
    acceptance.boundaryTransaction = boundaryTransaction;
    return acceptance;
}

// Compares addresses, so a second Database object is refused even if it has the same file open.
// The transaction must also have been started already.
void DentalModuleManifestReceiptLedger::requireOwnedTransaction(Database& transaction) const
{
    if (!_db || &transaction != _db.get() || !transaction.inTransaction())
        throw StateError(QStringLiteral("dental_manifest_transaction_database_mismatch"));
}

// The first verification may be out of date once the transaction is open. Asking the resolver
// again through the same transaction ties the decision to the state in which the rows are written.
DentalModuleManifestAcceptance DentalModuleManifestReceiptLedger::reverifyAtTransactionBoundary(
    Database& transaction, const DentalModuleManifestAcceptance& prepared) const
{
    requireOwnedTransaction(transaction);
    // If a precondition is missing, control drops to the authorityDenied at the end.
    if (prepared.code == Code::verified && prepared.canonicalText && prepared.manifestHash && _resolver) {
        const DentalModuleAuthorityResult result =
            _resolver->verifyCanonicalInTransaction(*prepared.canonicalText, transaction);
        DentalModuleManifestAcceptance boundary = acceptanceForAuthority(*prepared.canonicalText, result, &transaction);
        // A refusal keeps its own code here, such as tenantMismatch, rather than being flattened
        // to authorityDenied.
        if (boundary.code != Code::verified)
            return boundary;
        if (boundary.canonicalText == prepared.canonicalText && boundary.manifestHash == prepared.manifestHash)
            return boundary;
    }
    return DentalModuleManifestAcceptance::refused(Code::authorityDenied);
}

// Both writes come after the last refusal, so any code other than accepted leaves the two tables
// as they were. Commit and rollback stay with the caller.
DentalModuleManifestAcceptance DentalModuleManifestReceiptLedger::acceptRevision(
    Database& tx, const DentalModuleManifestAcceptance& prepared,
    const std::optional<DentalModuleManifestAcceptance>& givenBoundary, const std::optional<QString>& sourceEventId) const
{
    requireOwnedTransaction(tx);
    if (prepared.code != Code::verified || !prepared.receipt || !prepared.canonicalText || !prepared.manifestHash)
        return DentalModuleManifestAcceptance::refused(Code::authorityDenied);
    // A caller that has already verified again in this transaction can hand in the result and
    // spare a second resolver call; the checks below still apply to it.
    const DentalModuleManifestAcceptance boundary =
        givenBoundary ? *givenBoundary : reverifyAtTransactionBoundary(tx, prepared);
    if (boundary.code != Code::verified)
        return boundary;
    // A boundary made in another transaction, or for another text, does not count for this write.
    if (boundary.boundaryTransaction != &tx || boundary.canonicalText != prepared.canonicalText
        || boundary.manifestHash != prepared.manifestHash || !boundary.authority || !boundary.receipt)
        return DentalModuleManifestAcceptance::refused(Code::authorityDenied);
    // From here on the values come from the boundary result, not from the earlier prepared one.
    const DentalModuleManifestClaimsV2& claims = boundary.receipt->claims;
    const DentalModuleManifestTrustedKey& key = boundary.authority->trustedKey;
    const DentalModuleReaderAuthorityEvidence& evidence = boundary.authority->evidence;
    const QString& hash = *boundary.manifestHash;
    if (claims.tenantNamespace != _tenantNamespace)
        return DentalModuleManifestAcceptance::refused(Code::tenantMismatch);

    // The reader floor: the authority and the highest revision this device follows.
    const QList<SqlRow> floor = tx.query(
        QStringLiteral("SELECT highest_revision, highest_manifest_hash, authority_mode, authority_certificate_id, "
                       "registry_license_id FROM dental_module_reader_floor WHERE tenant_namespace = ?"),
        {_tenantNamespace});
    // No floor row means no manifest has set one for this tenant, and the chain checks alone
    // decide.
    if (!floor.isEmpty()) {
        const SqlRow& row = floor.first();
        if (row.at(0).type() != SqlValue::Type::Integer || !isHash(row.at(1)))
            return DentalModuleManifestAcceptance::refused(Code::ledgerCorrupt);
        // The floor pins the tenant to one certificate and one registry licence. A manifest under
        // a different certificate is denied even if its revision is higher.
        if (row.at(2).toText() != QLatin1String("registry") || row.at(3).toText() != evidence.authorityCertificateId
            || row.at(4).isNull() || row.at(4).toText() != evidence.registryTenantId)
            return DentalModuleManifestAcceptance::refused(Code::authorityDenied);
        const std::int64_t highest = row.at(0).toInteger();
        // With the floor at 7, revision 6 is a rollback and revision 7 with another hash an
        // equivocation; revision 7 with the same hash, or revision 8, goes on to the chain.
        if (claims.revision < highest)
            return carrying(Code::revisionRollback, boundary);
        if (claims.revision == highest && row.at(1).toText() != hash)
            return carrying(Code::equivocation, boundary);
    }

    // The head of the chain.
    const QList<SqlRow> head = tx.query(
        QStringLiteral("SELECT revision, manifest_hash FROM dental_module_manifest_receipt_ledger "
                       "WHERE tenant_namespace = ? ORDER BY revision DESC LIMIT 1"),
        {_tenantNamespace});
    // An empty chain can only begin with revision 1 naming "GENESIS" as its predecessor.
    if (head.isEmpty()) {
        if (claims.revision != 1 || claims.previousManifestHash != QLatin1String("GENESIS"))
            return carrying(Code::genesisRequired, boundary);
    } else {
        const SqlRow& row = head.first();
        // Revisions start at 1, so a lower stored number means the ledger cannot be relied on and
        // no comparison is made.
        if (row.at(0).type() != SqlValue::Type::Integer || row.at(0).toInteger() < 1 || !isHash(row.at(1)))
            return DentalModuleManifestAcceptance::refused(Code::ledgerCorrupt);
        const std::int64_t revision = row.at(0).toInteger();
        const QString headHash = row.at(1).toText();
        if (claims.revision < revision)
            return carrying(Code::revisionRollback, boundary);
        // Receiving the head again is idempotent and returns before any write, keeping the
        // original acceptance time and evidence.
        if (claims.revision == revision)
            return carrying(headHash == hash ? Code::idempotent : Code::equivocation, boundary);
        // With the head at 4, revision 3 was refused above as a rollback and 6 is refused here as
        // skipped, which leaves only 5 for the predecessor test.
        if (claims.revision > revision + 1)
            return carrying(Code::revisionSkipped, boundary);
        // The right number is not enough: the manifest must also name the head's hash, or it
        // continues some other chain.
        if (claims.previousManifestHash != headHash)
            return carrying(Code::predecessorMismatch, boundary);
    }
    // Looks through the whole chain, not just the head: revision 5 reusing the manifest id of
    // revision 2 is refused although its number and predecessor fit.
    if (!tx.query(QStringLiteral("SELECT 1 FROM dental_module_manifest_receipt_ledger WHERE tenant_namespace = ? "
                                 "AND (manifest_hash = ? OR manifest_id = ?) LIMIT 1"),
                  {_tenantNamespace, hash, claims.manifestId})
             .isEmpty())
        return carrying(Code::equivocation, boundary);

    // Read once, so that accepted_at and reader_verified_at_utc_ms describe the same moment.
    const Instant now = _clock ? _clock->now() : Clock::system().now();
    // A source event id that is not 64 lower-case hex digits is stored as NULL; it does not stop
    // the acceptance.
    const std::optional<QString> eventId =
        sourceEventId && isHashText(*sourceEventId) ? sourceEventId : std::optional<QString>();
    // The reader_ columns keep what the resolver relied on, namely its trusted key and evidence,
    // while revision, predecessor, manifest id and signer come from the claims. The placeholders
    // are positional, so columns and values must change together.
    tx.execute(
        QStringLiteral("INSERT INTO dental_module_manifest_receipt_ledger (tenant_namespace, revision, manifest_hash, "
                       "previous_manifest_hash, manifest_id, signer_device_id, authority_mode, authority_certificate_id, "
                       "accepted_at, source_event_id, reader_registry_license_id, reader_signing_key_id, "
                       "reader_key_generation, reader_signing_spki_der, reader_key_epoch, reader_authorization_revision, "
                       "reader_verified_at_utc_ms, reader_valid_until_utc_ms) "
                       "VALUES (?, ?, ?, ?, ?, ?, 'registry', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
        {_tenantNamespace, SqlValue(qint64(claims.revision)), hash, claims.previousManifestHash, claims.manifestId,
         claims.signerDeviceId, claims.authorityCertificateId, now.toIsoString(),
         eventId ? SqlValue(*eventId) : SqlValue(), evidence.registryTenantId, key.signingKeyId,
         SqlValue(qint64(key.keyGeneration)), SqlValue(key.signingKey), SqlValue(qint64(key.keyEpoch)),
         SqlValue(qint64(key.authorizationRevision)), SqlValue(qint64(now.millis())), SqlValue(qint64(evidence.validUntil.millis()))});
    // Shares the transaction of the ledger row, so the floor and the chain head move together or
    // not at all.
    tx.execute(QStringLiteral("INSERT OR REPLACE INTO dental_module_reader_floor (tenant_namespace, authority_mode, "
                              "authority_certificate_id, registry_license_id, highest_revision, highest_manifest_hash) "
                              "VALUES (?, 'registry', ?, ?, ?, ?)"),
               {_tenantNamespace, evidence.authorityCertificateId, evidence.registryTenantId, SqlValue(qint64(claims.revision)),
                hash});
    return carrying(Code::accepted, boundary);
}

// The null boundary makes snapshot verify through prepareCanonical, outside any transaction.
std::optional<VerifiedDentalModuleManifestSnapshot> DentalModuleManifestReceiptLedger::snapshotV2() const
{
    if (!_db)
        return std::nullopt;
    return snapshot(*_db, nullptr);
}

// Throws for a foreign or inactive transaction, whereas a missing or unproven manifest gives an
// empty result.
std::optional<VerifiedDentalModuleManifestSnapshot> DentalModuleManifestReceiptLedger::snapshotV2InTransaction(
    Database& transaction) const
{
    requireOwnedTransaction(transaction);
    return snapshot(transaction, &transaction);
}

// Each failed check gives the same empty result, so callers learn that no proven manifest exists
// but not why.
std::optional<VerifiedDentalModuleManifestSnapshot> DentalModuleManifestReceiptLedger::snapshot(Database& executor,
                                                                                              Database* boundary) const
{
    const QList<SqlRow> setting = executor.query(
        QStringLiteral("SELECT value FROM device_settings WHERE key = 'dental_module_manifest_v2' LIMIT 1"));
    if (setting.isEmpty() || setting.first().at(0).type() != SqlValue::Type::Text)
        return std::nullopt;
    const QString text = setting.first().at(0).toText();

    // The stored text is verified anew on each call; having been accepted once is not enough for
    // it to be returned.
    DentalModuleManifestAcceptance verified;
    if (!boundary) {
        verified = prepareCanonical(text);
    } else {
        if (!_resolver)
            return std::nullopt;
        verified = acceptanceForAuthority(text, _resolver->verifyCanonicalInTransaction(text, *boundary), boundary);
    }
    if (verified.code != Code::verified || !verified.receipt || !verified.canonicalText || !verified.manifestHash)
        return std::nullopt;

    // The chain must prove the stored manifest is its head: revisions 1..n without a gap, each
    // linked to the one before, n the manifest's revision and the last hash the manifest's own.
    const QList<SqlRow> chain = executor.query(
        QStringLiteral("SELECT revision, manifest_hash, previous_manifest_hash FROM dental_module_manifest_receipt_ledger "
                       "WHERE tenant_namespace = ? ORDER BY revision ASC"),
        {_tenantNamespace});
    // Revisions run from 1 without gaps, so the row count must equal the manifest's revision. A
    // stored manifest of revision 3 beside a chain of four rows is not the head and yields
    // nothing.
    if (chain.isEmpty() || std::int64_t(chain.size()) != verified.receipt->claims.revision)
        return std::nullopt;
    QString previous = QStringLiteral("GENESIS");
    for (qsizetype k = 0; k < chain.size(); ++k) {
        const SqlRow& row = chain.at(k);
        // Row k must hold revision k + 1 and name the hash of the row before it; the first row
        // must name "GENESIS". A deleted, reordered or relinked row breaks one of these tests.
        if (row.at(0).type() != SqlValue::Type::Integer || row.at(0).toInteger() != k + 1 || !isHash(row.at(1))
            || row.at(2).type() != SqlValue::Type::Text || row.at(2).toText() != previous)
            return std::nullopt;
        previous = row.at(1).toText();
    }
    // After the loop, previous holds the hash of the last row, which has to be the hash of the
    // verified manifest itself.
    if (previous != *verified.manifestHash)
        return std::nullopt;
    return VerifiedDentalModuleManifestSnapshot{*verified.receipt, *verified.canonicalText};
}
