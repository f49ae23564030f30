/*
 * Downloads one Drive file, decodes it into events and applies the clinic's events from other
 * devices to the local database. read() drives the path: openSegment() turns the bytes into a full
 * list, applyEvents() filters and counts it, and applyEvent() prepares and applies a single event
 * or quarantines it. The tally's cursor rises when a file was worked through or given up as
 * poison; the other outcomes count a failure and leave it alone. The authorization is checked
 * again after the download, after decoding and before an event is applied. Quarantines are also
 * reported to the gate that the caller passes in.
 */
#include "services/drive/drive_sync_file_reader.h"

#include "runtime/argument_error.h"
#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/state_error.h"
#include "services/clinical_resources/clinical_resource_support.h"
#include "services/drive/drive_segment_crypto.h"
#include "services/drive/drive_sync_cipher.h"
#include "services/drive/google_drive_backup_service.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/local_db/local_db_inbound_apply.h"
#include "services/local_db/local_db_service.h"
#include "services/security/drive_object_crypto.h"
#include "services/security/drive_object_rejected.h"
#include "services/security/epoch_key_unavailable.h"
#include "services/sync/authenticated_sync_context.h"
#include "services/sync/default_sync_inbound_adapter.h"
#include "services/sync/sync_admission_deferred_peers.h"
#include "services/sync/sync_inbound_quarantine.h"
#include "services/sync/sync_quarantine_retry_driver.h"
#include "services/transport/clinical_transport_authorization_required.h"
#include "storage/database.h"

#include <variant>

namespace {

// Written into quarantine records and matched again by the UPDATE in recordPoison(), so both must
// use the same value.
const QString kTransport = QStringLiteral("drive_event");
// Replaces the source reference in quarantine records when the file has no id, path or name.
const QString kUnavailableSource = QStringLiteral("drive_source_unavailable");
// An event whose apply failed with a state error: quarantined alone and held for a retry.
const QString kApplyFailed = QStringLiteral("drive_apply_failed");

void log(const QString& line)
{
    HV_DEBUG("[DriveSync] ", line);
}

// Gives the log a type name instead of the exception's message, whose text is not logged here.
QString typeOf(const std::exception& e)
{
    if (const auto* h = dynamic_cast<const HalvyraError*>(&e))
        return QString::fromLatin1(h->typeName());
    return QStringLiteral("exception");
}

// The failure came from bytes that will never decode.
bool isUndecodable(const std::exception& e)
{
    // read() turns true into poison and moves past the file; with false the file waits for a later
    // pull. Adding a type here therefore gives up files that fail with it.
    return dynamic_cast<const FormatError*>(&e) || dynamic_cast<const ArgumentError*>(&e);
}

}  // namespace

QString DriveSyncFileReader::legacyEventTypeFor(const DriveSyncEvent& event)
{
    if (event.action == QLatin1String("upsert") || event.action == QLatin1String("delete"))
        return event.action + u'_' + (event.entityType.isEmpty() ? QStringLiteral("unknown") : event.entityType);
    return event.action;
}

// Takes the first of id, relative path and name that is not blank. The result is empty when all
// three are blank, and the quarantine calls then use kUnavailableSource.
QString DriveSyncFileReader::sourceReferenceOf(const GoogleDriveAppDataFile& file)
{
    const QString id = file.id.trimmed();
    if (!id.isEmpty())
        return id;
    const QString path = file.relativePath().value_or(QString()).trimmed();
    return path.isEmpty() ? file.name.trimmed() : path;
}

