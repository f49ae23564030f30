#include "services/dental/provider_signature_filing_journal.h"

#include "runtime/format_error.h"
#include "storage/database.h"

const QString ProviderSignatureFilingJournal::kIntentsTable = QStringLiteral("provider_signature_filing_intents");
const QString ProviderSignatureFilingJournal::kAbandonmentsTable =
    QStringLiteral("provider_signature_filing_abandonments");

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
    ProviderSignatureFilingIntent intent = ProviderSignatureFilingIntent::decode(json.text().toUtf8(), storageKey);
    if (intent.tenantNamespace() != tenantNamespace || intent.resourceId() != resourceId
        || intent.digest() != digest.text())
        throw FormatError(QStringLiteral("provider_signature_filing_stored_identity_invalid"));
    return intent;
}
