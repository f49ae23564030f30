/*
 * Sorts each message from a LAN peer by its type and turns it into database writes, quarantine
 * records, handler calls or a reply. File and history messages are settled in handle; the rest
 * goes through handleData, which decodes batches and sends events down the v2 or the legacy path,
 * both ending in the database's inbound apply. The Outcome carries the counts of applied and
 * quarantined events and a code for a drop. From it handle keeps a tally per peer, which the
 * peer's history mark is answered from, so a peer's messages have to be handled in the order they
 * were sent.
 */
#include "services/lan/lan_sync_inbound.h"

#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "runtime/halvyra_error.h"
#include "runtime/json_writer.h"
#include "services/app_event_bus.h"
#include "services/lan/lan_history_acks.h"
#include "services/clinical_resources/clinical_resource_support.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/local_db/local_db_inbound_apply.h"
#include "services/local_db/local_db_service.h"
#include "services/perf/clinical_stall_watch.h"
#include "services/perf/cooperative_pacer.h"
#include "services/sync/authenticated_sync_context.h"
#include "services/sync/default_sync_inbound_adapter.h"
#include "services/sync/sync_admission_roster.h"
#include "services/sync/sync_admission_deferred_peers.h"
#include "services/sync/sync_inbound_quarantine.h"
#include "services/sync/sync_legacy_timestamp.h"
#include "services/sync/sync_peer_batch_codec.h"
#include "storage/database.h"

#include <QThread>
#include <future>
#include <pthread.h>

namespace {

const QString kTransport = QStringLiteral("lan");
const QString kStallSection = QStringLiteral("lan-inbound-batch");

// Logs the fixed code alone, without the peer or any of the message's content.
void logCode(const char* code)
{
    HV_DEBUG("", QStringLiteral("LanSync: inbound message dropped [") + QLatin1String(code) + u']');
}

// Names where a quarantined or applied event came from: peer "A1" and event "e7" give "lan:A1:e7".
// Where no event id is known, the payload's hash takes its place.
QString sourceRef(const QString& peerId, const QString& idOrHash) { return QStringLiteral("lan:") + peerId + u':' + idOrHash; }

// True only for the exact v2 form: the five members below, an empty payload object and an object
// under sync_event_v2. Members the transport adds are skipped, so five own members plus a
// transport one still count 5. A message without its timestamp counts 4 and fails, and one
// unlisted member fails at once.
bool isV2Canonical(const JsonObject& message)
{
    static const QStringList members{QStringLiteral("type"), QStringLiteral("event_type"), QStringLiteral("payload"),
                                     QStringLiteral("timestamp"), QStringLiteral("sync_event_v2")};
    int own = 0;
    for (auto it = message.begin(); it != message.end(); ++it) {
        if (SyncPeerBatchCodec::isTransportMember(it->first))
            continue;
        if (!members.contains(it->first))
            return false;
        ++own;
    }
    const JsonValue& payload = message.value(QStringLiteral("payload"));
    return own == members.size() && payload.isObject() && payload.toObject().isEmpty()
           && message.value(QStringLiteral("sync_event_v2")).isObject();
}

}  // namespace

LanSyncInbound::LanSyncInbound(LocalDbService& db, std::shared_ptr<SyncAdmissionRoster> roster)
    : _db(db), _roster(std::move(roster))
{
    // A single thread decodes, and the negative expiry keeps it alive between batches instead of
    // starting a new one after each idle spell.
    _decoder.setMaxThreadCount(1);
    _decoder.setExpiryTimeout(-1);
    // With one thread, pulses run one at a time in the order they were queued.
    _pulses.setMaxThreadCount(1);
}

LanSyncInbound::~LanSyncInbound()
{
    // Queued pulses hold their own copy of the handler and may still run until this wait returns,
    // so whatever the handler refers to must outlive this destructor.
    _pulses.waitForDone();
    _decoder.waitForDone();
}

void LanSyncInbound::setSyncPulseHandler(std::function<void(const JsonObject&)> handler) { _pulse = std::move(handler); }

// The lock covers only the swap. A message being handled works on its own copy, so the old handler
// may still be running after this returns.
void LanSyncInbound::setMediaHandler(std::function<void(const JsonObject&)> handler)
{
    std::lock_guard lock(_mediaMutex);
    _media = std::move(handler);
}

