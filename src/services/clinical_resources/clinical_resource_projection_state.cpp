/*
 * Validates, writes and reads the state row that records a finished projection rebuild. A write
 * runs the caller's work first and stores the row last, in the same transaction, so a failed build
 * records nothing. Reading checks column types and values again instead of relying on what was
 * written.
 */
#include "services/clinical_resources/clinical_resource_projection_state.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/clinical_resources/clinical_resource_projection_invalid.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "storage/database.h"

#include <limits>

namespace {

// The canonical completed_at text of a valid state; ArgumentErrors otherwise.
QString validatedCompletedAt(const ClinicalResourceProjectionState& state)
{
    if (!TextUtils::isCanonical(state.projectionId))
        throw ArgumentError(QStringLiteral("projectionId"), QStringLiteral("Must be non-empty and trimmed."));
    if (!TextUtils::isCanonical(state.sourceRoot))
        throw ArgumentError(QStringLiteral("sourceRoot"), QStringLiteral("Must be non-empty and trimmed."));
    QString completedAt;
    // A time that cannot be formatted leaves completedAt empty, and the check below turns that
    // into the same ArgumentError as a version below 1.
    try {
        completedAt = ClinicalResourceCodec::formatTimestamp(state.completedAt);
    } catch (const FormatError&) {
    }
    if (state.version < 1 || completedAt.isEmpty())
        throw ArgumentError(QStringLiteral("state"), QStringLiteral("Invalid clinical resource projection state."));
    return completedAt;
}

[[noreturn]] void stateColumnInvalid() { throw ClinicalResourceProjectionInvalid("clinical_resource_projection_state_invalid"); }

} // namespace

void ClinicalResourceProjectionStateStore::rebuild(const ClinicalResourceProjectionState& state,
                                                   const std::function<void(Database& tx)>& work)
{
    // Called for its throw alone, so a bad state is refused before a transaction opens. The
    // in-transaction form validates again because it is also called directly.
    validatedCompletedAt(state);
    _db.transaction([&](Database& tx) { rebuildInTransaction(tx, state, work); });
}

void ClinicalResourceProjectionStateStore::rebuildInTransaction(Database& tx, const ClinicalResourceProjectionState& state,
                                                                const std::function<void(Database& tx)>& work)
{
    const QString completedAt = validatedCompletedAt(state);
    // If the work throws, the insert is not reached; the caller's transaction has to undo what the
    // work already wrote.
    work(tx);
    // OR REPLACE overwrites a row that conflicts on a unique key instead of failing.
    tx.execute(QStringLiteral("INSERT OR REPLACE INTO clinical_resource_projection_state "
                              "(projection_id, version, completed_at, source_root) VALUES (?, ?, ?, ?)"),
               {state.projectionId, state.version, completedAt, state.sourceRoot});
}

std::optional<ClinicalResourceProjectionState> ClinicalResourceProjectionStateStore::read(const QString& projectionId)
{
    // An empty or untrimmed id throws, whereas nullopt is kept for a well-formed id without a row.
    if (!TextUtils::isCanonical(projectionId))
        throw ArgumentError(QStringLiteral("projectionId"), QStringLiteral("Must be non-empty and trimmed."));
    const QList<SqlRow> rows = _db.query(QStringLiteral("SELECT projection_id, version, completed_at, source_root FROM "
                                                        "clinical_resource_projection_state WHERE projection_id = ? "
                                                        "LIMIT 1"),
                                         {projectionId});
    if (rows.isEmpty())
        return std::nullopt;
    const SqlRow& row = rows.first();
    const SqlValue& version = row.at(1);
    // A wrong column type and a bad value fail differently: a version stored as text gives the
    // state_invalid code, an integer 0 gives the plain FormatError below.
    if (version.type() != SqlValue::Type::Integer)
        stateColumnInvalid();
    // The upper bound protects the narrowing to int in the return: with a 32-bit int, 2147483647
    // passes and 2147483648 is refused instead of changing value.
    if (version.integer() < 1 || version.integer() > std::numeric_limits<int>::max())
        throw FormatError(QStringLiteral("Projection version must be positive."));
    // Types are checked before text() is taken from these columns, so a NULL source_root is
    // reported as an invalid state.
    if (row.at(2).type() != SqlValue::Type::Text || row.at(0).type() != SqlValue::Type::Text
        || row.at(3).type() != SqlValue::Type::Text)
        stateColumnInvalid();
    const std::optional<Instant> completedAt = ClinicalResourceCodec::parseTimestamp(row.at(2).text());
    if (!completedAt)
        throw FormatError(QStringLiteral("Projection timestamp is not canonical UTC."));
    if (!TextUtils::isCanonical(row.at(3).text()))
        throw ArgumentError(QStringLiteral("sourceRoot"), QStringLiteral("Must be non-empty and trimmed."));
    return ClinicalResourceProjectionState{row.at(0).text(), int(version.integer()), *completedAt, row.at(3).text()};
}
