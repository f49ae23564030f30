/*
 * Writes the sync diagnostics report line by line and carries out the screen's operations,
 * reaching the device only through the ports of `_env`. run() maps an operation key to a method,
 * which writes its outcome with line() and puts fresh figures in the state it was handed. A needed
 * port goes through requirePort first, so an empty port and a failing one both arrive as
 * exceptions, which most methods turn into a report line. A full run refreshes collisions and
 * quarantine before it writes the report, because the media and erasure sections print what that
 * refresh stored.
 */
#include "screens/sync_diagnostics/sync_diagnostics_run.h"

#include "runtime/debug_log.h"
#include "runtime/text_utils.h"
#include "utils/value_text.h"

#include <QThread>
#include <QTimeZone>
#include <algorithm>

namespace {

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }
QString num(std::int64_t value) { return QString::number(value); }
// A row's value as the report writes it: a missing value is "null", not an empty text.
QString plain(const JsonValue& value) { return value.isNull() ? QStringLiteral("null") : ValueText::of(value); }

// Calling an empty std::function would throw std::bad_function_call. Checking first gives the
// catch blocks an error that says the service is absent, which reportDrive also tells apart from a
// failed read. It is a template so that ports of different signatures fit.
template <typename Port>
void requirePort(const Port& port)
{
    if (!port)
        throw SyncDiagnosticsUnavailable();
}

// The date, `separator`, then the time with milliseconds, and the microseconds when not zero.
QString isoOf(const QDateTime& time, int micros, QChar separator = u'T')
{
    QString out = time.toString(QStringLiteral("yyyy-MM-dd")) + separator + time.toString(QStringLiteral("HH:mm:ss.zzz"));
    // The format above already wrote the milliseconds, so only the last three digits of `micros`
    // are added, padded with zeros: 123456 appends "456", 123007 appends "007" and 123000 appends
    // nothing.
    if (micros % 1000)
        out += QStringLiteral("%1").arg(micros % 1000, 3, 10, QLatin1Char('0'));
    return out;
}

}  // namespace

// The count and the rows come from two separate port calls and can differ, so the larger one wins:
// a count of 0 with 2 rows listed gives 2.
std::int64_t SyncDiagnosticsState::effectiveInboundQuarantineCount() const
{
    return std::max<std::int64_t>(inboundCount, inboundRows.size());
}

// Either source is enough on its own, in line with the count above: a count of 0 with one listed
// row is still a quarantine.
bool SyncDiagnosticsState::hasInboundQuarantine() const { return inboundCount >= 1 || !inboundRows.isEmpty(); }

// For report lines: no id and a blank id both become "missing". An id of up to 8 characters stays
// whole, and a longer one keeps its first 8, so "ABCDEFGHIJ" becomes "ABCDEFGH…".
QString SyncDiagnosticsRun::abbreviateId(const std::optional<QString>& value)
{
    if (!value || TextUtils::trim(*value).isEmpty())
        return QStringLiteral("missing");
    const QString text = TextUtils::trim(*value);
    return text.size() > 8 ? text.left(8) + QStringLiteral("\u2026") : text;
}

// Unlike abbreviateId it keeps both ends of the id. The limit of 12 is the 8 leading plus the 4
// trailing characters, so the two pieces cannot overlap: "abcdefghijklm", with 13, becomes
// "abcdefgh…jklm".
QString SyncDiagnosticsRun::shortDeviceId(const QString& deviceId)
{
    const QString id = TextUtils::trim(deviceId);
    if (id.isEmpty())
        return QStringLiteral("Unavailable");
    if (id.size() <= 12)
        return id;
    return id.left(8) + QStringLiteral("\u2026") + id.right(4);
}

// Matches the stored reason code exactly, case included. A code without a label here gets the
// general text, so the raw code does not appear in the report; a new reason needs its own branch
// to be told apart.
QString SyncDiagnosticsRun::erasureMediaReasonLabel(const QString& reason)
{
    if (reason == QLatin1String("ownership_not_confirmed"))
        return QStringLiteral("File ownership could not be confirmed");
    if (reason == QLatin1String("document_metadata_missing"))
        return QStringLiteral("Document metadata is incomplete");
    if (reason == QLatin1String("tenant_not_accepted"))
        return QStringLiteral("Clinic identity is not accepted");
    if (reason == QLatin1String("malformed_entry"))
        return QStringLiteral("Cleanup record is malformed");
    return QStringLiteral("Other safety stop");
}

// Rethrows the stored exception to reach its type. A HalvyraError gives "type name: code"; another
// exception gives its type name alone, so its message text stays out of the report.
QString SyncDiagnosticsRun::errorText(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const HalvyraError& e) {
        return QString::fromLatin1(e.typeName()) + QStringLiteral(": ") + e.code();
    } catch (...) {
    }
    // Reached by a null pointer too, since the try block then does nothing.
    return HalvyraError::typeNameOf(error);
}

