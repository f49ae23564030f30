/*
 * Creates and reads the tables of pending signature filings, and moves their rows to one tenant
 * during a restore. The restore first checks the tenants in both tables, then visits the aliases
 * and finally the primary tenant, handling intents before abandonments at each visit. Since an
 * intent's text contains its tenant, a moved intent gets a new digest, and the abandonment that
 * names the old digest must follow it. Rows are read in pages and checked one at a time, so a
 * failure can come after earlier rows were written; undoing those is left to the caller's
 * transaction.
 */
#include "services/dental/provider_signature_filing_journal.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/json_value.h"
#include "runtime/text_utils.h"
#include "services/security/protocol_v2_canonical_json.h"
#include "storage/database.h"

namespace {
constexpr int kRebindPage = 64;

[[noreturn]] void restoreFailure(const char* code) { throw FormatError(QString::fromLatin1(code)); }

bool isTextValue(const SqlValue& v) { return v.type() == SqlValue::Type::Text; }

// One keyset page of a table's rows of the tenant, in binary order of resource_id.
QList<SqlRow> rebindPage(Database& tx, const QString& columns, const QString& table, const QString& tenant,
                         const std::optional<SqlValue>& after)
{
    // Column and table names cannot be bound as SQL parameters, so they are joined into the text;
    // the callers here pass fixed names. The tenant and the cursor are bound.
    const QString head = QStringLiteral("SELECT ") + columns + QStringLiteral(" FROM ") + table
                         + QStringLiteral(" WHERE tenant_namespace = ?");
    const QString tail = QStringLiteral(" ORDER BY resource_id COLLATE BINARY LIMIT ") + QString::number(kRebindPage);
    if (!after)
        return tx.query(head + tail, {tenant});
    // The comparison uses the same binary collation as the ORDER BY. If the two differed, rows
    // could be skipped or read twice between pages.
    return tx.query(head + QStringLiteral(" AND resource_id > ? COLLATE BINARY") + tail, {tenant, *after});
}

// The intent of a stored row, read with the first storage key that reads it, and that key; or
// nothing when no key reads it. Only format failures mean "this key does not read it".
std::optional<std::pair<ProviderSignatureFilingIntent, QString>> decodeWithAnyKey(const QByteArray& text,
                                                                                  const QStringList& storageKeys)
{
    // Key order decides the result when several keys would do: a profile without a signature
    // reference is read by the first key. With an empty key list no row can be read, so any intent
    // row makes the restore fail.
    for (const QString& key : storageKeys) {
        try {
            return std::make_pair(ProviderSignatureFilingIntent::decode(text, key), key);
        } catch (const FormatError&) {
        }
    }
    return std::nullopt;
}

// The same canonical document with its tenant replaced, read back as an intent under the key
// that read the original (so the new text passes the intent's own checks; its failures, such as
// a text grown past the size limit, propagate with their codes).
ProviderSignatureFilingIntent rebindIntent(const ProviderSignatureFilingIntent& intent, const QString& storageKey,
                                           const QString& primaryNamespace)
{
    const ProtocolV2CanonicalJson& json = ProtocolV2CanonicalJson::instance();
    JsonObject document = json.decodeAndRequireCanonical(intent.text()).toObject();
    document.insert(QStringLiteral("tenant_namespace"), primaryNamespace);
    // Decoding again computes the new digest and applies the size limit to the new text. If the
    // new tenant makes a 16,380-byte text 10 bytes longer, the result of 16,390 bytes exceeds
    // 16,384 and the size code is thrown.
    return ProviderSignatureFilingIntent::decode(json.encode(JsonValue(std::move(document))), storageKey);
}

// Checks a tenant's intents and, unless it is the primary, moves them. For each moved row the
// order is: check the row and its abandonment, write the new intent, point the abandonment to the
// new digest, delete the old intent.
void rebindIntentsOf(Database& tx, const QString& tenant, const QStringList& storageKeys, const QString& primary)
{
    std::optional<SqlValue> after;
    for (;;) {
        const QList<SqlRow> page =
            rebindPage(tx, QStringLiteral("resource_id, intent_json, intent_digest"),
                       ProviderSignatureFilingJournal::kIntentsTable, tenant, after);
        for (const SqlRow& row : page) {
            const SqlValue resource = row.value(QStringLiteral("resource_id"));
            const SqlValue json = row.value(QStringLiteral("intent_json"));
            const SqlValue digest = row.value(QStringLiteral("intent_digest"));
            // The cursor advances before the primary tenant's continue below; otherwise a full
            // page of primary rows would be read again without end. Because it is a key and not an
            // offset, deleting rows already visited does not shift the next page.
            after = resource;
            if (!isTextValue(resource) || !isTextValue(json) || !isTextValue(digest))
                restoreFailure("signature_restore_intent_invalid");
            const auto decoded = decodeWithAnyKey(json.text().toUtf8(), storageKeys);
            // The row's columns and its JSON both state tenant and resource, and the digest is
            // computed afresh from the text, so a row changed in just one of these places is
            // refused.
            if (!decoded || decoded->first.tenantNamespace() != tenant || decoded->first.resourceId() != resource.text()
                || decoded->first.digest() != digest.text())
                restoreFailure("signature_restore_intent_invalid");
            const ProviderSignatureFilingIntent& intent = decoded->first;
            // This looks under the tenant being visited, before anything is rewritten, so the
            // digest compared is still the old one. Having no abandonment is normal: the filing is
            // still pending.
            const QList<SqlRow> abandonment =
                tx.query(QStringLiteral("SELECT intent_digest FROM provider_signature_filing_abandonments "
                                        "WHERE tenant_namespace = ? AND resource_id = ?"),
                         {tenant, resource});
            if (!abandonment.isEmpty()
                && !(abandonment.front().value(QStringLiteral("intent_digest")) == SqlValue(intent.digest())))
                restoreFailure("signature_restore_cancellation_mismatch");
            if (tenant == primary)
                continue;
            const ProviderSignatureFilingIntent rebound = rebindIntent(intent, decoded->second, primary);
            const QString reboundText = QString::fromUtf8(rebound.text());
            // The primary key allows one intent per tenant and resource, so an insert over a held
            // row would fail with a database error instead of the collision code. The held row may
            // also come from an alias visited earlier in this run.
            const QList<SqlRow> present =
                tx.query(QStringLiteral("SELECT intent_json, intent_digest FROM provider_signature_filing_intents "
                                        "WHERE tenant_namespace = ? AND resource_id = ?"),
                         {primary, resource});
            if (!present.isEmpty()) {
                // The primary tenant may already hold this very filing (a clinic restored before,
                // or the intent filed on both sides); anything else there is another filing.
                if (!(present.front().value(QStringLiteral("intent_json")) == SqlValue(reboundText))
                    || !(present.front().value(QStringLiteral("intent_digest")) == SqlValue(rebound.digest())))
                    restoreFailure("signature_restore_intent_collision");
            } else {
                tx.execute(QStringLiteral("INSERT INTO provider_signature_filing_intents "
                                          "(tenant_namespace, resource_id, intent_json, intent_digest) VALUES (?, ?, ?, ?)"),
                           {primary, resource, reboundText, rebound.digest()});
            }
            // The abandonment still sits under the old tenant here and is moved later by
            // rebindAbandonmentsOf. Without this update it would arrive naming the old digest, and
            // the primary tenant's visit would end in a cancellation mismatch. With no abandonment
            // the statement changes nothing.
            tx.execute(QStringLiteral("UPDATE provider_signature_filing_abandonments SET intent_digest = ? "
                                      "WHERE tenant_namespace = ? AND resource_id = ? AND intent_digest = ?"),
                       {rebound.digest(), tenant, resource, intent.digest()});
            tx.execute(QStringLiteral("DELETE FROM provider_signature_filing_intents "
                                      "WHERE tenant_namespace = ? AND resource_id = ?"),
                       {tenant, resource});
        }
        // A short page is the last one: 130 rows come as 64, 64 and 2. Exactly 64 rows cost one
        // more query, which returns an empty page.
        if (page.size() < kRebindPage)
            return;
    }
}

// Must run after rebindIntentsOf for the same tenant, which has by then put the new digests into
// these rows. An abandonment whose intent no longer exists is moved too, with its digest
// unchanged.
void rebindAbandonmentsOf(Database& tx, const QString& tenant, const QString& primary)
{
    std::optional<SqlValue> after;
    for (;;) {
        const QList<SqlRow> page = rebindPage(tx, QStringLiteral("resource_id, intent_digest"),
                                              ProviderSignatureFilingJournal::kAbandonmentsTable, tenant, after);
        for (const SqlRow& row : page) {
            const SqlValue resource = row.value(QStringLiteral("resource_id"));
            const SqlValue digest = row.value(QStringLiteral("intent_digest"));
            after = resource;
            // A SHA-256 digest is 32 bytes, written as two hex digits each, hence 64 characters.
            // This matters most for a row without an intent, whose digest has nothing to be
            // compared with.
            if (!isTextValue(resource) || !TextUtils::isCanonical(resource.text()) || !isTextValue(digest)
                || digest.text().size() != 64 || !ByteCodecs::isLowerHex(digest.text()))
                restoreFailure("signature_restore_cancellation_invalid");
            if (tenant == primary)
                continue;
            const QList<SqlRow> present =
                tx.query(QStringLiteral("SELECT intent_digest FROM provider_signature_filing_abandonments "
                                        "WHERE tenant_namespace = ? AND resource_id = ?"),
                         {primary, resource});
            // When the primary tenant already holds the same digest, nothing is inserted and the
            // old row is just deleted.
            if (!present.isEmpty()) {
                if (!(present.front().value(QStringLiteral("intent_digest")) == digest))
                    restoreFailure("signature_restore_cancellation_collision");
            } else {
                tx.execute(QStringLiteral("INSERT INTO provider_signature_filing_abandonments "
                                          "(tenant_namespace, resource_id, intent_digest) VALUES (?, ?, ?)"),
                           {primary, resource, digest});
            }
            tx.execute(QStringLiteral("DELETE FROM provider_signature_filing_abandonments "
                                      "WHERE tenant_namespace = ? AND resource_id = ?"),
                       {tenant, resource});
        }
        if (page.size() < kRebindPage)
            return;
    }
}
}  // namespace