void DriveSyncFileReader::read(const File& file, DriveSyncResult& tally, SyncInboundCursorGate& gate)
{
    ++tally.scannedFiles;
    std::optional<QByteArray> bytes;
    // The limit passed is 44,743,341 bytes, one more than openSegment() accepts, so an object that
    // fills it is rejected there as oversized instead of being decoded from a cut-off copy.
    if (!file.file.id.isEmpty())
        bytes = _env.client->downloadFileById(file.file.id, kMaximumObjectBytes + 1);
    else if (const std::optional<QString> path = file.file.relativePath(); path && !path->isEmpty())
        bytes = _env.client->downloadFile(*path, kMaximumObjectBytes + 1);
    // Stands outside the try block, so a lapse found here leaves read(); the checks further down
    // are inside it and only count the file as failed.
    _env.ensureLease();
    // A file without id and path, a download that gave nothing and an empty object end alike: one
    // failure, with the cursor left where it was.
    if (!bytes || bytes->isEmpty()) {
        ++tally.failedEvents;
        return;
    }
    const auto raiseCursor = [&] {
        // Keeps the maximum, so files read out of time order cannot move the cursor back: with the
        // cursor at 10:05, a file of 10:03 leaves it at 10:05.
        if (!tally.cursor || file.timestamp > *tally.cursor)
            tally.cursor = file.timestamp;
    };
    try {
        // Thrown inside the try block on purpose of the handler below: as a FormatError it makes
        // the file poison, and the cursor passes it.
        if (!file.isSegment)
            throw FormatError(QStringLiteral("Single-event Drive files are not read by this build."));
        // The label names the object to the cipher, together with its kind. A snapshot part joins
        // generation and part index, so generation "g7" and part "2" give "g7/2"; a segment uses
        // its segment_id, which may be absent.
        const bool snapshot = file.file.property(QStringLiteral("kind")) == QStringLiteral("drive_sync_snapshot");
        std::optional<QString> label;
        if (snapshot)
            label = file.file.property(QStringLiteral("snapshot_generation")).value_or(QString()) + u'/'
                    + file.file.property(QStringLiteral("part_index")).value_or(QString());
        else
            label = file.file.property(QStringLiteral("segment_id"));
        const QList<DriveSyncEvent> events =
            openSegment(*bytes, snapshot ? DriveObjectKind::snapshot : DriveObjectKind::segment, label);
        // Opening the object takes time too, so the authorization is checked once more before an
        // event can change the database.
        _env.ensureLease();
        // The object opened, so its earlier rejections no longer count towards the poison limit.
        if (_env.rejectedPulls)
            _env.rejectedPulls->remove(file.file.id);
        applyEvents(events, file, tally, gate);
        // Reached only after the whole list was worked through. An exception from an event skips
        // this line, and the next read of the file meets the events already applied again.
        raiseCursor();
    } catch (const ClinicalTransportAuthorizationRequired&) {
        // The first matching handler wins, so the specific types must stay above std::exception,
        // which would otherwise take them.
        log(QStringLiteral("Event fetch/read failed (ClinicalTransportAuthorizationRequired)."));
        ++tally.failedEvents;
    } catch (const EpochKeyUnavailable&) {
        // The key arrives with the archive-key exchange; until then the file waits.
        log(QStringLiteral("Event fetch/read failed (EpochKeyUnavailable)."));
        ++tally.failedEvents;
    } catch (const DriveObjectRejected&) {
        // A file not yet in the hash starts at 0, so its first rejection gives 1; rejections 1 to
        // 4 keep the file waiting and the fifth makes it poison. Without the hash the value stays
        // 1, so the branch that dereferences the pointer is not entered.
        const int pulls = _env.rejectedPulls ? ++(*_env.rejectedPulls)[file.file.id] : 1;
        if (pulls >= kRejectedPullsBeforePoison) {
            log(QStringLiteral("Poison file quarantined (DriveObjectRejected)."));
            recordPoison(file, true);
            _env.rejectedPulls->remove(file.file.id);
            ++tally.poisonFiles;
            raiseCursor();
        } else {
            log(QStringLiteral("Event fetch/read failed (DriveObjectRejected)."));
            ++tally.failedEvents;
        }
    } catch (const std::exception& e) {
        // Malformed content would fail the same way on the next pull, so it is passed over;
        // another error may be temporary, so the file is kept.
        if (isUndecodable(e)) {
            log(QStringLiteral("Poison file quarantined (") + typeOf(e) + QStringLiteral(")."));
            recordPoison(file, false);
            ++tally.poisonFiles;
            raiseCursor();
        } else {
            log(QStringLiteral("Event fetch/read failed (") + typeOf(e) + QStringLiteral(")."));
            ++tally.failedEvents;
        }
    }
}

