#include "services/clinical_resources/clinical_resource_erasure_media_policy.h"

#include "services/clinical_resources/clinical_resource_row.h"

bool ClinicalResourceErasureMediaPolicy::mayCarryUnresolvedMedia(
    const SyncStoredRow& row, const QList<ClinicalResourceSchemaMediaFields>& lifecycleSchemas)
{
    const QString* payload = ClinicalResourceRow::text(row, QStringLiteral("payload_json"));
    if (!row.value(QStringLiteral("deleted_at")).isNull() && payload && *payload == u"{}")
        return false;
    const QString* module = ClinicalResourceRow::text(row, QStringLiteral("module_id"));
    const QString* schema = ClinicalResourceRow::text(row, QStringLiteral("schema_name"));
    if (!module || !schema)
        return false;
    for (const auto& entry : lifecycleSchemas)
        if (entry.moduleId == *module && entry.schemaName == *schema && !entry.mediaFieldNames.isEmpty())
            return true;
    return false;
}