// Passes 0 for the microseconds, so the text ends at the milliseconds. It carries no zone mark,
// unlike the UTC forms below.
QString SyncDiagnosticsRun::localIso(const QDateTime& time) { return isoOf(time.toLocalTime(), 0); }

// Local time without an offset, for reading on this device; the microseconds come from the Instant
// because QDateTime holds milliseconds only.
QString SyncDiagnosticsRun::instantLocalIso(const Instant& instant)
{
    return isoOf(instant.toQDateTime().toLocalTime(), instant.microsOfSecond());
}

QString SyncDiagnosticsRun::instantUtcIso(const Instant& instant)
{
    return isoOf(instant.toQDateTime().toUTC(), instant.microsOfSecond()) + u'Z';
}

// Same as instantUtcIso with a space in place of the "T", for example "2027-03-05 08:30:00.250Z".
QString SyncDiagnosticsRun::instantUtcSpaced(const Instant& instant)
{
    return isoOf(instant.toQDateTime().toUTC(), instant.microsOfSecond(), u' ') + u'Z';
}

// Asks the port at the moment of the operation and does not use state.admin, which is only as
// fresh as the last report. An empty port counts as not being an administrator. Callers put this
// before their first change, so a refusal leaves nothing half done.
void SyncDiagnosticsRun::requireAdministrator()
{
    if (!_env.isAdmin || !_env.isAdmin())
        throw SyncDiagnosticsAdminRequired();
}

void SyncDiagnosticsRun::runDiagnostics(SyncDiagnosticsState& state)
{
    // reportRegistry sets this only when a device list comes back; without the reset, a failed
    // check would leave the number from the run before.
    state.registryDevices = 0;
    try {
        // The result is not needed here: with the database closed the old collisions stay and the
        // run goes on.
        refreshIdentityCollisions(state);
        refreshQuarantine(state);
        collectDiagnostics(state);
    } catch (...) {
        // What was written before the failure stays in the report, and the reason is added beneath
        // it. The debug log gets the type name only, while the report also gets the error's code.
        const std::exception_ptr error = std::current_exception();
        DebugLog::print(QStringLiteral("SyncDiagnostics: "), QStringLiteral("run failed: ") + HalvyraError::typeNameOf(error));
        line(QString());
        line(QStringLiteral("\u274C Diagnostics stopped early: ") + HalvyraError::typeNameOf(error));
        line(QStringLiteral("   ") + errorText(error));
    }
}

// Returns false, with the state untouched, when the database is known to be closed. A missing
// databaseOpen port counts as open. The collisions port is required and throws when empty, whereas
// missing overwrites give an empty list.
bool SyncDiagnosticsRun::refreshIdentityCollisions(SyncDiagnosticsState& state)
{
    if (_env.databaseOpen && !_env.databaseOpen())
        return false;
    requirePort(_env.identityCollisions);
    state.collisions = _env.identityCollisions();
    // A build without the port has none to show.
    state.overwrites = _env.fieldOverwrites ? _env.fieldOverwrites() : QList<SyncFieldOverwrite>();
    return true;
}

void SyncDiagnosticsRun::refreshQuarantine(SyncDiagnosticsState& state)
{
    // Both snapshots are cleared before the first call that can throw, so a refresh that stops
    // half way does not leave their old figures looking current. The other fields keep their
    // values until their own read succeeds.
    state.media = SyncMediaRecoveryStatusSnapshot();
    state.outbound = SyncOutboundQuarantineStatusSnapshot();
    requirePort(_env.inboundQuarantineCount);
    requirePort(_env.listInboundQuarantine);
    state.inboundCount = _env.inboundQuarantineCount();
    state.inboundRows = _env.listInboundQuarantine();
    // The two snapshot loaders, here and at the end, are handed the ports as they are, without a
    // requirePort in front.
    state.outbound = loadSyncOutboundQuarantineStatusSnapshot(_env.outboundQuarantineCount, _env.listOutboundQuarantine);
    requirePort(_env.parkedDriveEventCount);
    state.parked = _env.parkedDriveEventCount();
    // The erasure queue has its own try so that its failure does not keep the media snapshot below
    // from loading. The default value put in its place has `loaded` false, which
    // reportErasureCleanup prints as unavailable.
    try {
        requirePort(_env.erasureMediaQueueHealth);
        state.erasure = _env.erasureMediaQueueHealth();
    } catch (...) {
        state.erasure = SyncDiagnosticsErasureHealth();
    }
    state.media = loadSyncMediaRecoveryStatusSnapshot(_env.mediaRecoveryStatusCounts);
}