// Works all or nothing: one bad element throws, and since applyEvents() runs on the finished list,
// no event of that file is applied.
QList<DriveSyncEvent> DriveSyncFileReader::openSegment(const QByteArray& bytes, DriveObjectKind kind,
                                                       const std::optional<QString>& label)
{
    if (bytes.size() > kMaximumObjectBytes)
        throw DriveObjectRejected();
    // The envelope's epoch decides the format. Without one the bytes go to the older clinic-code
    // opener, which needs neither label nor cipher.
    const std::optional<qint64> epoch = readDriveEnvelopeEpoch(bytes);
    QList<DriveSyncEvent> events;
    if (!epoch) {
        if (!_env.legacy)
            throw FormatError(QStringLiteral("Encrypted segment could not be opened."));
        for (const JsonObject& element : _env.legacy->openSegment(_env.clinicCode, bytes))
            events.append(DriveSyncEvent::fromJson(element));
        return events;
    }
    // Tested before the cipher, so an object without a label counts towards the rejection limit
    // even on a device that has no cipher.
    if (!label || label->isEmpty())
        throw DriveObjectRejected();
    // A missing cipher is reported as missing authorization, not as a bad object, so the file
    // waits and does not become poison.
    if (!_env.cipher)
        throw ClinicalTransportAuthorizationRequired();
    const SecureBuffer plain = _env.cipher->open(bytes, *epoch, kind, *label);
    const JsonReader::Result decoded = JsonReader::read(plain.view());
    if (!decoded.ok())
        throw FormatError(QStringLiteral("Drive segment is not valid JSON."));
    if (!decoded.value.isArray())
        throw FormatError(QStringLiteral("Drive segment does not hold a list of events."));
    for (const JsonValue& element : decoded.value.toArray()) {
        if (!element.isObject())
            throw FormatError(QStringLiteral("Drive segment holds an event that is not an object."));
        events.append(DriveSyncEvent::fromJson(element.toObject()));
    }
    return events;
}

// Events of another clinic are not counted at all. Of 10 events with 2 from another clinic, 3 from
// this device and 5 from others, one of them quarantined, the tally gains 8 new, 4 applied and 4
// skipped.
void DriveSyncFileReader::applyEvents(const QList<DriveSyncEvent>& events, const File& file, DriveSyncResult& tally,
                                      SyncInboundCursorGate& gate)
{
    const QString sourceRef = sourceReferenceOf(file.file);
    for (const DriveSyncEvent& event : events) {
        if (event.licenseCode != _env.clinicCode)
            continue;
        ++tally.newEvents;
        // This device's own uploads come back in the pull and must not be applied to the data they
        // came from.
        if (event.sourceDeviceId == _env.deviceId || event.action == QLatin1String("diagnostic_probe")
            || event.entityType == QLatin1String("diagnostic")) {
            ++tally.skippedEvents;
            continue;
        }
        // Checked per event, so a lapse in the middle of a long file stops before the next change;
        // the exception ends in read() and the cursor stays.
        _env.ensureLease();
        const SyncApplyResult result = applyEvent(event, file.timestamp, gate, sourceRef);
        if (result.outcome() == SyncApplyOutcome::applied)
            ++tally.appliedEvents;
        else
            ++tally.skippedEvents;
    }
}

