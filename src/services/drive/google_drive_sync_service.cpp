/*
 * Exchanges clinic events with other devices through the Drive app-data folder. Local changes wait
 * in the database outbox; a flush seals them in batches and uploads them as segments, and a pull
 * lists new files, hands them to DriveSyncFileReader and then saves how far it got. Work runs
 * under the authorization generation taken by initialize (a snapshot takes its own), and
 * ensureLease checks it again around slow steps. _mutex guards the parts and the small shared
 * state and is released before calls that lock it again, while _flushFlight and _pullFlight keep
 * flushes and pulls one at a time. Timers, pulses and manual calls all end in flushPendingEvents
 * and pullRemoteEvents.
 */
#include "services/drive/google_drive_sync_service.h"

#include "runtime/argument_error.h"
#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "runtime/json_writer.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/drive/drive_archive_transfer_sync.h"
#include "services/drive/drive_baseline_seed_decision.h"
#include "services/drive/drive_media_descriptor_admission.h"
#include "services/drive/drive_object_names.h"
#include "services/drive/drive_segment_crypto.h"
#include "services/drive/drive_sync_cipher.h"
#include "services/drive/drive_sync_file_reader.h"
#include "services/drive/drive_sync_positions.h"
#include "services/drive/drive_sync_timers.h"
#include "services/drive/google_drive_auth_service.h"
#include "services/drive/google_drive_backup_service.h"
#include "services/drive/remote_media_locator_reconciliation.h"
#include "services/local_db/local_db_drive_outbox.h"
#include "services/local_db/local_db_service.h"
#include "services/media/media_recovery_enqueue_denied.h"
#include "services/perf/clinical_stall_watch.h"
#include "services/sync/post_commit_sync_flush.h"
#include "services/sync/sync_admission_peer_registry.h"
#include "services/sync/sync_epoch_unit.h"
#include "services/sync/sync_legacy_timestamp.h"
#include "services/sync_bootstrap/drive_bootstrap_selection.h"
#include "services/transport/clinical_transport_authorization.h"
#include "services/transport/clinical_transport_authorization_required.h"
#include "storage/sql_row.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <algorithm>