// The order is the reading order of the report, with one dependency: reportDevice has to run
// before reportRegistry, which needs its clinic code. reportDrive catches the errors of its own
// reads; a required port that fails in the device, database or outbox section ends the report, and
// runDiagnostics writes why.
void SyncDiagnosticsRun::collectDiagnostics(SyncDiagnosticsState& state, const QDateTime& now)
{
    line(QStringLiteral("\u2501\u2501\u2501 SYNC DIAGNOSTICS \u2501\u2501\u2501"));
    line(QStringLiteral("Time: ") + localIso(now));
    line(QString());
    const QString clinicCode = reportDevice(state);
    reportLocalDatabase(state);
    reportDriveOutbox();
    reportDrive();
    reportRegistry(state, clinicCode);
    line(QString());
    reportMediaRecovery(state);
    line(QString());
    reportErasureCleanup(state);
    line(QString());
    // Written only when no section threw, so this line marks a report that ran to its end.
    line(QStringLiteral("\u2501\u2501\u2501 DONE \u2501\u2501\u2501"));
}

// Reads all its ports before it writes the first line, so a failure leaves no half-written device
// section. The clinic code is returned to the caller and is neither printed nor kept in the state.
QString SyncDiagnosticsRun::reportDevice(SyncDiagnosticsState& state)
{
    requirePort(_env.setting);
    // The placeholder goes into the state as well as the report, so a reader of
    // state.clinicGroupId sees "(none)" and not an empty text. The device name below works the
    // same way.
    state.clinicGroupId = _env.setting(QStringLiteral("clinic_group_id")).value_or(QStringLiteral("(none)"));
    const QString clinicCode = _env.setting(QStringLiteral("clinic_code")).value_or(QString());
    // Read as stored: the report never mints a device id.
    requirePort(_env.storedDeviceId);
    const std::optional<QString> deviceId = _env.storedDeviceId();
    // The state holds an empty text for a device without an id, while the report line gets the
    // optional itself and prints "missing".
    state.deviceId = deviceId.value_or(QString());
    state.deviceName = _env.setting(QStringLiteral("device_name")).value_or(QStringLiteral("(unknown)"));
    requirePort(_env.isAdmin);
    state.admin = _env.isAdmin();
    requirePort(_env.isAuthorized);
    state.authorised = _env.isAuthorized();

    line(QStringLiteral("\U0001F4F1 THIS DEVICE:"));
    line(QStringLiteral("  Clinic ID: ") + state.clinicGroupId);
    line(QStringLiteral("  Device ID: ") + abbreviateId(deviceId));
    line(QStringLiteral("  Device Name: ") + state.deviceName);
    line(QStringLiteral("  Admin: ") + boolText(state.admin));
    line(QStringLiteral("  Authorized: ") + boolText(state.authorised));
    line(QString());
    return clinicCode;
}

void SyncDiagnosticsRun::reportLocalDatabase(SyncDiagnosticsState& state)
{
    // Both counts are checked and read before the heading is written, so either the whole section
    // appears or none of it.
    requirePort(_env.patientCount);
    requirePort(_env.fiveStarCount);
    state.localPatients = _env.patientCount();
    state.fiveStar = _env.fiveStarCount();
    line(QStringLiteral("\U0001F4BE LOCAL DATABASE:"));
    line(QStringLiteral("  Patients: ") + num(state.localPatients));
    line(QStringLiteral("  5-Star Ratings: ") + num(state.fiveStar));
    line(QString());
}

// Only the pending count is required, and its failure ends the report. The other two ports add
// detail: without them the section is still written.
void SyncDiagnosticsRun::reportDriveOutbox()
{
    requirePort(_env.pendingDriveEventCount);
    line(QStringLiteral("\U0001F4E4 DRIVE OUTBOX:"));
    line(QStringLiteral("  Pending events: ") + num(_env.pendingDriveEventCount()));
    // Stays empty both when the port is missing and when the service gives no number; either way
    // the line says "unavailable" and not 0, which would read as an empty queue.
    std::optional<std::int64_t> servicePending;
    if (_env.driveSyncServicePending)
        servicePending = _env.driveSyncServicePending();
    line(QStringLiteral("  Sync service pending: ") + (servicePending ? num(*servicePending) : QStringLiteral("unavailable")));
    // An empty error text counts as no error, so no line is written for it.
    if (_env.driveLastUploadError)
        if (const std::optional<QString> error = _env.driveLastUploadError(); error && !error->isEmpty())
            line(QStringLiteral("  Last upload error: ") + *error);
    line(QString());
}