void LanSyncInbound::setFileHandler(FileHandler handler)
{
    std::lock_guard lock(_mediaMutex);
    _files = std::move(handler);
}

void LanSyncInbound::setHistoryAcks(std::shared_ptr<LanHistoryAcks> acks) { _acks = std::move(acks); }

LanSyncInbound::Outcome LanSyncInbound::handle(const QString& peerId, const JsonObject& message, qsizetype bytes,
                                               const std::function<bool()>& sessionCurrent,
                                               const std::function<bool(const JsonObject&)>& reply, quint64 session)
{
    // File messages are matched by prefix, so any type starting with FILE_ reaches the file
    // handler, including ones this code does not know by name.
    const QString type = message.value(QStringLiteral("type")).toString();
    if (type.startsWith(QLatin1String("FILE_")) || type == QLatin1String("REQUEST_FILE")) {
        if (sessionCurrent && !sessionCurrent())
            return Outcome{0, 0, QStringLiteral("lan_session_stale")};
        // Copied under the lock and called outside it, so a slow file transfer does not hold up
        // the setters, and a handler may itself replace the handler without a deadlock.
        FileHandler files;
        {
            std::lock_guard lock(_mediaMutex);
            files = _files;
        }
        if (!files) {
            logCode("lan_media_not_handled");
            return Outcome{0, 0, QStringLiteral("lan_media_not_handled")};
        }
        try {
            // The handler gets the reply function and the session check along with the message, so
            // it can answer the peer and notice a session that has ended. An exception from it
            // becomes a drop code and goes no further.
            files(peerId, session, message, reply, sessionCurrent);
        } catch (...) {
            logCode("lan_media_failed");
            return Outcome{0, 0, QStringLiteral("lan_media_failed")};
        }
        return Outcome{};
    }
    if (type == QLatin1String("SYNC_HISTORY_MARK")) {
        const QString passId = message.value(QStringLiteral("pass_id")).toString();
        // A pass id of 1 to 64 characters is taken; at 65 the mark is dropped and the peer gets no
        // answer to it.
        if (passId.isEmpty() || passId.size() > 64)
            return Outcome{0, 0, QStringLiteral("lan_history_mark_malformed")};
        const JsonValue& announced = message.value(QStringLiteral("events"));
        // A count that is missing, not an integer or negative can't be checked, so the pass is
        // treated as short from the start.
        bool wasShort = !announced.isInteger() || announced.toInteger() < 0;
        {
            std::lock_guard lock(_shortMutex);
            wasShort = _short.take(peerId) || wasShort || _pageEvents.take(peerId) < announced.toInteger();
        }
        // The peer learns here whether its pass arrived whole. With 120 events announced and 100
        // counted, the ack says the pass was not applied, and so it does when a data message of
        // the peer was dropped on the way.
        if (reply)
            reply(LanHistoryAcks::ack(passId, !wasShort));
        return Outcome{};
    }
    if (type == QLatin1String("SYNC_HISTORY_ACK")) {
        const QString passId = message.value(QStringLiteral("pass_id")).toString();
        const QString status = message.value(QStringLiteral("status")).toString();
        // Any status other than "applied" is delivered as false, so an unknown word never counts
        // as success. Malformed pass ids are passed over in silence.
        if (_acks && !passId.isEmpty() && passId.size() <= 64)
            _acks->deliver(peerId, passId, status == QLatin1String("applied"));
        return Outcome{};
    }
    Outcome out = handleData(peerId, message, bytes, sessionCurrent);
    if (type == QLatin1String("SYNC_EVENT_BATCH")) {
        // Every page event ends applied, stale, duplicate or quarantined unless the message was
        // dropped (counted short below); a batch quarantined whole counts its declared events.
        const qint64 declared =
            message.value(QStringLiteral("sync_batch_v2")).toObject().value(QStringLiteral("events")).toArray().size();
        std::lock_guard lock(_shortMutex);
        // Only batches add to this count; single events do not. A batch of 50 that is quarantined
        // whole comes back as quarantined 1, and the larger number, 50, is added. A batch whose
        // events member is no array declares 0, and then the outcome's own count is used.
        _pageEvents[peerId] += std::max<qint64>(declared, out.applied + out.quarantined);
    }
    // A data message dropped unapplied leaves this device short of what the peer sent.
    const bool data = type == QLatin1String("SYNC_EVENT") || type == QLatin1String("SYNC_EVENT_BATCH");
    // Only drops that leave no trace of the events here mark the peer short. Quarantined messages
    // are on record, and pulses or unknown types carry no history, so neither belongs in this
    // list. A new drop code for lost events has to be added here, or the peer's mark will not see
    // it.
    if (data && (out.dropped == QLatin1String("lan_database_unavailable") || out.dropped == QLatin1String("lan_apply_failed")
                 || out.dropped == QLatin1String("lan_session_stale") || out.dropped == QLatin1String("lan_quarantine_failed"))) {
        std::lock_guard lock(_shortMutex);
        // Setting the flag again changes nothing: one drop or ten make the same short pass.
        _short.insert(peerId, true);
    }
    return out;
}