namespace {

const QString kSegmentKind = QStringLiteral("drive_sync_segment");
const QString kSnapshotKind = QStringLiteral("drive_sync_snapshot");

void log(const QString& line)
{
    HV_DEBUG("[DriveSync] ", line);
}

// The background paths log this type name and not the message text.
QString typeOf(const std::exception& e)
{
    if (const auto* h = dynamic_cast<const HalvyraError*>(&e))
        return QString::fromLatin1(h->typeName());
    return QStringLiteral("exception");
}

QString textOf(const std::exception& e)
{
    if (const auto* h = dynamic_cast<const HalvyraError*>(&e))
        return h->message();
    return QString::fromUtf8(e.what());
}

// No peer is admitted without the roster.
class NoPeers final : public SyncAdmissionPeerRegistry {
public:
    // Used in place of a null registry, so the file reader has an object to ask and gets a refusal
    // for whichever device it asks about.
    std::optional<QString> admit(const QString&) const override { return QStringLiteral("admission_unknown_device"); }
    int peerCount() const override { return 0; }
    bool admits(const QString&) const override { return false; }
    std::optional<Peer> peer(const QString&) const override { return std::nullopt; }
    std::int64_t keyEpoch() const override { return 0; }
    std::int64_t authorizationRevision() const override { return 0; }
};

// Blank, malformed and purely numeric texts all give nothing instead of an exception, so one odd
// file property does not end a whole pull.
std::optional<Instant> parseTime(const std::optional<QString>& text)
{
    if (!text || text->trimmed().isEmpty())
        return std::nullopt;
    try {
        return SyncLegacyTimestamp::parseUtc(JsonValue(text->trimmed()), SyncEpochUnit::rejectNumeric);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Surrounding spaces are accepted, but trailing text is not: " 3 " gives 3 and "3x" gives nothing.
std::optional<int> parseInt(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    bool ok = false;
    const int value = text->trimmed().toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

QString compactUuid(const QString& canonical)
{
    return QString(canonical).remove(u'-');
}

}  // namespace

GoogleDriveSyncService::GoogleDriveSyncService(ClinicalTransportAuthorization& authorization, GoogleDriveAuthService& auth,
                                               Exchange exchange)
    : _authorization(authorization), _auth(auth), _exchange(std::move(exchange)),
      _legacy(std::make_unique<DriveSegmentCrypto>())
{
}

// The timers are taken out of _parts under the lock, so a callback that is still running finds
// none in schedulePull and cannot arm itself again. The final release happens outside the lock,
// because such a callback may need _mutex to finish and the join would then wait forever.
GoogleDriveSyncService::~GoogleDriveSyncService()
{
    std::shared_ptr<DriveSyncTimers> timers;
    bool configured = false;
    {
        std::lock_guard lock(_mutex);
        timers = _parts.timers;
        _parts.timers.reset();
        configured = _parts.client != nullptr;
    }
    // The shared flush hook is cleared only when this service holds a client.
    if (configured)
        PostCommitSyncFlush::shared().clearDriveFlush();
    if (timers) {
        timers->cancel(DriveSyncTimers::Slot::pull);
        timers->cancel(DriveSyncTimers::Slot::flush);
        timers->cancel(DriveSyncTimers::Slot::pulse);
    }
    // The timers' worker may be running one of this service's callbacks: it ends before the
    // service goes, since the last owner of the timers joins it here.
    timers.reset();
}

// May be called before or after initialize. Whichever comes second starts the timers: here when a
// generation is already held and the needed parts are present, otherwise in initialize.
void GoogleDriveSyncService::configure(Parts parts)
{
    bool running = false;
    {
        std::lock_guard lock(_mutex);
        // Filling in the random source here means schedules use the secure one unless a caller,
        // such as a test, brings its own.
        if (!parts.random)
            parts.random = DrivePullSchedule::secureRandom();
        _parts = std::move(parts);
        // A new cipher or client is a new exchange: its archive keys are read again.
        _archiveTransfer = _parts.archiveKeys && _parts.client
                               ? std::make_shared<DriveArchiveTransferSync>(_parts.archiveKeys, _parts.client, _authorization)
                               : nullptr;
        running = _generation.has_value() && _parts.timers && _parts.db && _parts.client && _parts.clock;
        if (running && !_lastUserActivity)
            _lastUserActivity = _parts.clock->now();
    }
    // Parts that arrive after the start begin the schedule at once.
    if (running)
        startTimers();
}

// Takes _mutex itself, so callers release it first. The flush slot is armed only here, with a
// fixed period, whereas the pull is armed again after each scheduled run with a newly computed
// delay.
void GoogleDriveSyncService::startTimers()
{
    std::shared_ptr<DriveSyncTimers> timers;
    {
        std::lock_guard lock(_mutex);
        timers = _parts.timers;
    }
    if (!timers)
        return;
    schedulePull(true);
    timers->arm(DriveSyncTimers::Slot::flush, std::chrono::duration_cast<std::chrono::milliseconds>(kFlushPeriod),
                [this] { (void)flushPendingEvents(); }, true);
}

// The cipher and the timers are not part of this test: without a cipher sealEvents throws, and
// without timers the service still works when called by hand.
bool GoogleDriveSyncService::isConfigured() const
{
    std::lock_guard lock(_mutex);
    return _parts.db && _parts.client && _parts.clock;
}

// --- lifecycle -------------------------------------------------------------------------------

void GoogleDriveSyncService::initialize()
{
    {
        std::lock_guard lock(_mutex);
        if (_generation)
            return;
        try {
            _generation = _authorization.currentGeneration();
        } catch (...) {
            _authorization.revoke();
            throw;
        }
        if (!_lastUserActivity && _parts.clock)
            _lastUserActivity = _parts.clock->now();
    }
    if (isConfigured())
        startTimers();
}

// The generation goes first, so that scheduledPull does not arm another run; then requests in
// flight are cancelled, the authorization is revoked and the slots are emptied. The parts stay,
// which lets a later initialize start again without configure.
void GoogleDriveSyncService::dispose()
{
    std::shared_ptr<DriveSyncTimers> timers;
    std::shared_ptr<GoogleDriveBackupService> client;
    {
        std::lock_guard lock(_mutex);
        timers = _parts.timers;
        client = _parts.client;
        _generation.reset();
        // The pulse callback normally clears this flag, and a cancelled one will not run. Left
        // set, it would make schedulePulsePull drop pulses after the next initialize.
        _pulsePullScheduled = false;
    }
    if (client)
        client->cancelAuthorizedRequests();
    _authorization.revoke();
    if (timers) {
        timers->cancel(DriveSyncTimers::Slot::pull);
        timers->cancel(DriveSyncTimers::Slot::flush);
        timers->cancel(DriveSyncTimers::Slot::pulse);
    }
}

bool GoogleDriveSyncService::isInitialized() const
{
    std::lock_guard lock(_mutex);
    return _generation.has_value();
}

// Returns the generation that the caller must pass to ensureLease for the rest of its work. With
// background false the result is never empty, since a missing authorization is thrown; with
// background true it is logged and gives nothing, so timers pass over it quietly.
std::optional<std::uint64_t> GoogleDriveSyncService::requireInitialized(bool background) const
{
    std::optional<std::uint64_t> generation;
    {
        std::lock_guard lock(_mutex);
        generation = _generation;
    }
    try {
        if (!generation)
            throw ClinicalTransportAuthorizationRequired();
        _authorization.ensureCurrent(*generation);
        return generation;
    } catch (const ClinicalTransportAuthorizationRequired&) {
        if (!background)
            throw;
        log(QStringLiteral("Background action skipped before current authorization."));
        return std::nullopt;
    }
}

void GoogleDriveSyncService::ensureLease(std::uint64_t generation) const
{
    _authorization.ensureCurrent(generation);
}

// Checks the access token first and then brings the archive keys up to date, outside the lock. A
// failure of either throws, so callers go no further without both. forceManualSync passes through
// here several times in one run.
void GoogleDriveSyncService::ensureDriveReady() const
{
    if (!_auth.ensureAccessToken(false)) {
        // Drive access's own sentence says why (no lease, expired session, another account).
        const QString why = _auth.lastError().value_or(QString());
        throw StateError(why.isEmpty() ? QStringLiteral("Connect Google Drive on this device before Drive sync")
                                       : QStringLiteral("Connect Google Drive on this device before Drive sync: ") + why);
    }
    std::shared_ptr<DriveArchiveTransferSync> archive;
    {
        std::lock_guard lock(_mutex);
        archive = _archiveTransfer;
    }
    if (archive)
        archive->synchronize();
}

// The code decides the namespace hash under which files are named and filtered, so without it
// there is nothing to sync against.
QString GoogleDriveSyncService::clinicCode() const
{
    const QString code = db().getSetting(QStringLiteral("clinic_code")).value_or(QString()).trimmed();
    if (code.isEmpty())
        throw StateError(QStringLiteral("Drive sync requires an unlock code"));
    return code;
}

LocalDbService& GoogleDriveSyncService::db() const
{
    std::lock_guard lock(_mutex);
    if (!_parts.db)
        throw StateError(QStringLiteral("Drive sync is not available in this build."));
    return *_parts.db;
}

void GoogleDriveSyncService::clearClientCachedToken()
{
    // The copied shared pointer keeps the client alive during the call even if configure replaces
    // it, and the lock is not held while the client works.
    std::shared_ptr<GoogleDriveBackupService> held;
    {
        std::lock_guard lock(_mutex);
        held = _parts.client;
    }
    if (held)
        held->clearCachedToken();
}

void GoogleDriveSyncService::clearClientLastError()
{
    std::shared_ptr<GoogleDriveBackupService> held;
    {
        std::lock_guard lock(_mutex);
        held = _parts.client;
    }
    if (held)
        held->clearLastError();
}

// Nothing means that no client is configured, which differs from a client that has no error to
// report.
std::optional<GoogleDriveSyncService::ClientState> GoogleDriveSyncService::clientState() const
{
    std::shared_ptr<GoogleDriveBackupService> held;
    {
        std::lock_guard lock(_mutex);
        held = _parts.client;
    }
    if (!held)
        return std::nullopt;
    ClientState state;
    state.backingOff = held->isBackingOff();
    state.lastBackoffReason = held->lastBackoffReason();
    state.lastBackoffAt = held->lastBackoffAt();
    state.lastError = held->lastError();
    return state;
}

GoogleDriveBackupService& GoogleDriveSyncService::client() const
{
    std::lock_guard lock(_mutex);
    if (!_parts.client)
        throw StateError(QStringLiteral("Drive sync is not available in this build."));
    return *_parts.client;
}

Instant GoogleDriveSyncService::now() const
{
    std::lock_guard lock(_mutex);
    return _parts.clock ? _parts.clock->now() : Clock::system().now();
}

// Takes _mutex, so schedules must compute their delays after releasing it. The source itself is
// called without the lock.
std::uint64_t GoogleDriveSyncService::random(std::uint64_t bound) const
{
    DrivePullSchedule::Random source;
    {
        std::lock_guard lock(_mutex);
        source = _parts.random;
    }
    return source ? source(bound) : SecureRandom::uniform(bound);
}

std::optional<QString> GoogleDriveSyncService::lastUploadError() const
{
    std::lock_guard lock(_mutex);
    return _lastUploadError;
}

// --- names and hashes ------------------------------------------------------------------------

QString GoogleDriveSyncService::segmentName(const QString& namespaceHash, Instant latest, const QString& deviceId,
                                            const QString& segmentId)
{
    QString device;
    // Characters outside letters, digits, '_' and '-' become '_', so a device id cannot add a path
    // level. With 1700000000000 ms and the device "ward 3/pc" the file part reads
    // loyw3v28_ward_3_p_ followed by the 32 characters of the segment id. The device part is cut
    // to 8 characters and need not be unique; the segment id makes the name so.
    for (const QChar c : deviceId) {
        const bool plain = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_'
                           || c == u'-';
        device.append(plain ? c : QChar(u'_'));
    }
    return QStringLiteral("ds/") + namespaceHash + u'/' + QString::number(latest.millis(), 36) + u'_' + device.left(8)
           + u'_' + compactUuid(segmentId) + QStringLiteral(".json");
}

// Case and outer spaces do not matter, so two devices that stored the same address differently
// still agree. An empty address gives an empty hash, which receivers of a pulse read as "not
// stated".
QString GoogleDriveSyncService::driveAccountHash(const QString& email)
{
    const QString normalized = email.trimmed().toLower();
    if (normalized.isEmpty())
        return {};
    return DriveObjectNames::hash32(QStringLiteral("tessaro-drive-account-v1:") + normalized);
}

// An empty start token means the request for it gave nothing, and must not equal an empty saved
// token and pass for "no changes".
bool GoogleDriveSyncService::zeroChangeTick(const QString& startToken, const QString& savedToken)
{
    const QString start = startToken.trimmed();
    return !start.isEmpty() && start == savedToken.trimmed();
}

// --- the flush -------------------------------------------------------------------------------

DriveOutboxPreparation GoogleDriveSyncService::prepareOutboxRows(const QList<SqlRow>& rows, Instant nowUtc,
                                                                 const QString& deviceId, const QString& clinicCode)
{
    LocalDbService& database = db();
    const QStringList namespaces = database.getDriveTenantNamespaces();
    LocalDbDriveOutbox outbox(database);
    DriveOutboxPreparation prepared;
    for (const SqlRow& row : rows) {
        bool refused = false;
        try {
            DriveSyncEvent event = DriveSyncEvent::fromOutboxRow(row, nowUtc, deviceId, clinicCode, namespaces);
            // The id is copied before the event is moved from.
            prepared.eventIds.append(event.id);
            prepared.events.append(std::move(event));
        } catch (const FormatError&) {
            refused = true;
        } catch (const ArgumentError&) {
            refused = true;
        }
        if (!refused)
            continue;
        // A malformed row may lack a usable id, so the outbox row id is passed along too; each is
        // given only when it has the expected type.
        const SqlValue& id = row.value(QStringLiteral("id"));
        const SqlValue& rowId = row.value(QStringLiteral("_drive_outbox_rowid"));
        outbox.markDriveEventFailed(id.type() == SqlValue::Type::Text ? std::optional<QString>(id.text()) : std::nullopt,
                                    rowId.type() == SqlValue::Type::Integer ? std::optional<std::int64_t>(rowId.integer())
                                                                            : std::nullopt);
        ++prepared.quarantinedRows;
    }
    return prepared;
}

// The label is sealed together with the object kind: segments use their segment id, snapshot parts
// use generation and index, such as "<generation>/2". A reader has to work with the same pair, so
// a change here also changes the format.
QByteArray GoogleDriveSyncService::sealEvents(const QList<DriveSyncEvent>& events, bool snapshot,
                                              const QString& label) const
{
    std::shared_ptr<const DriveSyncCipher> cipher;
    {
        std::lock_guard lock(_mutex);
        cipher = _parts.cipher;
    }
    if (!cipher)
        throw ClinicalTransportAuthorizationRequired();
    JsonArray array;
    array.reserve(events.size());
    for (const DriveSyncEvent& event : events)
        array.append(JsonValue(event.toJson()));
    QByteArray json = JsonWriter::write(JsonValue(std::move(array)));
    // The buffer must own its copy, because the JSON text it was made from is wiped in the next
    // step, before the sealing reads it.
    const SecureBuffer plain{QByteArrayView(json)};
    SecureBuffer::wipe(json);
    return cipher->seal(snapshot ? DriveObjectKind::snapshot : DriveObjectKind::segment, label, plain.view());
}

// Returns the error text of a failed flush, and nothing both when it succeeded and when it was
// skipped for want of authorization or configuration. Callers that need the upload treat a value
// as failure.
std::optional<QString> GoogleDriveSyncService::flushPendingEvents()
{
    const std::optional<std::uint64_t> generation = requireInitialized(true);
    if (!generation || !isConfigured())
        return std::nullopt;
    // A second caller waits here and then makes its own pass, so rows queued after the first pass
    // read the outbox are still picked up before it returns.
    std::lock_guard flight(_flushFlight);
    try {
        // Losing the authorization midway is not recorded as an upload error; other exceptions are
        // kept in _lastUploadError and returned as text.
        return flushBody(*generation);
    } catch (const ClinicalTransportAuthorizationRequired&) {
        return std::nullopt;
    } catch (const std::exception& e) {
        const QString text = textOf(e);
        {
            std::lock_guard lock(_mutex);
            _lastUploadError = text;
        }
        // The count is refreshed on failure too, because some segments may have gone up before the
        // error. A database that fails here as well must not hide the first error.
        try {
            _pendingEventCount = LocalDbDriveOutbox(db()).getPendingDriveEventCount();
        } catch (...) {
        }
        log(QStringLiteral("Flush failed (") + typeOf(e) + QStringLiteral(")."));
        return text;
    }
}

// Sends one segment per batch until the outbox is empty or an upload fails. The lease is checked
// after each slow step, so rows are not marked on behalf of an authorization that has ended.
std::optional<QString> GoogleDriveSyncService::flushBody(std::uint64_t generation)
{
    {
        std::lock_guard lock(_mutex);
        _lastUploadError.reset();
    }
    ensureLease(generation);
    ensureDriveReady();
    ensureLease(generation);
    LocalDbService& database = db();
    GoogleDriveBackupService& drive = client();
    if (const int promoted = database.reconcileStrandedBootstrapOutbox(); promoted > 0)
        log(QStringLiteral("Promoted ") + QString::number(promoted) + QStringLiteral(" stranded bootstrap rows"));
    LocalDbDriveOutbox outbox(database);
    std::optional<QString> result;
    for (;;) {
        const QList<SqlRow> rows = outbox.getPendingDriveEvents(kSegmentEvents);
        if (rows.isEmpty())
            break;
        const QString code = clinicCode();
        const QString deviceId = database.getDeviceId();
        const QString ns = DriveObjectNames::clinicNamespaceHash(code);
        const DriveOutboxPreparation prepared = prepareOutboxRows(rows, now(), deviceId, code);
        if (prepared.events.isEmpty()) {
            // Each row becomes either an event or a quarantined row, so a batch without events
            // should have had all its rows marked failed. The loop relies on marked rows leaving
            // the pending list; a batch without any progress throws instead of repeating forever.
            if (prepared.quarantinedRows == 0)
                throw StateError(QStringLiteral("Drive outbox flush made no safe progress."));
            continue;
        }
        // A fresh id for each attempt: after a failed upload the same events go out next time
        // under a new name and a new label.
        const QString segmentId = SecureRandom::uuidV4();
        // The newest event time names the segment and becomes its created_at, because rows are not
        // assumed to arrive in time order.
        Instant latest = prepared.events.first().createdAt;
        for (const DriveSyncEvent& event : prepared.events)
            latest = std::max(latest, event.createdAt);
        const QByteArray sealed = ClinicalStallWatch::guard(
            QStringLiteral("drive-segment-seal"), [&] { return sealEvents(prepared.events, false, segmentId); });
        ensureLease(generation);
        const QString name = segmentName(ns, latest, deviceId, segmentId);
        const GoogleDriveBackupService::Properties properties{
            {QStringLiteral("kind"), kSegmentKind},
            {QStringLiteral("license_hash"), ns},
            {QStringLiteral("event_count"), QString::number(prepared.events.size())},
            {QStringLiteral("created_at"), Instant::fromMillis(latest.millis()).toIsoString()},
            {QStringLiteral("source_device_id"), deviceId},
            {QStringLiteral("segment_id"), segmentId},
        };
        const bool uploaded = drive.uploadFile(name, sealed, properties);
        ensureLease(generation);
        if (!uploaded) {
            // A refused upload ends the loop but not the method: the rows stay pending, and the
            // cleanup and the count below still run for the segments that did go up.
            const QString error = drive.lastError().value_or(QStringLiteral("Google Drive segment upload failed"));
            {
                std::lock_guard lock(_mutex);
                _lastUploadError = error;
            }
            log(QStringLiteral("Segment upload failed; will retry next cycle."));
            result = error;
            break;
        }
        // Marked only after the upload is confirmed. An interruption in between sends the events a
        // second time; the other order would lose them.
        outbox.markDriveEventsUploaded(prepared.eventIds);
        log(QStringLiteral("Flushed segment: ") + QString::number(prepared.events.size()) + QStringLiteral(" events"));
    }
    ensureLease(generation);
    outbox.cleanUploadedDriveEvents();
    _pendingEventCount = outbox.getPendingDriveEventCount();
    return result;
}

// --- the pull --------------------------------------------------------------------------------

DriveSyncResult GoogleDriveSyncService::pullRemoteEvents()
{
    // The generation is taken before any wait for another pull, and pullBody checks it again once
    // the wait is over.
    const std::uint64_t generation = *requireInitialized(false);
    if (!isConfigured())
        throw StateError(QStringLiteral("Drive sync is not available in this build."));
    std::unique_lock flight(_pullFlight, std::try_to_lock);
    if (!flight.owns_lock()) {
        // A pull is running: this one waits for it and reads what it left.
        flight.lock();
    }
    _pulling = true;
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = false; }
    } done{_pulling};
    // The guard was declared after the lock, so it is destroyed first: _pulling turns false while
    // _pullFlight is still held and cannot erase the flag of the next pull. It also works when
    // pullBody throws.
    return pullBody(generation);
}

// Decides between an incremental pull and a full scan, builds one descriptor per file, reads the
// selected files and then commits the positions. Nothing is saved until commitPullProgress, except
// that a refused page token is blanked at once. An exception on the way therefore leaves the
// cursor where it was, and the files are found again.
DriveSyncResult GoogleDriveSyncService::pullBody(std::uint64_t generation)
{
    ensureLease(generation);
    ensureDriveReady();
    ensureLease(generation);
    LocalDbService& database = db();
    GoogleDriveBackupService& drive = client();
    DriveSyncPositions positions(database);
    const QString code = clinicCode();
    const std::optional<Instant> cursor = positions.loadCursor(now());
    const QString ns = DriveObjectNames::clinicNamespaceHash(code);
    QString token = positions.loadPageToken().trimmed();
    // The binding is noted before any listing, so that the commit can tell whether the Drive
    // account changed during the pull.
    const std::optional<ClinicalDriveBindingIdentity> binding = _authorization.driveBindingIdentity();

    QList<GoogleDriveAppDataFile> files;
    QList<GoogleDriveAppDataFile> descriptorFiles;
    QStringList mediaNames;
    std::optional<QString> newToken;
    // An incremental pull needs both positions; when either is missing, the folder is scanned in
    // full.
    bool bootstrap = !cursor || token.isEmpty();
    if (!bootstrap) {
        drive.clearLastError();
        const QString start = drive.getStartPageToken().value_or(QString());
        // A failed token request is not fatal here: its error is dropped, the empty token does not
        // count as unchanged, and listChanges decides.
        drive.clearLastError();
        // Nothing has changed on Drive since the saved token, so the pull ends without listing or
        // reading and without writing a position.
        if (zeroChangeTick(start, token)) {
            DriveSyncResult unchanged;
            unchanged.cursor = cursor;
            return unchanged;
        }
        log(QStringLiteral("Using Drive Changes API for incremental pull"));
        drive.clearLastError();
        const GoogleDriveChangesResult changes = drive.listChanges({{QStringLiteral("license_hash"), ns}}, token);
        if (changes.pageTokenInvalid) {
            log(QStringLiteral("Token expired, resetting for bootstrap scan"));
            ensureLease(generation);
            // Blanked before the scan, so if the scan fails the next pull scans as well instead of
            // offering the refused token again. The cursor is kept and still helps the selection
            // below.
            positions.savePageToken(QString());
            bootstrap = true;
        } else {
            if (const QString error = drive.lastError().value_or(QString()); !error.isEmpty())
                throw StateError(QStringLiteral("Drive pull failed: ") + error);
            // Snapshot parts are left out here; they are listed and read only by the full scan.
            for (const GoogleDriveAppDataFile& file : changes.files)
                if (file.property(QStringLiteral("kind")) == kSegmentKind)
                    files.append(file);
            newToken = changes.newStartPageToken;
            descriptorFiles = changes.mediaDescriptorFiles;
            mediaNames = changes.mediaNames;
            if (!mediaNames.isEmpty())
                remoteMediaChanged();
        }
    }
    if (bootstrap) {
        log(QStringLiteral("No usable page token/cursor, bootstrapping with one appData scan"));
        drive.clearLastError();
        // The token must be taken before the listing. A file that arrives during the scan is then
        // reported by the next incremental pull; with a token taken afterwards it could be missed
        // for good.
        const QString start = drive.getStartPageToken().value_or(QString()).trimmed();
        if (start.isEmpty())
            throw StateError(QStringLiteral("Drive pull failed: start page token unavailable"));
        newToken = start;
        for (const QString& kind : {kSegmentKind, kSnapshotKind}) {
            // A failed listing shows only in lastError, so the error is cleared before each call
            // and checked after it. An empty list without an error simply means there are no files
            // of that kind.
            drive.clearLastError();
            const QList<GoogleDriveAppDataFile> listed =
                drive.listAppDataFiles({{QStringLiteral("kind"), kind}, {QStringLiteral("license_hash"), ns}}, 200);
            if (const QString error = drive.lastError().value_or(QString()); !error.isEmpty())
                throw StateError(QStringLiteral("Drive pull failed: ") + error);
            files += listed;
        }
        // The clinic's media objects, for the erasure's remote copies and media recovery.
        drive.clearLastError();
        const GoogleDriveMediaLocatorListResult media = drive.listMediaBackupLocators();
        // A partial media list ends the pull, because saving the new token after it would pass
        // over the objects that were not seen.
        if (!media.complete)
            throw StateError(QStringLiteral("Drive pull failed: ")
                             + drive.lastError().value_or(QStringLiteral("Google Drive media listing failed")));
        mediaNames = media.names;
        remoteMediaChanged();
    }

    // Timestamps, one entry per file id (a later listing replaces an earlier one).
    const Instant nowUtc = now();
    QHash<QString, DriveSyncFileReader::File> byId;
    QList<DriveSegmentDescriptor> descriptors;
    for (const GoogleDriveAppDataFile& file : files) {
        // The server's time comes first, then the created_at property, then the default instant,
        // so a file without a usable time is still listed.
        Instant stamp = file.modifiedTime ? *file.modifiedTime
                                          : parseTime(file.property(QStringLiteral("created_at"))).value_or(Instant());
        // Allows five minutes of clock difference: at 10:00 a file stamped 10:04 keeps its time,
        // while one stamped 10:06 is treated as 10:00, so a wrong clock cannot place a file far in
        // the future.
        if (stamp > nowUtc.plusSeconds(300))
            stamp = nowUtc;
        if (byId.contains(file.id))
            descriptors.removeIf([&](const DriveSegmentDescriptor& d) { return d.fileId == file.id; });
        byId.insert(file.id, DriveSyncFileReader::File{file, true, stamp});
        DriveSegmentDescriptor d;
        d.fileId = file.id;
        d.timestamp = stamp;
        const QString generationId = file.property(QStringLiteral("snapshot_generation")).value_or(QString()).trimmed();
        const std::optional<int> index = parseInt(file.property(QStringLiteral("part_index")));
        const std::optional<int> count = parseInt(file.property(QStringLiteral("part_count")));
        const std::optional<Instant> covers = parseTime(file.property(QStringLiteral("covers_through")));
        // The snapshot fields are set all together or not at all, so the selection does not meet a
        // part with an index but no count or coverage.
        if (!generationId.isEmpty() && index && count && covers) {
            d.snapshotGeneration = generationId;
            d.partIndex = index;
            d.partCount = count;
            d.coversThrough = covers;
        }
        descriptors.append(d);
    }
    // The cursor is given to the selection only for a full scan, where many listed files may
    // already be covered; an incremental pull passes none.
    const DriveBootstrapSelection selection =
        selectDriveBootstrapDownloads(bootstrap ? cursor : std::nullopt, descriptors);
    if (bootstrap)
        log(QStringLiteral("Bootstrap selection: ") + selection.mode + QStringLiteral(", ")
            + QString::number(selection.downloads.size()) + QStringLiteral(" to read, ")
            + QString::number(selection.coveredCount) + QStringLiteral(" already covered"));

    DriveSyncFileReader::Environment env;
    // This copy must outlive the reader: env holds a plain pointer to the cipher, and configure
    // may replace _parts while files are being read.
    Parts parts;
    {
        std::lock_guard lock(_mutex);
        parts = _parts;
    }
    env.db = &database;
    env.client = &drive;
    env.cipher = parts.cipher.get();
    env.legacy = _legacy.get();
    env.clock = parts.clock;
    env.clinicCode = code;
    env.deviceId = database.getDeviceId();
    env.ensureLease = [this, generation] { ensureLease(generation); };
    env.onPulse = [this](const JsonObject& pulse) { handleExternalSyncPulse(pulse); };
    // Asks the source anew at each call, so a roster that changes during the pull takes effect. A
    // missing source or a null answer falls back to NoPeers.
    env.admission = [admission = parts.admission]() -> std::shared_ptr<const SyncAdmissionPeerRegistry> {
        std::shared_ptr<const SyncAdmissionPeerRegistry> registry = admission ? admission() : nullptr;
        return registry ? registry : std::make_shared<NoPeers>();
    };
    env.rejectedPulls = &_rejectedPulls;
    DriveSyncFileReader reader(std::move(env));
    DriveSyncResult tally;
    tally.cursor = cursor;
    SyncInboundCursorGate gate;
    // Files are read in the order the selection chose, with tally and gate collecting the results
    // across all of them.
    for (const DriveSegmentDescriptor& chosen : selection.downloads)
        reader.read(byId.value(chosen.fileId), tally, gate);
    // Other devices' media descriptors, once the events they may refer to are in.
    if (tally.failedEvents == 0 && !gate.holdsCursor() && (bootstrap || !descriptorFiles.isEmpty()))
        admitMediaDescriptors(generation, bootstrap, descriptorFiles, binding);
    commitPullProgress(generation, cursor, tally, gate.retryableQuarantines, gate.durableQuarantines, newToken,
                       mediaNames, binding);
    return tally;
}

void GoogleDriveSyncService::admitMediaDescriptors(std::uint64_t generation, bool fullScan,
                                                   const QList<GoogleDriveAppDataFile>& observed,
                                                   const std::optional<ClinicalDriveBindingIdentity>& binding)
{
    // Index rows belong to a Drive binding: a lease that carries none (a clinic whose Drive
    // account the registry has not bound) has nothing to admit them under.
    if (!binding) {
        log(QStringLiteral("Media descriptors not admitted: no Drive binding"));
        return;
    }
    ensureLease(generation);
    Parts parts;
    {
        std::lock_guard lock(_mutex);
        parts = _parts;
    }
    // Throwing here ends the pull before the commit, so the descriptors turn up again next time.
    if (!parts.cipher || !parts.authorizedClinicId)
        throw ClinicalTransportAuthorizationRequired();
    const QString clinicId = parts.authorizedClinicId();
    DriveMediaDescriptorAdmission::admit(db(), _authorization, *parts.cipher, client(), clinicId, fullScan, observed,
                                         *binding);
    ensureLease(generation);
    remoteMediaChanged();
}

// The signal is only a hint to others, so whatever it throws is logged and dropped and cannot end
// a pull. It runs without _mutex, which lets it call back into this service.
void GoogleDriveSyncService::remoteMediaChanged() const
{
    std::function<void()> signal;
    {
        std::lock_guard lock(_mutex);
        signal = _parts.remoteMediaChanged;
    }
    if (!signal)
        return;
    try {
        signal();
    } catch (...) {
        log(QStringLiteral("Remote media signal failed."));
    }
}

// The only place that moves the positions forward. Failed files and retryable quarantines return
// early, so the same files are listed again; durable quarantines do not hold anything back, since
// reading them again would block the feed without gain. Reconciling media comes before both saves,
// so that a refusal there leaves the positions unchanged.
void GoogleDriveSyncService::commitPullProgress(std::uint64_t generation, const std::optional<Instant>& loaded,
                                                const DriveSyncResult& tally, int retryable, int durable,
                                                const std::optional<QString>& newToken, const QStringList& mediaNames,
                                                const std::optional<ClinicalDriveBindingIdentity>& binding)
{
    if (tally.failedEvents > 0) {
        log(QStringLiteral("Keeping Drive cursors unchanged after ") + QString::number(tally.failedEvents)
            + QStringLiteral(" failed file(s)"));
        return;
    }
    // Retryable quarantines hold the cursor, so that their files are read again.
    if (retryable > 0) {
        log(QStringLiteral("Keeping Drive cursors unchanged after ") + QString::number(retryable)
            + QStringLiteral(" retryable quarantined event(s)"));
        return;
    }
    if (durable > 0)
        log(QStringLiteral("Advancing Drive cursors past ") + QString::number(durable)
            + QStringLiteral(" durably quarantined event(s)"));
    ensureLease(generation);
    if (!mediaNames.isEmpty()) {
        // The media seen on Drive are reconciled only under the Drive binding the pull began
        // with: an erased patient's copies queue their deletion, and nothing is saved when the
        // binding moved.
        const auto requireBinding = [&] {
            const std::optional<ClinicalDriveBindingIdentity> held = _authorization.driveBindingIdentity();
            if (!binding || !held || !held->matches(*binding))
                throw MediaRecoveryEnqueueDenied();
        };
        // Checked on both sides of the reconciliation, because the binding may change while it
        // runs; the exception then skips the saves below.
        requireBinding();
        RemoteMediaLocatorReconciliation::reconcileRemoteMediaLocators(db(), _authorization, mediaNames, *binding);
        requireBinding();
        ensureLease(generation);
    }
    DriveSyncPositions positions(db());
    // The cursor only moves forward: a tally equal to the loaded cursor writes nothing. The token
    // is saved last, so an interruption between the two makes the next pull list the same changes
    // again instead of skipping them.
    if (tally.cursor && (!loaded || *tally.cursor > *loaded))
        positions.saveCursor(*tally.cursor);
    if (newToken && !newToken->trimmed().isEmpty())
        positions.savePageToken(newToken->trimmed());
}

// --- the schedule ----------------------------------------------------------------------------

void GoogleDriveSyncService::schedulePull(bool initial)
{
    std::shared_ptr<DriveSyncTimers> timers;
    std::int64_t idle = 0;
    {
        std::lock_guard lock(_mutex);
        timers = _parts.timers;
        if (!timers || !_generation)
            return;
        const Instant at = _parts.clock ? _parts.clock->now() : Clock::system().now();
        idle = _lastUserActivity ? (at.micros() - _lastUserActivity->micros()) / 1'000'000 : 0;
    }
    // Computed after the lock is released, because the random source passed in locks _mutex
    // itself.
    const std::chrono::seconds delay = DrivePullSchedule::delay(
        idle, _consecutivePullFailures.load(), initial, [this](std::uint64_t bound) { return random(bound); });
    timers->arm(DriveSyncTimers::Slot::pull, std::chrono::duration_cast<std::chrono::milliseconds>(delay),
                [this] { scheduledPull(); });
}

// Failures are counted here and not in pullRemoteEvents, so a manual pull neither lengthens nor
// resets the background schedule. The next run is armed after a failure too, unless dispose has
// cleared the generation.
void GoogleDriveSyncService::scheduledPull()
{
    try {
        (void)pullRemoteEvents();
        _consecutivePullFailures = 0;
    } catch (const std::exception& e) {
        ++_consecutivePullFailures;
        log(QStringLiteral("Background pull skipped (") + typeOf(e) + QStringLiteral(")."));
    }
    if (isInitialized())
        schedulePull(false);
}

// Coming back after more than a minute plans an early pull: 61 idle seconds do, 60 do not. The
// first activity ever counts as 0 seconds idle. While a pull runs nothing is armed, as
// scheduledPull plans its successor itself and sees the new activity time.
void GoogleDriveSyncService::reportUserActivity()
{
    bool reschedule = false;
    {
        std::lock_guard lock(_mutex);
        const Instant at = _parts.clock ? _parts.clock->now() : Clock::system().now();
        const std::int64_t idle = _lastUserActivity ? (at.micros() - _lastUserActivity->micros()) / 1'000'000 : 0;
        reschedule = idle > 60 && _generation && !_pulling.load();
        _lastUserActivity = at;
    }
    if (reschedule)
        schedulePull(true);
}

// --- pulses, forced and manual sync ----------------------------------------------------------

void GoogleDriveSyncService::appendEvent(const QString& action, const QString& entityId, const QString& entityType,
                                         const JsonObject& payload)
{
    (void)clinicCode();
    LocalDbDriveOutbox(db()).enqueueDriveEvent(action, entityId, entityType, payload);
}

// Only queues the probe; a later flush uploads it. Problems show as exceptions, so the return
// value is true whenever there is one.
bool GoogleDriveSyncService::writeDiagnosticEvent()
{
    (void)requireInitialized(false);
    const QString device = db().getDeviceId();
    appendEvent(QStringLiteral("diagnostic_probe"), device, QStringLiteral("diagnostic"),
                JsonObject{{QStringLiteral("device_id"), JsonValue(device)},
                           {QStringLiteral("created_at"), JsonValue(now().toIsoString())}});
    return true;
}

// Removing the id before appending it moves a repeated pulse to the newest place, so the oldest
// ids are the ones dropped at the limit.
void GoogleDriveSyncService::rememberPulse(const QString& id)
{
    std::lock_guard lock(_mutex);
    _recentPulseIds.removeAll(id);
    _recentPulseIds.append(id);
    while (_recentPulseIds.size() > kRememberedPulses)
        _recentPulseIds.removeFirst();
}

// Queues a pulse asking other devices to pull, and uploads it at once. If the upload fails the
// call throws, but the event stays in the outbox and a later flush can still send it.
DriveSyncPulseResult GoogleDriveSyncService::emitManualSyncPulse()
{
    (void)requireInitialized(false);
    const QString code = clinicCode();
    const QString pulseId = SecureRandom::uuidV4();
    JsonObject pulse{
        {QStringLiteral("pulse_id"), JsonValue(pulseId)},
        {QStringLiteral("source_device_id"), JsonValue(db().getDeviceId())},
        {QStringLiteral("license_hash"), JsonValue(DriveObjectNames::clinicNamespaceHash(code))},
        {QStringLiteral("drive_account_hash"),
         JsonValue(driveAccountHash(db().getSetting(QStringLiteral("google_drive_account_email")).value_or(QString())))},
        {QStringLiteral("created_at"), JsonValue(now().toIsoString())},
        {QStringLiteral("reason"), JsonValue(QStringLiteral("manual_sync"))},
    };
    // Remembered before it is sent, so the pulse is not acted on if it is read back from Drive.
    rememberPulse(pulseId);
    appendEvent(QStringLiteral("sync_pulse"), pulseId, QStringLiteral("sync_control"), pulse);
    if (const std::optional<QString> failure = flushPendingEvents())
        throw StateError(QStringLiteral("Drive sync pulse upload failed: ") + *failure);
    return DriveSyncPulseResult{pulse};
}

// Can run inside a pull, through env.onPulse, while _pullFlight is held; it therefore schedules a
// pull and does not start one. Pulses rejected on the way are not remembered, so a later copy is
// examined afresh.
void GoogleDriveSyncService::handleExternalSyncPulse(const JsonObject& pulse)
{
    if (!requireInitialized(true) || !isConfigured())
        return;
    const QString pulseId = DriveSyncEvent::textOf(pulse.value(QStringLiteral("pulse_id")));
    if (pulseId.isEmpty())
        return;
    try {
        const QString license = DriveSyncEvent::textOf(pulse.value(QStringLiteral("license_hash")));
        // A pulse that names no license or account skips that check; one that names them must
        // match this device.
        if (!license.isEmpty()) {
            const QString code = db().getSetting(QStringLiteral("clinic_code")).value_or(QString()).trimmed();
            if (code.isEmpty() || DriveObjectNames::clinicNamespaceHash(code) != license) {
                log(QStringLiteral("Ignoring sync pulse for different license"));
                return;
            }
        }
        const QString account = DriveSyncEvent::textOf(pulse.value(QStringLiteral("drive_account_hash")));
        if (!account.isEmpty()) {
            const QString own =
                driveAccountHash(db().getSetting(QStringLiteral("google_drive_account_email")).value_or(QString()));
            // Without an account of its own, this device treats any stated account as different.
            // The device list is refreshed in this case, though the pulse is still ignored.
            if (own.isEmpty() || own != account) {
                log(QStringLiteral("Ignoring sync pulse for different Google Drive account"));
                refreshCloudDevices();
                return;
            }
        }
        const QString source = DriveSyncEvent::textOf(pulse.value(QStringLiteral("source_device_id")));
        if (source == db().getDeviceId())
            return;
        // A pulse of a device the roster does not list yet: its events would be held until the
        // roster is read again.
        std::function<std::shared_ptr<const SyncAdmissionPeerRegistry>()> admission;
        std::function<void()> unknown;
        {
            std::lock_guard lock(_mutex);
            admission = _parts.admission;
            unknown = _parts.unknownDevice;
        }
        if (unknown && !source.isEmpty()) {
            // An absent or empty roster counts as not knowing the sender. This comes before the
            // duplicate check, so a repeated pulse of an unlisted device asks for the roster
            // again.
            const std::shared_ptr<const SyncAdmissionPeerRegistry> peers = admission ? admission() : nullptr;
            if (!peers || peers->peerCount() == 0 || !peers->admits(source))
                unknown();
        }
    } catch (const std::exception&) {
        // The pulse is dropped without being remembered, so a passing database error does not
        // block the same pulse later.
        return;
    }
    {
        std::lock_guard lock(_mutex);
        if (_recentPulseIds.contains(pulseId))
            return;
    }
    rememberPulse(pulseId);
    schedulePulsePull();
}

void GoogleDriveSyncService::refreshCloudDevices()
{
    std::function<void()> refresh;
    {
        std::lock_guard lock(_mutex);
        refresh = _parts.refreshCloudDevices;
    }
    if (!refresh)
        return;
    // Started and left: the pulse is not held up by the registry, and a failure of the refresh
    // stays in the task's result, which nobody reads.
    (void)_cloudDevicesRefresh.start(std::move(refresh));
}

// Allows one pulse-driven run at a time. The flag is set before arming and cleared when the run
// has ended, so pulses that arrive during the delay or the run itself are merged into it.
void GoogleDriveSyncService::schedulePulsePull()
{
    std::shared_ptr<DriveSyncTimers> timers;
    {
        std::lock_guard lock(_mutex);
        if (_pulsePullScheduled) {
            log(QStringLiteral("Pulse pull already scheduled; coalescing."));
            return;
        }
        timers = _parts.timers;
        if (!timers)
            return;
        _pulsePullScheduled = true;
    }
    // The random delay spreads out the devices that answer the same pulse.
    const std::chrono::seconds delay = DrivePullSchedule::pulseDelay([this](std::uint64_t b) { return random(b); });
    timers->arm(DriveSyncTimers::Slot::pulse, std::chrono::duration_cast<std::chrono::milliseconds>(delay), [this, delay] {
        log(QStringLiteral("Handling sync pulse after ") + QString::number(delay.count()) + QStringLiteral("s jitter"));
        try {
            // Uploads first, and a failed upload skips the pull. The exception is caught below so
            // that the flag is still cleared.
            if (const std::optional<QString> failure = flushPendingEvents())
                throw StateError(QStringLiteral("Drive upload failed: ") + *failure);
            (void)pullRemoteEvents();
        } catch (const std::exception& e) {
            log(QStringLiteral("Pulse-triggered pull failed (") + typeOf(e) + QStringLiteral(")."));
        }
        std::lock_guard lock(_mutex);
        _pulsePullScheduled = false;
    });
}

// Sends local changes before reading remote ones; a failed upload throws, and the pull is not
// attempted.
DriveSyncResult GoogleDriveSyncService::forceSync()
{
    (void)requireInitialized(false);
    ensureDriveReady();
    if (const std::optional<QString> failure = flushPendingEvents())
        throw StateError(QStringLiteral("Drive upload failed: ") + *failure);
    return pullRemoteEvents();
}

// Queues all existing records once per clinic namespace, using the saved marker to tell whether
// that was done. The result carries the hash to markBaselineSeededIfUploaded, which writes the
// marker after the upload; an empty result means there is nothing to confirm.
GoogleDriveSyncService::Baseline GoogleDriveSyncService::queueBaselineForManualSync()
{
    LocalDbService& database = db();
    DriveSyncPositions positions(database);
    const QString hash = DriveObjectNames::clinicNamespaceHash(clinicCode());
    const QString marker = positions.fullSeedMarker();
    if (marker == hash)
        return {};
    LocalDbDriveOutbox outbox(database);
    // A marker of another namespace means the records were sent under a different code, so the
    // watermark is forgotten and all of them are queued again.
    if (!marker.isEmpty())
        outbox.forgetDriveWatermark();
    const DriveBaselineSeedDecision decision =
        DriveBaselineSeedDecision::fromReport(outbox.pushAllRecordsToDriveOutbox());
    // With nothing to upload there is nothing to wait for, so the marker is saved right away.
    if (decision.nothingToSeed) {
        positions.saveFullSeedMarker(hash);
        return {};
    }
    log(QStringLiteral("Baseline queued=") + QString::number(decision.queuedRows) + QStringLiteral(" unavailable=")
        + QString::number(decision.unavailableRows));
    return {decision.queuedRows, hash, decision.completeWithRows};
}

// The marker is saved only for a complete baseline with no event left to upload. Otherwise it
// stays as it was, and the next manual sync queues the baseline again.
void GoogleDriveSyncService::markBaselineSeededIfUploaded(const Baseline& baseline)
{
    if (baseline.queuedRows <= 0 || baseline.namespaceHash.isEmpty() || !baseline.complete)
        return;
    if (LocalDbDriveOutbox(db()).getUnuploadedDriveEventCount() == 0)
        DriveSyncPositions(db()).saveFullSeedMarker(baseline.namespaceHash);
}

DriveManualSyncResult GoogleDriveSyncService::forceManualSync()
{
    (void)requireInitialized(false);
    ensureDriveReady();
    // A supplied exchange replaces everything below, including the configuration check, so it also
    // serves a service without parts.
    if (_exchange)
        return _exchange();
    if (!isConfigured())
        throw StateError(QStringLiteral("Drive sync is not available in this build."));
    // The order matters: the baseline is queued before forceSync so that its flush uploads it, the
    // marker is tested after that flush, and the pulse goes last, when the data it announces are
    // already on Drive.
    const Baseline baseline = queueBaselineForManualSync();
    const DriveSyncResult sync = forceSync();
    markBaselineSeededIfUploaded(baseline);
    const DriveSyncPulseResult pulse = emitManualSyncPulse();
    DriveManualSyncResult result;
    result.scanned = sync.scannedFiles;
    result.applied = sync.appliedEvents;
    result.failed = sync.failedEvents;
    result.pulseSent = true;
    result.pulse = pulse.pulse;
    result.seededRows = int(baseline.queuedRows);
    return result;
}

// --- snapshots -------------------------------------------------------------------------------

DriveSnapshotPublishResult GoogleDriveSyncService::publishDriveSnapshot()
{
    // Asks the authorization directly, so a snapshot does not depend on initialize having run.
    const std::uint64_t generation = _authorization.requireCurrent();
    ensureDriveReady();
    if (!isConfigured())
        throw StateError(QStringLiteral("Drive sync is not available in this build."));
    LocalDbService& database = db();
    GoogleDriveBackupService& drive = client();
    const QString code = clinicCode();
    const QString ns = DriveObjectNames::clinicNamespaceHash(code);
    const QString deviceId = database.getDeviceId();
    LocalDbDriveOutbox outbox(database);
    // Forgetting the watermark makes the next push queue all records and not just those changed
    // since the last one.
    outbox.forgetDriveWatermark();
    DriveSnapshotPublishResult result;
    if (!outbox.pushAllRecordsToDriveOutbox().isComplete()) {
        result.status = QStringLiteral("incomplete");
        return result;
    }
    const QList<SqlRow> rows = outbox.getPendingDriveEvents(kSnapshotEvents);
    if (rows.isEmpty()) {
        result.status = QStringLiteral("empty");
        return result;
    }
    const DriveOutboxPreparation prepared = prepareOutboxRows(rows, now(), deviceId, code);
    // One refused row is enough to give up, since a snapshot claims to cover everything up to its
    // time. The rows already queued stay in the outbox for the ordinary flush.
    if (prepared.quarantinedRows > 0 || prepared.events.isEmpty()) {
        result.status = QStringLiteral("incomplete");
        return result;
    }
    const QString generationId = SecureRandom::uuidV4();
    struct Sealed {
        QByteArray bytes;
        int events = 0;
    };
    QList<Sealed> parts;
    Instant covers = prepared.events.first().createdAt;
    // Cuts the events into parts of at most kSegmentEvents; if that were 100, 250 events would
    // give parts 0, 1 and 2 with 100, 100 and 50. All parts are sealed before the first upload,
    // because each one states the total count and the newest time over the whole snapshot.
    for (qsizetype start = 0; start < prepared.events.size(); start += kSegmentEvents) {
        const QList<DriveSyncEvent> slice = prepared.events.mid(start, kSegmentEvents);
        for (const DriveSyncEvent& e : slice)
            covers = std::max(covers, e.createdAt);
        // parts.size() is read before the append, so it equals the index the part gets, and the
        // sealed label agrees with part_index below.
        parts.append({sealEvents(slice, true, generationId + u'/' + QString::number(parts.size())), int(slice.size())});
    }
    result.parts = int(parts.size());
    const QString coversText = covers.toIsoString();
    for (int i = 0; i < parts.size(); ++i) {
        ensureLease(generation);
        const QString name = QStringLiteral("ds/") + ns + QStringLiteral("/snap_") + compactUuid(generationId) + u'_'
                             + QString::number(i) + QStringLiteral(".json");
        const GoogleDriveBackupService::Properties properties{
            {QStringLiteral("kind"), kSnapshotKind},
            {QStringLiteral("license_hash"), ns},
            {QStringLiteral("event_count"), QString::number(parts[i].events)},
            {QStringLiteral("created_at"), coversText},
            {QStringLiteral("source_device_id"), deviceId},
            {QStringLiteral("snapshot_generation"), generationId},
            {QStringLiteral("part_index"), QString::number(i)},
            {QStringLiteral("part_count"), QString::number(parts.size())},
            {QStringLiteral("covers_through"), coversText},
        };
        const bool uploaded = drive.uploadFile(name, parts[i].bytes, properties);
        ensureLease(generation);
        if (!uploaded) {
            // Parts already uploaded stay on Drive, and uploadedParts tells how many. No
            // generation is returned, and the rows remain pending, so a flush still sends them as
            // segments.
            result.status = QStringLiteral("interrupted");
            return result;
        }
        ++result.uploadedParts;
    }
    // Reached only when all parts are up, since the rows may leave the outbox only once the whole
    // snapshot can stand in for them.
    outbox.markDriveEventsUploaded(prepared.eventIds);
    result.status = QStringLiteral("published");
    result.generation = generationId;
    result.coveredThrough = covers;
    return result;
}