SyncApplyResult DriveSyncFileReader::applyEvent(const DriveSyncEvent& event, Instant timestamp,
                                                SyncInboundCursorGate& gate, const QString& sourceRef)
{
    // Control events change no record, so they leave before the tenant binding is loaded. They
    // count as applied even when no pulse handler is set.
    if (event.action == QLatin1String("sync_pulse") || event.entityType == QLatin1String("sync_control")) {
        if (_env.onPulse)
            _env.onPulse(event.payload);
        return SyncApplyResult(SyncApplyOutcome::applied);
    }
    LocalDbService& db = *_env.db;
    const SyncTenantBinding tenants = db.commitPath().loadAuthenticatedSyncTenantBinding();
    // DriveSyncEvent::fromJson() turns a schema that is not an integer into 1, but an integer such
    // as 0 or -1 gets through and is refused here, without event id or payload hash.
    if (event.schemaVersion < 1)
        return recordQuarantine(gate, QStringLiteral("unsupported_drive_schema"), std::nullopt, std::nullopt, sourceRef);

    AuthenticatedSyncContext::Fields fields;
    fields.transport = SyncTransport::drive;
    fields.primaryTenantNamespace = tenants.primaryTenantNamespace;
    fields.acceptedTenantNamespaces = tenants.acceptedTenantNamespaces;
    fields.sourceReference = sourceRef.isEmpty() ? std::nullopt : std::optional<QString>(sourceRef);
    // This is the time of the Drive file, not the event's own created_at, which travels in the
    // envelope.
    fields.sourceTimestamp = timestamp;
    fields.legacyEpochUnit = SyncEpochUnit::rejectNumeric;
    // A v2 event's source is admitted by the apply engine against the roster in force, which
    // holds an event of a device it does not list yet and applies it once the roster lists it;
    // an earlier build's event is admitted here, as its normalised source names no device.
    fields.admissionRegistry = event.schemaVersion < 2
                                   ? _env.admission()
                                   : std::make_shared<const SyncAdmissionDeferredPeers>(_env.admission());
    const AuthenticatedSyncContext context(std::move(fields));
    // The empty deleter makes this a pointer that does not own the clock: the environment only
    // lends it, so it must not be deleted when the adapter goes.
    const DefaultSyncInboundAdapter adapter(std::shared_ptr<const Clock>(_env.clock, [](const Clock*) {}),
                                            ClinicalResourceSupport::dentalSupportTable());
    // Schema 2 is the dividing line: below it the adapter gets an event type and the bare payload,
    // from it on the whole envelope rebuilt from the parsed fields.
    const auto prepare = [&]() -> SyncInboundPreparation {
        if (event.schemaVersion < 2)
            return adapter.prepareLegacy(context, legacyEventTypeFor(event), event.payload);
        JsonObject envelope;
        envelope.insert(QStringLiteral("schema_version"), JsonValue(event.schemaVersion));
        envelope.insert(QStringLiteral("id"), JsonValue(event.id));
        envelope.insert(QStringLiteral("source_device_id"), JsonValue(event.sourceDeviceId));
        envelope.insert(QStringLiteral("action"), JsonValue(event.action));
        envelope.insert(QStringLiteral("entity_type"), JsonValue(event.entityType));
        envelope.insert(QStringLiteral("entity_id"), JsonValue(event.entityId));
        // An absent version is passed as empty text, so the member is present either way.
        envelope.insert(QStringLiteral("version"), JsonValue(event.version.value_or(QString())));
        envelope.insert(QStringLiteral("created_at"), JsonValue(event.createdAt.toIsoString()));
        envelope.insert(QStringLiteral("payload"), JsonValue(event.payload));
        return adapter.prepareV2(context, JsonValue(envelope));
    };
    const SyncInboundPreparation prepared = prepare();
    if (const auto* refused = std::get_if<QuarantinedSyncEvent>(&prepared))
        return recordQuarantine(gate, refused->code, refused->eventId, refused->payloadHash, sourceRef);

    const auto& ready = std::get<PreparedSyncEvent>(prepared);
    const QString source = sourceRef.isEmpty() ? kUnavailableSource : sourceRef;
    std::optional<SyncInboundQuarantine::Record> report;
    const Clock* clock = _env.clock;
    // The callback stores into the local variable report by reference, so the writer must not be
    // used after this function returns.
    const auto writer = SyncInboundQuarantine::writer(
        ready.record.id(), tenants.primaryTenantNamespace, source, kTransport, [clock] { return clock->now(); },
        [&report](const SyncInboundQuarantine::Record& r) { report = r; });
    try {
        const SyncApplyResult result =
            db.inboundApply().applySyncEvent(ready.record, writer, db.captureReadBinding(), ready.policy);
        if (result.outcome() == SyncApplyOutcome::quarantined) {
            const QString code = result.errorCode().value_or(QString());
            log(QStringLiteral("Event quarantined (") + SyncInboundQuarantine::safeErrorCode(code)
                + QStringLiteral(") attempt ") + QString::number(report ? report->attemptCount : 0) + u'.');
            // The flag is true only when the writer delivered a record that does not need
            // attention yet; without a record it is false.
            gate.recordQuarantine(code, report && !report->needsAttention);
        }
        return result;
    } catch (const StateError&) {
        // This one event could not be applied now: it is kept, with its payload, for the retry
        // driver, and the rest of the file goes on. When even that cannot be written the error
        // passes and the file is read again later.
        const std::shared_ptr<Database> handle = db.database();
        if (!handle)
            throw;
        SyncInboundQuarantine::Record held;
        // Record and held event are written in one transaction, so neither remains without the
        // other. hold() needs the tables from installSchema() and the id that record() returned,
        // which fixes the order.
        handle->transaction([&](Database& tx) {
            held = SyncInboundQuarantine::record(tx, kApplyFailed, ready.record.id(), clock->now(), std::nullopt,
                                                 tenants.primaryTenantNamespace, source, kTransport);
            SyncQuarantineRetryDriver::installSchema(tx);
            SyncQuarantineRetryDriver::hold(tx, held.quarantineId, ready.record, kTransport, source, ready.policy);
        });
        log(QStringLiteral("Event quarantined (") + kApplyFailed + QStringLiteral(") attempt ")
            + QString::number(held.attemptCount) + u'.');
        gate.recordQuarantine(kApplyFailed, !held.needsAttention);
        // Returned, not thrown, so applyEvents() counts the event as skipped and goes on with the
        // next one.
        return SyncApplyResult::quarantined(kApplyFailed);
    }
}