void SyncDiagnosticsRun::reportDrive()
{
    line(QStringLiteral("GOOGLE DRIVE:"));
    // The account status and the client state are read in two separate try blocks, so a failure of
    // the first still lets the second be reported.
    try {
        requirePort(_env.driveStatus);
        const SyncDiagnosticsDriveStatus status = _env.driveStatus();
        line(QStringLiteral("  Supported: ") + boolText(status.supported));
        line(QStringLiteral("  Configured: ") + boolText(status.configured));
        line(QStringLiteral("  Connected: ") + boolText(status.connected));
        if (!status.account.isEmpty())
            line(QStringLiteral("  Account: ") + status.account);
        line(QStringLiteral("  Status: ") + status.message);
        if (!status.connected)
            line(QStringLiteral("  \u26A0\uFE0F Drive not connected \u2014 sync events queue locally"));
    } catch (...) {
        line(QStringLiteral("  Drive status failed: ") + errorText(std::current_exception()));
    }
    // Nothing checked the client (no client, or its read failed): the report does not call it normal.
    std::optional<SyncDiagnosticsDriveClientState> client;
    // Together with `client` this keeps three outcomes apart: a state that was read, a read that
    // failed and is reported with its error, and a missing port, which sets neither and prints
    // "unavailable".
    std::exception_ptr clientError;
    try {
        requirePort(_env.driveClientState);
        client = _env.driveClientState();
    } catch (const SyncDiagnosticsUnavailable&) {
    } catch (...) {
        clientError = std::current_exception();
    }
    if (client) {
        line(QStringLiteral("  API state: ") + (client->backingOff ? QStringLiteral("\u26A0\uFE0F BACKING OFF") : QStringLiteral("\u2705 Normal")));
        // The last back-off is shown even when the client is no longer backing off, as history
        // beside the "Normal" state. A reason without a time prints "at ?".
        if (client->lastBackoffReason)
            line(QStringLiteral("  Last backoff: ") + *client->lastBackoffReason + QStringLiteral(" at ")
                 + (client->lastBackoffAt ? instantLocalIso(*client->lastBackoffAt) : QStringLiteral("?")));
        if (client->lastError)
            line(QStringLiteral("  Last API error: ") + *client->lastError);
    } else if (clientError) {
        line(QStringLiteral("  API state check failed: ") + errorText(clientError));
    } else {
        line(QStringLiteral("  API state: unavailable"));
    }
    line(QString());
}

// The peers and the authorised devices are reported only inside the configured branch. Without a
// configured registry those ports are not called and state.peers keeps its earlier value.
void SyncDiagnosticsRun::reportRegistry(SyncDiagnosticsState& state, const QString& clinicCode)
{
    // A missing port counts as not configured, so the section is still written and nothing is
    // thrown.
    state.registryConfigured = _env.registryConfigured && _env.registryConfigured();
    line(QStringLiteral("\u2601\uFE0F  SUPABASE:"));
    line(state.registryConfigured ? QStringLiteral("  Mode: Registry-Only") : QStringLiteral("  Mode: Disabled"));
    line(QStringLiteral("  Configured: ") + boolText(state.registryConfigured));
    // This line and the next are fixed text; no port is read for them, so they need changing by
    // hand if the behaviour they describe changes.
    line(QStringLiteral("  Network access: bounded REST/RPC only"));
    line(QStringLiteral("  Data-table sync enabled: false"));
    if (state.registryConfigured) {
        // A registry that cannot be reached costs one line and the local sections below still
        // follow. Their own ports are outside this try, so a failure there ends the report.
        try {
            requirePort(_env.fetchCloudAuthorizedDevices);
            // No list and an empty list mean different things: no list prints "reachable: false"
            // and leaves the count at 0, an empty list prints "reachable: true" and "Registry
            // devices: 0".
            const std::optional<QList<JsonObject>> devices = _env.fetchCloudAuthorizedDevices(clinicCode);
            line(QStringLiteral("  Device registry reachable: ") + boolText(devices.has_value()));
            if (devices) {
                state.registryDevices = devices->size();
                line(QStringLiteral("  Registry devices: ") + num(state.registryDevices));
            }
        } catch (...) {
            line(QStringLiteral("  \u26A0\uFE0F Device registry check failed: ") + errorText(std::current_exception()));
        }
        line(QString());
        requirePort(_env.connectedPeerCount);
        state.peers = _env.connectedPeerCount();
        line(QStringLiteral("\U0001F4E1 SAME-NETWORK PEERS:"));
        line(QStringLiteral("  Authenticated sessions: ") + num(state.peers));
        line(QStringLiteral("  Far-apart delivery: encrypted Google Drive events"));
        line(QString());
        line(QStringLiteral("\U0001F510 AUTHORIZED DEVICES (local DB):"));
        requirePort(_env.authorizedDevices);
        const QList<JsonObject> rows = _env.authorizedDevices();
        line(QStringLiteral("  Total: ") + num(rows.size()));
        for (const JsonObject& row : rows) {
            // A null id is passed on as no id, so abbreviateId writes "missing". Going through
            // plain() would hand it the word "null", which is short enough to be printed as if it
            // were an id. Name and status do use plain().
            const JsonValue& id = row.value(QStringLiteral("device_id"));
            line(QStringLiteral("    \u2022 ") + plain(row.value(QStringLiteral("name"))) + QStringLiteral(" \u2014 ")
                 + plain(row.value(QStringLiteral("status"))) + QStringLiteral(" (")
                 + abbreviateId(id.isNull() ? std::nullopt : std::optional<QString>(ValueText::of(id))) + u')');
        }
    } else {
        line(QStringLiteral("  \u26A0\uFE0F Supabase not configured \u2014 cannot check cloud"));
    }
}

