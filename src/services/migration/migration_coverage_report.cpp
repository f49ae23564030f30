/*
 * Writes a finished coverage report as JSON, keeping the order the lists already have and deciding
 * nothing itself.
 */
#include "services/migration/migration_coverage_report.h"

namespace {

JsonArray texts(const QStringList& list)
{
    JsonArray array;
    for (const QString& text : list)
        array.append(text);
    return array;
}

} // namespace

JsonObject MigrationCoverageReport::toJson() const
{
    JsonArray descriptors;
    for (const auto& entry : entries)
        descriptors.append(entry.toJson());
    // ancillary_coverage_status is a constant here, not taken from the report, so it reads
    // "blocked_not_audited" even when status is complete. Enum values are written by name.
    return JsonObject{
        {QStringLiteral("schema_version"), 1},
        {QStringLiteral("status"), clinicalValueName(status)},
        {QStringLiteral("entries"), descriptors},
        {QStringLiteral("unknown_stable_ids"), texts(unknownStableIds)},
        {QStringLiteral("missing_lifecycle_handler_ids"), texts(missingLifecycleHandlerIds)},
        {QStringLiteral("pending_writer_handler_ids"), texts(pendingWriterHandlerIds)},
        {QStringLiteral("phase"), clinicalValueName(phase)},
        {QStringLiteral("ancillary_coverage_status"), QStringLiteral("blocked_not_audited")},
    };
}