// Serves events refused before the apply. It stores code, id and hash but does not hold the event
// for the retry driver, unlike the state error path in applyEvent().
SyncApplyResult DriveSyncFileReader::recordQuarantine(SyncInboundCursorGate& gate, const QString& code,
                                                      const std::optional<QString>& eventId,
                                                      const std::optional<QString>& payloadHash, const QString& sourceRef)
{
    const LocalDbInboundApply::QuarantineOutcome outcome = _env.db->inboundApply().recordInboundQuarantine(
        code, eventId, payloadHash, sourceRef.isEmpty() ? kUnavailableSource : sourceRef, kTransport);
    log(QStringLiteral("Event quarantined (") + SyncInboundQuarantine::safeErrorCode(code) + QStringLiteral(") attempt ")
        + QString::number(outcome.attemptCount) + u'.');
    gate.recordQuarantine(code, !outcome.needsAttention);
    return SyncApplyResult::quarantined(code, payloadHash);
}

// Uses one reference, such as "drive-file:abc" for id "abc", as event id and as source. A failure
// to store it is logged and not passed on, so read() continues after the call.
void DriveSyncFileReader::recordPoison(const File& file, bool needsAttention)
{
    const QString reference = QStringLiteral("drive-file:") + file.file.id;
    try {
        _env.db->inboundApply().recordInboundQuarantine(QStringLiteral("undecodable_file"), reference, std::nullopt,
                                                        reference, kTransport);
        // The row must exist before it can be marked. Only rows still pending change, so one that
        // already has another status keeps it.
        if (needsAttention)
            if (const std::shared_ptr<Database> handle = _env.db->database())
                handle->execute(QStringLiteral("UPDATE sync_quarantine SET status = 'needs_attention' WHERE source_ref = ?1 "
                                               "AND transport = ?2 AND status = 'pending'"),
                                {reference, kTransport});
    } catch (const std::exception& e) {
        log(QStringLiteral("Failed to record poison file durably (") + typeOf(e) + QStringLiteral(")."));
    }
}