// Calls no port; it prints the snapshot that refreshQuarantine stored earlier in the run.
void SyncDiagnosticsRun::reportMediaRecovery(const SyncDiagnosticsState& state)
{
    line(QStringLiteral("\U0001F5BC\uFE0F MEDIA RECOVERY QUEUE:"));
    // A loaded snapshot without counts is an empty queue, while one that did not load is unknown.
    // The two must stay apart, or a failed read would look like a queue with no work.
    if (state.media.loaded()) {
        if (state.media.counts().isEmpty())
            line(QStringLiteral("  (queue empty)"));
        for (const auto& [status, count] : state.media.counts())
            line(QStringLiteral("  ") + status + QStringLiteral(": ") + num(count));
        // The 8 is part of the text and is not read from the queue, so the sentence has to be kept
        // in step with the queue's own limit.
        if (state.media.failed() > 0)
            line(QStringLiteral("  \u26A0\uFE0F ") + num(state.media.failed())
                 + QStringLiteral(" file(s) gave up after 8 attempts and will not retry on their own."));
    } else if (state.media.error() && !state.media.error()->isEmpty()) {
        line(QStringLiteral("  Status unavailable (") + *state.media.error() + u')');
    } else {
        line(QStringLiteral("  Status unavailable"));
    }
}

void SyncDiagnosticsRun::reportErasureCleanup(const SyncDiagnosticsState& state)
{
    line(QStringLiteral("PATIENT ERASURE FILE CLEANUP:"));
    if (state.erasure.loaded) {
        line(QStringLiteral("  Pending: ") + num(state.erasure.pending));
        line(QStringLiteral("  Blocked: ") + num(state.erasure.blocked));
        // Each reason gets its own line, so two codes without a label give two lines with the same
        // general text and their separate counts.
        for (const auto& [reason, count] : state.erasure.reasons)
            line(QStringLiteral("  ") + erasureMediaReasonLabel(reason) + QStringLiteral(": ") + num(count));
    } else {
        line(QStringLiteral("  \u26A0\uFE0F Cleanup status unavailable"));
    }
}

// Tells whether the ports behind an operation are there, without calling them. Administrator
// standing is not looked at here; the operations that need it check it when they run. A key added
// to run() needs its ports listed here too.
bool SyncDiagnosticsRun::isAvailable(const SyncDiagnosticsEnvironment& env, const QString& operation)
{
    // std::function converts to bool only explicitly, so returning a single port needs the bool();
    // the && in the other branches does that conversion by itself.
    if (operation == QLatin1String("primary-sync") || operation == QLatin1String("drive-sync"))
        return bool(env.forceDriveSync);
    if (operation == QLatin1String("drive-probe"))
        return env.forceDriveSync && env.writeDriveDiagnosticEvent;
    if (operation == QLatin1String("peer-discovery"))
        return env.triggerDiscovery && env.connectedPeerCount;
    if (operation == QLatin1String("push-drive"))
        return env.pushAllRecordsToDriveOutbox && env.flushPendingDriveEvents && env.pendingDriveEventCount;
    if (operation == QLatin1String("media-recovery"))
        return bool(env.drainMediaRecoveryQueue);
    if (operation == QLatin1String("drive-snapshot"))
        return bool(env.publishDriveSnapshot);
    if (operation == QLatin1String("requeue-failed"))
        return bool(env.requeueFailedDriveEvents);
    if (operation == QLatin1String("clear-quarantine"))
        return bool(env.clearInboundQuarantine);
    // "media-recovery-status" ends up here, since the report it runs writes missing services into
    // its own lines. An unknown key also gives true, and run() then does nothing with it.
    return true;
}