// The SQL texts in this file also spell these table names out, so a changed name has to be changed
// there as well.
const QString ProviderSignatureFilingJournal::kIntentsTable = QStringLiteral("provider_signature_filing_intents");
const QString ProviderSignatureFilingJournal::kAbandonmentsTable =
    QStringLiteral("provider_signature_filing_abandonments");

// Can be called repeatedly: an existing table is left as it is, including its columns. The
// composite primary keys let the same resource id occur under different tenants, but once per
// tenant.
void ProviderSignatureFilingJournal::ensureSchema(Database& db)
{
    db.executeScript(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS provider_signature_filing_intents (tenant_namespace TEXT NOT NULL, "
        "resource_id TEXT NOT NULL, intent_json TEXT NOT NULL, intent_digest TEXT NOT NULL, "
        "PRIMARY KEY (tenant_namespace, resource_id));"
        "CREATE TABLE IF NOT EXISTS provider_signature_filing_abandonments (tenant_namespace TEXT NOT NULL, "
        "resource_id TEXT NOT NULL, intent_digest TEXT NOT NULL, PRIMARY KEY (tenant_namespace, resource_id));"));
}

std::optional<ProviderSignatureFilingIntent> ProviderSignatureFilingJournal::read(const QString& resourceId,
                                                                                const QString& storageKey,
                                                                                const QString& tenantNamespace)
{
    const QList<SqlRow> rows = _db.query(
        QStringLiteral("SELECT intent_json, intent_digest FROM provider_signature_filing_intents "
                       "WHERE tenant_namespace = ? AND resource_id = ? LIMIT 1"),
        {tenantNamespace, resourceId});
    if (rows.isEmpty())
        return std::nullopt;
    const SqlValue& json = rows.front().value(QStringLiteral("intent_json"));
    const SqlValue& digest = rows.front().value(QStringLiteral("intent_digest"));
    if (json.type() != SqlValue::Type::Text || digest.type() != SqlValue::Type::Text)
        throw FormatError(QStringLiteral("provider_signature_filing_stored_identity_invalid"));
    // Decoding throws the intent's own codes, for example when the signature path does not belong
    // under this storage key. The identity code below is for a text that decodes but does not fit
    // its row.
    ProviderSignatureFilingIntent intent = ProviderSignatureFilingIntent::decode(json.text().toUtf8(), storageKey);
    if (intent.tenantNamespace() != tenantNamespace || intent.resourceId() != resourceId
        || intent.digest() != digest.text())
        throw FormatError(QStringLiteral("provider_signature_filing_stored_identity_invalid"));
    return intent;
}

