/*
 * Converts a drain's report into an outcome and picks one sentence for it. The tests in message()
 * run from most to least urgent and the first match wins: with 2 files parked and 4 recovered,
 * only the parked ones are mentioned.
 */
#include "services/home/home_media_recovery_sync_outcome.h"

QString HomeMediaRecoverySyncOutcome::message() const
{
    if (failed)
        return QStringLiteral(" Media recovery could not be completed; clinical files may still be waiting. Open Sync diagnostics.");
    if (parked >= 1)
        return QStringLiteral(" ") + QString::number(parked)
               + QStringLiteral(" clinical file(s) are parked after repeated failures. Open Sync diagnostics to retry them.");
    if (waitingForTransport)
        return QStringLiteral(" Media recovery is waiting for an authorised transport. Open Sync diagnostics when a connection "
                              "is available.");
    if (stillQueued >= 1)
        return QStringLiteral(" ") + QString::number(stillQueued) + QStringLiteral(" clinical file(s) remain queued for media recovery.");
    if (recovered >= 1)
        return QStringLiteral(" Recovered ") + QString::number(recovered) + QStringLiteral(" file(s).");
    return QString();
}

HomeMediaRecoverySyncOutcome drainMediaRecoveryForSyncNow(const std::function<MediaRecoveryDrainReport()>& drain)
{
    try {
        // Without a drain function the default report stands in for a run.
        const MediaRecoveryDrainReport report = drain ? drain() : MediaRecoveryDrainReport{};
        // Filled by position, so the order must follow the struct's fields: retrying becomes
        // stillQueued, gaveUp becomes parked and stoppedEarly becomes waitingForTransport.
        return HomeMediaRecoverySyncOutcome{report.recovered, report.retrying, report.gaveUp, report.stoppedEarly, false};
    } catch (...) {
        return HomeMediaRecoverySyncOutcome::failedOutcome();
    }
}