// The keys must be spelled as in isAvailable. The operations turn the errors of their ports into
// report lines, so a failed one shows in the report and not as an exception from here. A key that
// matches nothing writes no line.
void SyncDiagnosticsRun::run(const QString& operation, SyncDiagnosticsState& state)
{
    if (operation == QLatin1String("primary-sync"))
        forceFullCloudSync(state);
    else if (operation == QLatin1String("drive-sync"))
        forceDriveSync(false);
    else if (operation == QLatin1String("drive-probe"))
        forceDriveSync(true);
    else if (operation == QLatin1String("peer-discovery"))
        forceP2PDiscovery(state);
    else if (operation == QLatin1String("push-drive"))
        pushAllDataToDrive();
    else if (operation == QLatin1String("media-recovery"))
        drainMediaRecovery(state);
    else if (operation == QLatin1String("drive-snapshot"))
        publishDriveSnapshot();
    else if (operation == QLatin1String("requeue-failed"))
        requeueFailed(state);
    else if (operation == QLatin1String("clear-quarantine"))
        clearQuarantine(state);
    else if (operation == QLatin1String("media-recovery-status")) {
        // Drains nothing: it writes the whole report again, and the media queue's status comes as
        // one of its sections.
        runDiagnostics(state);
    }
}

// Uses the same port as forceDriveSync. The difference is in the reporting: it leaves out new and
// skipped events and the cursor, and reads the patient and rating counts again into the state.
void SyncDiagnosticsRun::forceFullCloudSync(SyncDiagnosticsState& state)
{
    line(QString());
    line(QStringLiteral("\U0001F504 FORCING PRIMARY GOOGLE DRIVE SYNC..."));
    try {
        requirePort(_env.forceDriveSync);
        const SyncDiagnosticsDriveSyncResult result = _env.forceDriveSync();
        // Failed events are a figure in the result, not an exception, so a sync can return
        // normally and still need the warning: 0 failed prints "complete", 2 failed prints
        // "finished with 2 failed event(s)".
        line(result.failedEvents < 1 ? QStringLiteral("\u2705 Drive sync complete!")
                                     : QStringLiteral("\u26A0\uFE0F Drive sync finished with ") + num(result.failedEvents)
                                           + QStringLiteral(" failed event(s)"));
        line(QStringLiteral("  Scanned files: ") + num(result.scannedFiles));
        line(QStringLiteral("  Applied events: ") + num(result.appliedEvents));
        line(QStringLiteral("  Failed events: ") + num(result.failedEvents));
        // Read after the sync so that the counts include the records it has just applied.
        requirePort(_env.patientCount);
        requirePort(_env.fiveStarCount);
        state.localPatients = _env.patientCount();
        state.fiveStar = _env.fiveStarCount();
        line(QStringLiteral("  Local patients now: ") + num(state.localPatients));
        line(QStringLiteral("  Local ratings now: ") + num(state.fiveStar));
    } catch (...) {
        line(QStringLiteral("\u274C Drive sync error: ") + errorText(std::current_exception()));
    }
}

void SyncDiagnosticsRun::forceDriveSync(bool writeProbe)
{
    line(QString());
    line(writeProbe ? QStringLiteral("WRITING DRIVE SYNC PROBE...") : QStringLiteral("FORCING GOOGLE DRIVE SYNC..."));
    try {
        // The probe is queued before the sync so that the sync has it in the outbox when it
        // starts. If writing it fails, the catch below is reached and no sync is run.
        if (writeProbe) {
            requirePort(_env.writeDriveDiagnosticEvent);
            _env.writeDriveDiagnosticEvent();
            line(QStringLiteral("  Probe event queued to outbox."));
        }
        requirePort(_env.forceDriveSync);
        const SyncDiagnosticsDriveSyncResult result = _env.forceDriveSync();
        line(QStringLiteral("  Scanned files: ") + num(result.scannedFiles));
        line(QStringLiteral("  New events: ") + num(result.newEvents));
        line(QStringLiteral("  Applied events: ") + num(result.appliedEvents));
        line(QStringLiteral("  Skipped events: ") + num(result.skippedEvents));
        line(QStringLiteral("  Failed events: ") + num(result.failedEvents));
        // A result without a cursor is worded as "(unchanged)", not as missing.
        line(QStringLiteral("  Cursor: ") + (result.cursor ? instantUtcIso(*result.cursor) : QStringLiteral("(unchanged)")));
        line(QStringLiteral("Google Drive sync check complete."));
    } catch (...) {
        line(QStringLiteral("Drive sync error: ") + errorText(std::current_exception()));
    }
}

