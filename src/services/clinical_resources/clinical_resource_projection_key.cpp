/*
 * Builds the typed key that projectors are registered under from three columns of a stored row,
 * giving nothing when one does not qualify.
 */
#include "services/clinical_resources/clinical_resource_projection_key.h"

#include "runtime/text_utils.h"
#include "services/clinical_resources/clinical_resource_row.h"

std::optional<ClinicalResourceProjectionKey> ClinicalResourceProjectionKey::fromRow(const SyncStoredRow& row)
{
    const QString* module = ClinicalResourceRow::text(row, QStringLiteral("module_id"));
    const QString* schema = ClinicalResourceRow::text(row, QStringLiteral("schema_name"));
    const SyncStoredValue& version = row.value(QStringLiteral("schema_version"));
    // The pointers are tested before they are dereferenced; a schema_version of 0 is refused, 1
    // passes.
    if (!module || !schema || !TextUtils::isCanonical(*module) || !TextUtils::isCanonical(*schema)
        || version.isBlob() || !version.json().isInteger() || version.json().toInteger() < 1)
        return std::nullopt;
    return ClinicalResourceProjectionKey{*module, *schema, version.json().toInteger()};
}
