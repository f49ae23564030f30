/*
 * Builds one page of sync history by moving the given events and cursor into it; a count of -1
 * throws, so no such page exists, while 0 passes.
 */
#include "services/sync/sync_exact_envelope_page.h"

#include "runtime/argument_error.h"

SyncExactEnvelopePage::SyncExactEnvelopePage(QList<SyncEventRecord> events, std::optional<QString> nextCursor,
                                             std::int64_t unavailableCount)
    : _events(std::move(events)), _nextCursor(std::move(nextCursor)), _unavailableCount(unavailableCount)
{
    if (unavailableCount < 0)
        throw ArgumentError(QStringLiteral("unavailableCount"), QStringLiteral("The unavailable count cannot be negative."));
}