void SyncDiagnosticsRun::forceP2PDiscovery(SyncDiagnosticsState& state)
{
    line(QString());
    line(QStringLiteral("\U0001F50D TRIGGERING P2P DISCOVERY..."));
    try {
        // Both ports are checked before the discovery starts, so a missing counter is reported at
        // once and not after the wait.
        requirePort(_env.triggerDiscovery);
        requirePort(_env.connectedPeerCount);
        _env.triggerDiscovery();
        line(QStringLiteral("\u2705 Discovery triggered"));
        // This blocks the calling thread, by default for 2000 ms, so it must not be the UI thread.
        // Zero skips the wait, and the test also keeps a negative value from turning into a huge
        // unsigned one in the cast.
        if (_env.discoveryWaitMs > 0)
            QThread::msleep(static_cast<unsigned long>(_env.discoveryWaitMs));
        // Counts the sessions that exist when the wait ends; a peer that answers later is not in
        // this number.
        state.peers = _env.connectedPeerCount();
        line(QStringLiteral("  Authenticated peers now: ") + num(state.peers));
    } catch (...) {
        line(QStringLiteral("\u274C Discovery error: ") + errorText(std::current_exception()));
    }
}

void SyncDiagnosticsRun::pushAllDataToDrive()
{
    line(QString());
    line(QStringLiteral("\U0001F680 PUSHING ALL LOCAL DATA TO DRIVE OUTBOX..."));
    try {
        // The standing and all three ports are checked before the first record is enqueued, so the
        // outbox is not filled on a device that could not flush it or count what remains.
        requireAdministrator();
        requirePort(_env.pushAllRecordsToDriveOutbox);
        requirePort(_env.flushPendingDriveEvents);
        requirePort(_env.pendingDriveEventCount);
        const SyncFullSeedReport report = _env.pushAllRecordsToDriveOutbox();
        std::int64_t total = 0;
        for (auto it = report.enqueued.cbegin(); it != report.enqueued.cend(); ++it) {
            line(QStringLiteral("  ") + it.key() + QStringLiteral(": ") + num(it.value()) + QStringLiteral(" records enqueued"));
            // Only enqueued records are added up. With 40 and 2 enqueued and 3 unavailable, the
            // total line says 42 and the 3 appear on their own line.
            total += it.value();
        }
        for (auto it = report.unavailable.cbegin(); it != report.unavailable.cend(); ++it)
            line(QStringLiteral("  ") + it.key() + QStringLiteral(": ") + num(it.value()) + QStringLiteral(" unavailable"));
        line(QStringLiteral("  Total enqueued: ") + num(total));
        line(QStringLiteral("  Now flushing to Drive..."));
        const std::optional<QString> flushError = _env.flushPendingDriveEvents();
        // Read after the flush, because the remaining count is what the verdict below rests on.
        const std::int64_t pending = _env.pendingDriveEventCount();
        // The order of the tests matters. A flush error is named first whatever the count is;
        // without one, 0 pending means the flush finished, and 5 pending gives the warning that
        // the device is not backed up even though no error came back.
        if (flushError && !flushError->isEmpty()) {
            line(QStringLiteral("  \u274C Flush failed: ") + *flushError);
            line(QStringLiteral("     Nothing was uploaded. Remaining pending: ") + num(pending));
        } else if (pending < 1) {
            // An empty outbox does not prove that everything went into it, so the tick also needs
            // a complete seed report. The + binds tighter than ?:, which is why both branches
            // append the count themselves.
            line(report.isComplete() ? QStringLiteral("  \u2705 Flush complete. Remaining pending: ") + num(pending)
                                     : QStringLiteral("  \u26A0\uFE0F Flush complete, but the exact-envelope seed is "
                                                      "incomplete. Remaining pending: ")
                                           + num(pending));
        } else {
            line(QStringLiteral("  \u26A0\uFE0F Flush reported no error but ") + num(pending)
                 + QStringLiteral(" event(s) are still pending. Do not treat this device as backed up."));
        }
    } catch (...) {
        line(QStringLiteral("  \u274C Push error: ") + errorText(std::current_exception()));
    }
}

void SyncDiagnosticsRun::drainMediaRecovery(SyncDiagnosticsState& state)
{
    line(QString());
    line(QStringLiteral("\U0001F5BC\uFE0F DRAINING MEDIA RECOVERY QUEUE..."));
    try {
        requirePort(_env.drainMediaRecoveryQueue);
        const SyncDiagnosticsMediaDrainReport report = _env.drainMediaRecoveryQueue();
        line(QStringLiteral("  Attempted: ") + num(report.attempted));
        line(QStringLiteral("  Recovered: ") + num(report.recovered));
        line(QStringLiteral("  Retrying later: ") + num(report.retrying));
        line(QStringLiteral("  Gave up: ") + num(report.gaveUp));
        // Tested first because a drain that stopped early can also have all its counts at 0, and
        // "Nothing was due" would then be the wrong reason.
        if (report.stoppedEarly)
            line(QStringLiteral("  \u26A0\uFE0F Stopped early \u2014 no authorised backup connection. Nothing was charged "
                                "against these files; they drain once the connection is authorised."));
        else if (report.attempted == 0 && report.retrying == 0 && report.gaveUp == 0)
            line(QStringLiteral("  Nothing was due."));
    } catch (...) {
        line(QStringLiteral("  \u274C Drain error: ") + HalvyraError::typeNameOf(std::current_exception()));
    }
    // A separate try, so the queue figures are read again even after a failed drain, and a failure
    // of the refresh is named as such and not as a drain error.
    try {
        refreshQuarantine(state);
    } catch (...) {
        line(QStringLiteral("  Queue status refresh failed: ") + HalvyraError::typeNameOf(std::current_exception()));
    }
}