void rebindProviderSignatureJournalForRestore(const QStringList& storageKeys, const QStringList& acceptedNamespaces,
                                              Database& tx, const QString& primaryNamespace)
{
    // Checked before the tables are created, so this failure writes nothing.
    if (!acceptedNamespaces.contains(primaryNamespace))
        restoreFailure("signature_restore_primary_tenant_invalid");
    ProviderSignatureFilingJournal::ensureSchema(tx);
    // Both tables are scanned before any row moves. The later loop visits accepted tenants only,
    // so without this scan the rows of another tenant would stay behind unnoticed.
    for (const QString& table :
         {ProviderSignatureFilingJournal::kIntentsTable, ProviderSignatureFilingJournal::kAbandonmentsTable}) {
        for (const SqlRow& row : tx.query(QStringLiteral("SELECT DISTINCT tenant_namespace FROM ") + table)) {
            const SqlValue tenant = row.value(QStringLiteral("tenant_namespace"));
            if (!isTextValue(tenant) || !acceptedNamespaces.contains(tenant.text()))
                restoreFailure("signature_restore_tenant_unaccepted");
        }
    }
    // The aliases first, so that the primary tenant's own visit checks what was moved onto it.
    QStringList order;
    // Repeated names are dropped: accepted tenants a, b, a, p with primary p give the order a, b,
    // p.
    for (const QString& tenant : acceptedNamespaces)
        if (tenant != primaryNamespace && !order.contains(tenant))
            order.append(tenant);
    order.append(primaryNamespace);
    for (const QString& tenant : order) {
        // Intents go first because their move rewrites the digests that the abandonment move then
        // carries over and compares.
        rebindIntentsOf(tx, tenant, storageKeys, primaryNamespace);
        rebindAbandonmentsOf(tx, tenant, primaryNamespace);
    }
}
