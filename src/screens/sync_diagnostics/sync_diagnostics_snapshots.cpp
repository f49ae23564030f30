/*
 * Turns raw reads of the outbound quarantine and the media recovery queue into small value
 * snapshots that record whether the read succeeded. Each loader calls the functions it is given
 * inside a try block and hands the result to a factory: fromRows or fromCounts on success,
 * fromError on any exception. A function that is not set takes the same failure path, so callers
 * tell "nothing there" from "could not be read" by loaded(), not by a zero count.
 */
#include "screens/sync_diagnostics/sync_diagnostics_snapshots.h"

#include "runtime/halvyra_error.h"
#include "screens/sync_diagnostics/sync_diagnostics_environment.h"
#include "runtime/text_utils.h"
#include "utils/value_text.h"

namespace {

bool isSha256Hex(const QString& text)
{
    if (text.size() != 64)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return false;
    }
    return true;
}

}  // namespace

SyncOutboundQuarantineStatusSnapshot SyncOutboundQuarantineStatusSnapshot::fromRows(std::int64_t count,
                                                                                    QList<JsonObject> rows)
{
    SyncOutboundQuarantineStatusSnapshot s;
    s._count = count;
    s._rows = std::move(rows);
    s._loaded = true;
    return s;
}

SyncOutboundQuarantineStatusSnapshot SyncOutboundQuarantineStatusSnapshot::fromError(std::exception_ptr)
{
    // The default object has count 0, no rows and loaded() false. hasOutstandingWork() is then
    // false too, so check loaded() first.
    return SyncOutboundQuarantineStatusSnapshot();
}

bool SyncOutboundQuarantineStatusSnapshot::hasUnlinkedMarkers() const
{
    for (const JsonObject& row : _rows)
        if (!isSha256Hex(TextUtils::trim(ValueText::of(row.value(QStringLiteral("source_ref"))))))
            return true;
    return false;
}

SyncMediaRecoveryStatusSnapshot SyncMediaRecoveryStatusSnapshot::fromCounts(QList<std::pair<QString, std::int64_t>> counts)
{
    SyncMediaRecoveryStatusSnapshot s;
    // Other statuses stay only in the full list: with pending 3, failed 1 and a third status at 7,
    // the fields become 3 and 1. This must run before counts is moved from.
    for (const auto& [status, n] : counts) {
        if (status == QLatin1String("pending"))
            s._pending = n;
        else if (status == QLatin1String("failed"))
            s._failed = n;
    }
    s._counts = std::move(counts);
    s._loaded = true;
    // A new object starts with the error "not_loaded", which would otherwise outlive a successful
    // read.
    s._error.reset();
    return s;
}

SyncMediaRecoveryStatusSnapshot SyncMediaRecoveryStatusSnapshot::fromError(std::exception_ptr error)
{
    SyncMediaRecoveryStatusSnapshot s;
    s._error = HalvyraError::typeNameOf(error);
    return s;
}

SyncOutboundQuarantineStatusSnapshot loadSyncOutboundQuarantineStatusSnapshot(
    const std::function<std::int64_t()>& count, const std::function<QList<JsonObject>(int limit)>& rows)
{
    try {
        if (!count || !rows)
            throw SyncDiagnosticsUnavailable();
        const std::int64_t n = count();
        // The count covers more than the rows: with 35 open records, count() is 35 while 20 rows
        // are asked for.
        return SyncOutboundQuarantineStatusSnapshot::fromRows(n, rows(20));
    } catch (...) {
        return SyncOutboundQuarantineStatusSnapshot::fromError(std::current_exception());
    }
}

SyncMediaRecoveryStatusSnapshot loadSyncMediaRecoveryStatusSnapshot(
    const std::function<QList<std::pair<QString, std::int64_t>>()>& counts)
{
    try {
        if (!counts)
            throw SyncDiagnosticsUnavailable();
        return SyncMediaRecoveryStatusSnapshot::fromCounts(counts());
    } catch (...) {
        return SyncMediaRecoveryStatusSnapshot::fromError(std::current_exception());
    }
}