void SyncDiagnosticsRun::publishDriveSnapshot()
{
    line(QString());
    line(QStringLiteral("\U0001F4E6 PUBLISHING DRIVE SNAPSHOT..."));
    try {
        // Refused before the port is even looked at; the refusal is caught below and becomes a
        // line with its type name.
        requireAdministrator();
        requirePort(_env.publishDriveSnapshot);
        const SyncDiagnosticsSnapshotResult result = _env.publishDriveSnapshot();
        // The status is plain text, so each known value needs its branch. The last branch prints
        // an unknown status as it came, so a new one shows up in the report.
        if (result.status == QLatin1String("published")) {
            line(QStringLiteral("\u2705 Snapshot published in ") + num(result.parts) + QStringLiteral(" part(s)"));
            line(QStringLiteral("  Covers through: ")
                 + (result.coveredThrough ? instantUtcSpaced(*result.coveredThrough) : QStringLiteral("?")));
            line(QStringLiteral("  A new device now reads this plus the tail, not"));
            line(QStringLiteral("  every segment this clinic has ever written."));
        } else if (result.status == QLatin1String("empty")) {
            line(QStringLiteral("  Nothing to restate \u2014 no records queued."));
        } else if (result.status == QLatin1String("incomplete")) {
            line(QStringLiteral("\u26A0\uFE0F Not published: some records could not be restated exactly, and a snapshot "
                                "that omits records is worse than none."));
        } else if (result.status == QLatin1String("interrupted")) {
            // Says how far the upload got: with 2 of 5 parts uploaded it prints "stopped after 2
            // of 5 part(s)".
            line(QStringLiteral("\u26A0\uFE0F Upload stopped after ") + num(result.uploadedParts) + QStringLiteral(" of ")
                 + num(result.parts) + QStringLiteral(" part(s). The partial generation is ignored by readers; run this again."));
        } else {
            line(QStringLiteral("  Unrecognised result: ") + result.status);
        }
    } catch (...) {
        line(QStringLiteral("  \u274C Snapshot error: ") + HalvyraError::typeNameOf(std::current_exception()));
    }
}

void SyncDiagnosticsRun::requeueFailed(SyncDiagnosticsState& state)
{
    try {
        requireAdministrator();
        requirePort(_env.requeueFailedDriveEvents);
        const int n = _env.requeueFailedDriveEvents();
        line(QStringLiteral("\u21BB Requeued ") + num(n) + QStringLiteral(" parked upload(s)."));
        // Reads the state again after the requeue so that state.parked is not left at the number
        // from before it.
        refreshQuarantine(state);
    } catch (...) {
        line(QStringLiteral("  \u274C Requeue error: ") + HalvyraError::typeNameOf(std::current_exception()));
    }
}

void SyncDiagnosticsRun::clearQuarantine(SyncDiagnosticsState& state)
{
    try {
        requireAdministrator();
        requirePort(_env.clearInboundQuarantine);
        const int n = _env.clearInboundQuarantine();
        line(QStringLiteral("\u2713 Cleared ") + num(n) + QStringLiteral(" refusal record(s)."));
        // The inbound count and rows in the state still describe the cleared records until this
        // refresh replaces them.
        refreshQuarantine(state);
    } catch (...) {
        line(QStringLiteral("  \u274C Clear error: ") + HalvyraError::typeNameOf(std::current_exception()));
    }
}

// Has no catch, unlike the operations behind run(): a missing standing, an empty port or a failed
// write reaches the caller as an exception. A false result means the database was closed when the
// collisions were to be read again, so the state still shows the old list; it does not mean that
// the ruling was refused.
bool SyncDiagnosticsRun::ruleSamePatient(const QString& chartNumber, SyncDiagnosticsState& state)
{
    requireAdministrator();
    requirePort(_env.allowIdentityCollision);
    _env.allowIdentityCollision(chartNumber);
    return refreshIdentityCollisions(state);
}