LanSyncInbound::Outcome LanSyncInbound::handleData(const QString& peerId, const JsonObject& message, qsizetype bytes,
                                                   const std::function<bool()>& sessionCurrent)
{
    // An empty session check counts as current, so a caller without a session can still hand in
    // messages.
    const auto current = [&] { return !sessionCurrent || sessionCurrent(); };
    if (!current()) {
        logCode("lan_session_stale");
        return Outcome{0, 0, QStringLiteral("lan_session_stale")};
    }
    const QString type = message.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("SYNC_EVENT_BATCH")) {
        QList<JsonObject> envelopes;
        QString failure;
        // Catches everything and leaves the result in failure. On the worker an escaping exception
        // would end the process, and done would never be set for the thread that waits on it.
        const auto decode = [&message, &envelopes, &failure] {
            try {
                envelopes = SyncPeerBatchCodec::decodeV2(message);
            } catch (const FormatError& e) {
                failure = e.message();
            } catch (...) {
                failure = QStringLiteral("sync_peer_batch_invalid");
            }
        };
        // The size is the one the caller passed in, and a batch of exactly the limit already goes
        // to the worker.
        if (bytes >= BatchDecodeWorkerBytes) {
            // Large batches are decoded on a worker of their own, off the inbound thread.
            std::promise<void> done;
            std::future<void> finished = done.get_future();
            _decoder.start([&decode, &done] {
                QThread::currentThread()->setObjectName(batchDecodeThreadName());
                pthread_setname_np(pthread_self(), "lan-batch-decode");
                decode();
                done.set_value();
            });
            // The worker borrows message, envelopes and failure by reference from this call, so
            // the call must not return before the decoding ends. Waiting also keeps the order: the
            // next message is not begun while this one is being decoded.
            finished.wait();
        } else {
            decode();
        }
        // Asked again because decoding a large batch takes time. If the session ended meanwhile,
        // the batch is neither applied nor quarantined.
        if (!current()) {
            logCode("lan_session_stale");
            return Outcome{0, 0, QStringLiteral("lan_session_stale")};
        }
        // A batch that can't be decoded is quarantined as one message, with the decoder's text as
        // its code; none of its events is tried singly.
        if (!failure.isEmpty())
            return quarantineMessage(peerId, failure, JsonValue(message));
        return applyEnvelopes(peerId, envelopes, JsonValue(), sessionCurrent);
    }
    if (type == QLatin1String("SYNC_EVENT")) {
        const QString eventType = message.value(QStringLiteral("event_type")).toString();
        // Either sign of v2 is enough to demand the whole v2 form. A message that carries
        // sync_event_v2 under another event type is quarantined here and can't slip into the
        // looser legacy path.
        if (eventType == QLatin1String("sync_v2_only") || message.contains(QStringLiteral("sync_event_v2"))) {
            if (eventType != QLatin1String("sync_v2_only") || !isV2Canonical(message))
                return quarantineMessage(peerId, QStringLiteral("invalid_v2_envelope"), JsonValue(message));
            // A single event brings the message's timestamp along as its source time; a batch
            // passes a null value and has none.
            return applyEnvelopes(peerId, {message.value(QStringLiteral("sync_event_v2")).toObject()},
                                  message.value(QStringLiteral("timestamp")), sessionCurrent);
        }
        const JsonValue& payload = message.value(QStringLiteral("payload"));
        if (eventType == QLatin1String("sync_pulse")) {
            if (!payload.isObject()) {
                logCode("lan_pulse_malformed");
                return Outcome{0, 0, QStringLiteral("lan_pulse_malformed")};
            }
            if (auto pulse = _pulse) {
                const JsonObject copy = payload.toObject();
                // Runs on the pulse thread so that a slow handler does not hold back the messages
                // behind it. The payload and the handler are captured by value, since the message
                // may be gone by then. The empty Outcome returned below means queued, not done.
                _pulses.start([pulse, copy] {
                    try {
                        pulse(copy);
                    } catch (...) {
                        HV_DEBUG("", QStringLiteral("LanSync: sync pulse handling failed [lan_pulse_failed]"));
                    }
                });
                return Outcome{};
            }
            logCode("lan_pulse_unhandled");
            return Outcome{0, 0, QStringLiteral("lan_pulse_unhandled")};
        }
        if (eventType == QLatin1String("drive_account_changed"))
            return driveAccountChanged(peerId, payload);
        if (eventType == QLatin1String("device_list_update")) {
            // Peers never change a device's standing: the registry's roster does. A peer's word
            // that the list changed (a device approved or revoked there) only has the roster read
            // again (rate-limited), so that this device admits or refuses as the registry says.
            _roster->reportUnknownDevice();
            logCode("lan_device_list_ignored");
            return Outcome{0, 0, QStringLiteral("lan_device_list_ignored")};
        }
        if (eventType.isEmpty() || !payload.isObject())
            return quarantineMessage(peerId, QStringLiteral("invalid_legacy_payload"), JsonValue(message));
        return applyLegacy(peerId, eventType, payload.toObject(), sessionCurrent);
    }
    // The status only informs the app: it is emitted on the event bus when there is one and
    // changes no records. The peer id comes from the session, not from the message.
    if (type == QLatin1String("SYNC_HISTORY_STATUS")) {
        try {
            const auto [unavailable, status] = SyncPeerBatchCodec::decodeHistoryStatus(message);
            HV_DEBUG("", QStringLiteral("LanSync: peer history status received [") + status + u']');
            if (AppEventBus* bus = _db.eventBus())
                bus->emit(QStringLiteral("SYNC_HISTORY_STATUS"),
                          JsonObject{{QStringLiteral("status"), JsonValue(status)},
                                     {QStringLiteral("exact_envelope_unavailable"), JsonValue(qint64(unavailable))},
                                     {QStringLiteral("peer_device_id"), JsonValue(peerId)}});
            return Outcome{};
        } catch (...) {
            logCode("lan_history_status_malformed");
            return Outcome{0, 0, QStringLiteral("lan_history_status_malformed")};
        }
    }
    if (type == QLatin1String("MEDIA_SYNC") || type == QLatin1String("MEDIA_REQUEST")) {
        std::function<void(const JsonObject&)> media;
        {
            std::lock_guard lock(_mediaMutex);
            media = _media;
        }
        if (!media) {
            logCode("lan_media_not_handled");
            return Outcome{0, 0, QStringLiteral("lan_media_not_handled")};
        }
        // Handled before the next message of any peer, so that one peer's files are taken in
        // the order they came.
        try {
            media(message);
        } catch (...) {
            logCode("lan_media_failed");
            return Outcome{0, 0, QStringLiteral("lan_media_failed")};
        }
        return Outcome{};
    }
    // Unknown types are dropped with a code and not quarantined.
    logCode("lan_message_unknown");
    return Outcome{0, 0, QStringLiteral("lan_message_unknown")};
}

