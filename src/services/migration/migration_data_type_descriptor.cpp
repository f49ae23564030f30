/*
 * Holds the fields of one dictionary entry in a normal form and writes them as JSON. The
 * constructor bounds and sorts the two lists once, and nothing here changes them later, so toJson
 * gives the same order whatever order the lists arrived in.
 */
#include "services/migration/migration_data_type_descriptor.h"

#include "runtime/text_utils.h"

#include <algorithm>

namespace {

// An absent value is written as null, so the member itself is still there.
JsonValue optionalText(const std::optional<QString>& text) { return text ? JsonValue(*text) : JsonValue(nullptr); }

} // namespace

MigrationDataTypeDescriptor::MigrationDataTypeDescriptor(Fields fields) : _f(std::move(fields))
{
    // The bounds are checked before sorting, so an oversized list throws without being sorted.
    _f.mediaReferenceFields = bounded(_f.mediaReferenceFields, QStringLiteral("media_reference_fields"));
    _f.lifecycleRequirements = bounded(_f.lifecycleRequirements, QStringLiteral("lifecycle_requirements"));
    std::sort(_f.mediaReferenceFields.begin(), _f.mediaReferenceFields.end(),
              [](const QString& a, const QString& b) { return TextUtils::lessUtf16(a, b); });
    std::sort(_f.lifecycleRequirements.begin(), _f.lifecycleRequirements.end(),
              [](const ClinicalResourceLifecycleHandlerRequirement& a, const ClinicalResourceLifecycleHandlerRequirement& b) {
                  // Compares capability names and not enum values, so rearranging the enum leaves
                  // the output order alone. Handler ids matter only between equal capabilities:
                  // (b, x), (a, z), (a, y) becomes (a, y), (a, z), (b, x).
                  const int byName = TextUtils::compareUtf16(clinicalValueName(a.capability), clinicalValueName(b.capability));
                  return byName != 0 ? byName < 0 : TextUtils::lessUtf16(a.handlerId, b.handlerId);
              });
}

JsonObject MigrationDataTypeDescriptor::toJson() const
{
    // Without media fields this stays an empty array, not null.
    JsonArray media;
    for (const QString& field : _f.mediaReferenceFields)
        media.append(field);
    JsonArray requirements;
    for (const auto& r : _f.lifecycleRequirements)
        requirements.append(JsonObject{{QStringLiteral("capability"), clinicalValueName(r.capability)},
                                       {QStringLiteral("handler_id"), r.handlerId}});
    // backup_strategy has no field behind it and is the same for each descriptor. restore_order is
    // null when unset, as resourceDescriptor leaves it, which keeps it apart from an order of 0.
    return JsonObject{
        {QStringLiteral("stable_id"), _f.stableId},
        {QStringLiteral("kind"), clinicalValueName(_f.kind)},
        {QStringLiteral("table_name"), optionalText(_f.tableName)},
        {QStringLiteral("module_id"), optionalText(_f.moduleId)},
        {QStringLiteral("schema_name"), optionalText(_f.schemaName)},
        {QStringLiteral("classification"), clinicalValueName(_f.classification)},
        {QStringLiteral("schema_version"), JsonValue(static_cast<long long>(_f.schemaVersion))},
        {QStringLiteral("scope_policy_id"), _f.scopePolicyId},
        {QStringLiteral("validator_writer_id"), _f.validatorWriterId},
        {QStringLiteral("export_strategy"), clinicalValueName(_f.exportStrategy)},
        {QStringLiteral("backup_strategy"), clinicalValueName(ClinicalBackupStrategy::encryptedDatabase)},
        {QStringLiteral("restore_order"), _f.restoreOrder ? JsonValue(*_f.restoreOrder) : JsonValue(nullptr)},
        {QStringLiteral("retention_policy_id"), _f.retentionPolicyId},
        {QStringLiteral("erasure_policy_id"), _f.erasurePolicyId},
        {QStringLiteral("media_reference_fields"), media},
        {QStringLiteral("bounds_policy_id"), _f.boundsPolicyId},
        {QStringLiteral("projection_policy_id"), _f.projectionPolicyId},
        {QStringLiteral("export_codec_id"), _f.exportCodecId},
        {QStringLiteral("backup_restore_id"), _f.backupRestoreId},
        {QStringLiteral("writer_requirement"), clinicalValueName(_f.writerRequirement)},
        {QStringLiteral("lifecycle_requirements"), requirements},
    };
}
