#include "services/clinical_resources/clinical_resource_projection_state.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "storage/database.h"

void ClinicalResourceProjectionStateStore::rebuild(const ClinicalResourceProjectionState& state,
                                                   const std::function<void(Database& tx)>& work)
{
    if (!TextUtils::isCanonical(state.projectionId))
        throw ArgumentError(QStringLiteral("projectionId"), QStringLiteral("Must be non-empty and trimmed."));
    if (!TextUtils::isCanonical(state.sourceRoot))
        throw ArgumentError(QStringLiteral("sourceRoot"), QStringLiteral("Must be non-empty and trimmed."));
    QString completedAt;
    try {
        completedAt = ClinicalResourceCodec::formatTimestamp(state.completedAt);
    } catch (const FormatError&) {
    }
    if (state.version < 1 || completedAt.isEmpty())
        throw ArgumentError(QStringLiteral("state"), QStringLiteral("Invalid clinical resource projection state."));
    _db.transaction([&](Database& tx) {
        work(tx);
        tx.execute(QStringLiteral("INSERT OR REPLACE INTO clinical_resource_projection_state "
                                  "(projection_id, version, completed_at, source_root) VALUES (?, ?, ?, ?)"),
                   {state.projectionId, state.version, completedAt, state.sourceRoot});
    });
}