// Records a message that can't be taken apart into events. It has no event id, so the hash stands
// both as the payload hash and in the source reference. The Outcome counts 1 however many events
// the message held.
LanSyncInbound::Outcome LanSyncInbound::quarantineMessage(const QString& peerId, const QString& code, const JsonValue& message)
{
    const std::optional<LocalDbReadBinding> binding = _db.captureReadBinding();
    if (!binding)
        return Outcome{0, 0, QStringLiteral("lan_database_unavailable")};
    const QString hash = DefaultSyncInboundAdapter::bestEffortHash(message);
    try {
        _db.inboundApply().recordInboundQuarantine(code, std::nullopt, hash, sourceRef(peerId, hash), kTransport, binding);
    } catch (...) {
        return Outcome{0, 0, QStringLiteral("lan_quarantine_failed")};
    }
    HV_DEBUG("", QStringLiteral("LanSync: inbound message quarantined [") + code.left(64) + u']');
    return Outcome{0, 1, QString()};
}

// Works in three passes: every envelope is prepared, the bills among them are judged together,
// then the events are applied one by one in the order given. An envelope refused in the first pass
// is quarantined alone and the others go on.
LanSyncInbound::Outcome LanSyncInbound::applyEnvelopes(const QString& peerId, const QList<JsonObject>& envelopes,
                                                       const JsonValue& timestamp,
                                                       const std::function<bool()>& sessionCurrent)
{
    Outcome out;
    // Captured once and handed to every quarantine and apply call below, so the whole batch is
    // tied to the same database binding.
    const std::optional<LocalDbReadBinding> binding = _db.captureReadBinding();
    if (!binding || !_roster) {
        out.dropped = QStringLiteral("lan_database_unavailable");
        logCode("lan_database_unavailable");
        return out;
    }
    const SyncTenantBinding tenants = _db.commitPath().loadAuthenticatedSyncTenantBinding();
    AuthenticatedSyncContext::Fields fields;
    fields.transport = SyncTransport::lan;
    fields.primaryTenantNamespace = binding->tenantNamespace();
    fields.acceptedTenantNamespaces = tenants.acceptedTenantNamespaces;
    fields.authenticatedPeerDeviceId = peerId;
    // The time is optional: a value that is not text, or text that does not parse, leaves the
    // field unset and the event is still processed.
    if (timestamp.isString()) {
        try {
            fields.sourceTimestamp = SyncLegacyTimestamp::parseUtc(timestamp, SyncEpochUnit::rejectNumeric);
        } catch (...) {
        }
    }
    fields.legacyEpochUnit = SyncEpochUnit::milliseconds;
    // The apply engine admits the source against the roster in force and holds an event whose
    // source the roster does not list yet, to apply it once the roster lists it.
    fields.admissionRegistry = std::make_shared<const SyncAdmissionDeferredPeers>(_roster->current());
    const AuthenticatedSyncContext context(std::move(fields));
    // The clock belongs to the database service, so the shared pointer gets a deleter that does
    // nothing. The adapter must therefore not outlive the service.
    const DefaultSyncInboundAdapter adapter(std::shared_ptr<const Clock>(&_db.clock(), [](const Clock*) {}),
                                            ClinicalResourceSupport::dentalSupportTable());
    LocalDbInboundApply& inbound = _db.inboundApply();

    QList<PreparedSyncEvent> ready;
    for (const JsonObject& envelope : envelopes) {
        const SyncInboundPreparation prepared = adapter.prepareV2(context, JsonValue(envelope));
        if (const auto* refused = std::get_if<QuarantinedSyncEvent>(&prepared)) {
            inbound.recordInboundQuarantine(refused->code, refused->eventId, refused->payloadHash,
                                            sourceRef(peerId, refused->eventId.value_or(refused->payloadHash)), kTransport,
                                            binding);
            ++out.quarantined;
            continue;
        }
        ready.append(std::get<PreparedSyncEvent>(prepared));
    }
    // The bill gate: a peer that is not an administrator may only create bills.
    QList<SyncEventRecord> bills;
    for (const PreparedSyncEvent& e : ready)
        if (e.record.entityType() == SyncEntityType::bill)
            bills.append(e.record);
    // One answer covers all bills of the batch, given before any of its events is applied. When it
    // is no, every bill is quarantined and the rest still applies: of 10 prepared events with 3
    // bills, 3 are quarantined and 7 go on.
    const bool billsAllowed = bills.isEmpty() || inbound.canApplyCanonicalBillEventsFromPeer(bills, peerId);

    CooperativePacer pacer;
    const QString tenant = binding->tenantNamespace();
    LocalDbService* db = &_db;
    for (const PreparedSyncEvent& e : ready) {
        if (sessionCurrent && !sessionCurrent())
            break;
        const QString ref = sourceRef(peerId, e.record.id());
        if (!billsAllowed && e.record.entityType() == SyncEntityType::bill) {
            inbound.recordInboundQuarantine(QStringLiteral("bill_authority_denied"), e.record.id(), std::nullopt, ref,
                                            kTransport, binding);
            ++out.quarantined;
            continue;
        }
        try {
            const SyncApplyResult result = ClinicalStallWatch::guard(kStallSection, [&] {
                return inbound.applySyncEvent(e.record,
                                              SyncInboundQuarantine::writer(e.record.id(), tenant, ref, kTransport,
                                                                            [db] { return db->clock().now(); }),
                                              binding, e.policy);
            });
            // Every outcome but quarantined counts as applied, so stale and duplicate events are
            // in that number too.
            if (result.outcome() == SyncApplyOutcome::quarantined)
                ++out.quarantined;
            else
                ++out.applied;
        } catch (const std::exception& failure) {
            // The event stays unapplied; the peer's next reconciliation pass offers it again.
            const auto* known = dynamic_cast<const HalvyraError*>(&failure);
            // Only the error's type name is logged; its text is left out.
            HV_DEBUG("", QStringLiteral("LanSync: inbound apply failed (")
                             + (known ? QString::fromLatin1(known->typeName()) : QStringLiteral("unknown")) + QStringLiteral(")."));
            // Stops at the first failure and keeps what was done. If the third of five events
            // fails, applied is 2, the last two are not tried, and the code makes handle mark the
            // peer short.
            out.dropped = QStringLiteral("lan_apply_failed");
            break;
        }
        pacer.breathe();
    }
    return out;
}

// The legacy path takes one event and prepares it from its type and payload. Unlike applyEnvelopes
// it uses the roster as it stands, without the wrapper that defers sources not yet listed.
LanSyncInbound::Outcome LanSyncInbound::applyLegacy(const QString& peerId, const QString& eventType,
                                                    const JsonObject& payload, const std::function<bool()>& sessionCurrent)
{
    Outcome out;
    const std::optional<LocalDbReadBinding> binding = _db.captureReadBinding();
    if (!binding || !_roster) {
        out.dropped = QStringLiteral("lan_database_unavailable");
        return out;
    }
    const SyncTenantBinding tenants = _db.commitPath().loadAuthenticatedSyncTenantBinding();
    AuthenticatedSyncContext::Fields fields;
    fields.transport = SyncTransport::lan;
    fields.primaryTenantNamespace = binding->tenantNamespace();
    fields.acceptedTenantNamespaces = tenants.acceptedTenantNamespaces;
    fields.authenticatedPeerDeviceId = peerId;
    // Both times come from this device's clock, so nothing the peer wrote outside the payload sets
    // them.
    fields.sourceTimestamp = _db.clock().now();
    fields.authenticatedReceiveTime = _db.clock().now();
    fields.legacyEpochUnit = SyncEpochUnit::milliseconds;
    fields.admissionRegistry = _roster->current();
    const AuthenticatedSyncContext context(std::move(fields));
    const DefaultSyncInboundAdapter adapter(std::shared_ptr<const Clock>(&_db.clock(), [](const Clock*) {}),
                                            ClinicalResourceSupport::dentalSupportTable());
    LocalDbInboundApply& inbound = _db.inboundApply();
    const SyncInboundPreparation prepared = adapter.prepareLegacy(context, eventType, payload);
    if (const auto* refused = std::get_if<QuarantinedSyncEvent>(&prepared)) {
        inbound.recordInboundQuarantine(refused->code, refused->eventId, refused->payloadHash,
                                        sourceRef(peerId, refused->eventId.value_or(refused->payloadHash)), kTransport,
                                        binding);
        out.quarantined = 1;
        return out;
    }
    const PreparedSyncEvent& e = std::get<PreparedSyncEvent>(prepared);
    const QString ref = sourceRef(peerId, e.record.id());
    if (e.record.entityType() == SyncEntityType::bill && !inbound.canApplyCanonicalBillEventsFromPeer({e.record}, peerId)) {
        inbound.recordInboundQuarantine(QStringLiteral("bill_authority_denied"), e.record.id(), std::nullopt, ref, kTransport,
                                        binding);
        out.quarantined = 1;
        return out;
    }
    // Last check before the write. A refusal above is recorded even if the session has ended by
    // now, but an event is not applied for a stale session.
    if (sessionCurrent && !sessionCurrent())
        return Outcome{0, 0, QStringLiteral("lan_session_stale")};
    LocalDbService* db = &_db;
    const SyncApplyResult result = ClinicalStallWatch::guard(kStallSection, [&] {
        return inbound.applySyncEvent(e.record,
                                      SyncInboundQuarantine::writer(e.record.id(), binding->tenantNamespace(), ref, kTransport,
                                                                    [db] { return db->clock().now(); }),
                                      binding, e.policy);
    });
    (result.outcome() == SyncApplyOutcome::quarantined ? out.quarantined : out.applied) = 1;
    return out;
}

LanSyncInbound::Outcome LanSyncInbound::driveAccountChanged(const QString& peerId, const JsonValue& payload)
{
    if (!payload.isObject())
        return quarantineMessage(peerId, QStringLiteral("invalid_legacy_payload"), payload);
    const JsonObject p = payload.toObject();
    const QString deviceId = p.value(QStringLiteral("device_id")).toString().trimmed();
    if (deviceId.isEmpty())
        return Outcome{0, 0, QStringLiteral("lan_drive_account_malformed")};
    // Only the device itself announces its Drive account: the session peer must be the device
    // the payload names (by its local id or its registry id).
    bool sameDevice = deviceId == peerId;
    // The payload may name the device by its other id. The roster entry is looked up by the
    // session's peer id and then asked whether it answers to the named one; without a roster or an
    // entry the message is refused.
    if (!sameDevice && _roster) {
        const auto peers = _roster->current();
        const SyncAdmissionPeer* entry = peers->find(peerId);
        sameDevice = entry && entry->answersTo(deviceId);
    }
    if (!sameDevice) {
        logCode("lan_drive_account_peer_mismatch");
        return Outcome{0, 0, QStringLiteral("lan_drive_account_peer_mismatch")};
    }
    // A member that is missing or not a string reads as empty text, which the statement below
    // allows for.
    const auto textOf = [&p](const char* key) {
        const JsonValue& v = p.value(QString::fromLatin1(key));
        return v.isString() ? v.toString() : QString();
    };
    const QString name = textOf("device_name");
    const QString email = textOf("new_email").trimmed().toLower();
    const QString updatedAt = textOf("updated_at");
    const std::shared_ptr<Database> database = _db.database();
    if (!database)
        return Outcome{0, 0, QStringLiteral("lan_database_unavailable")};
    try {
        // A row changes only when the stored time is not later than the new one. Times are
        // compared as text, so the order holds only while they share one format. An empty new time
        // can't replace a dated row, an equal time writes again, and an empty name keeps the
        // stored name.
        database->execute(
            QStringLiteral("INSERT INTO authorized_devices (device_id, name, google_drive_account_email, "
                           "google_drive_account_updated_at) VALUES (?1, ?2, ?3, ?4) ON CONFLICT(device_id) DO UPDATE SET "
                           "google_drive_account_email = excluded.google_drive_account_email, "
                           "google_drive_account_updated_at = excluded.google_drive_account_updated_at, "
                           "name = COALESCE(NULLIF(excluded.name, ''), authorized_devices.name) "
                           "WHERE COALESCE(authorized_devices.google_drive_account_updated_at, '') <= "
                           "excluded.google_drive_account_updated_at"),
            {deviceId, name, email, updatedAt});
    } catch (...) {
        logCode("lan_drive_account_write_failed");
        return Outcome{0, 0, QStringLiteral("lan_drive_account_write_failed")};
    }
    // Listeners get the payload as the peer sent it, not the trimmed and lower-cased address that
    // was stored.
    if (AppEventBus* bus = _db.eventBus())
        bus->emit(QStringLiteral("drive_account_changed"), p);
    return Outcome{1, 0, QString()};
}
