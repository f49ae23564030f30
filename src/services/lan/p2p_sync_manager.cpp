/*
 * Guards a LAN link so that it runs for one clinic group at a time and is used only while a
 * transport authorization is current. initialize() starts the link and records the group in _scope
 * last; dispose() clears _scope first, so the methods that check it treat LAN as stopped during
 * both transitions. Settings, listeners and the file transfer can be set before a start. Outgoing
 * calls check the authorization first, then take the state lock to look at _link and _scope. Work
 * that may be long or call back, such as a reconciliation pass, runs on a copy taken under that
 * lock, after releasing it.
 */
#include "services/lan/p2p_sync_manager.h"

#include "services/lan/lan_file_transfer.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "services/lan/lan_sync_link.h"
#include "services/sync/sync_event_record.h"
#include "services/sync/sync_peer_batch_codec.h"
#include "services/sync/sync_peer_reconciler.h"
#include "services/transport/clinical_transport_authorization.h"
#include "services/transport/clinical_transport_authorization_required.h"

P2PSyncManager::P2PSyncManager(ClinicalTransportAuthorization& authorization, std::shared_ptr<LanSyncLink> link,
                               LocalTime localTime)
    : _authorization(authorization), _link(std::move(link)), _localTime(std::move(localTime))
{
}

// Turns the exception that currentGeneration() throws without an authorization into false. Other
// exceptions pass through to the caller.
bool P2PSyncManager::authorizationCurrent() const
{
    try {
        (void)_authorization.currentGeneration();
        return true;
    } catch (const ClinicalTransportAuthorizationRequired&) {
        return false;
    }
}

void P2PSyncManager::initialize(const QString& clinicGroupId)
{
    // Starting and stopping the link run one at a time, outside the state lock: stopping waits
    // for the link's workers, and a reconciliation pass on one of them takes the state lock.
    std::lock_guard lifecycle(_lifecycleMutex);
    {
        std::lock_guard lock(_mutex);
        // A repeated call for the running group changes nothing, and does not even ask for the
        // authorization.
        if (_scope && *_scope == clinicGroupId)
            return;
    }
    // Read before the try block: if this throws, the link has not been touched and there is
    // nothing to undo.
    const std::uint64_t generation = _authorization.currentGeneration();
    try {
        if (_link) {
            _link->start(clinicGroupId);
            // The handler holds the listener list by shared pointer and not this object, so a
            // request arriving late on a link thread still finds a live list.
            auto listeners = _accessListeners;
            _link->setAccessRequestHandler([listeners](const JsonObject& request) { listeners->notify(request); });
        }
        // Compares against the generation read before the start. If the authorization changed
        // meanwhile, this throws and the handler below takes the link down again, so _scope never
        // records a group started under an older authorization.
        _authorization.ensureCurrent(generation);
    } catch (...) {
        {
            std::lock_guard lock(_mutex);
            _scope.reset();
        }
        if (_link) {
            // A failure while disposing is swallowed so that the rethrow below reports the
            // original start failure.
            try {
                _link->dispose();
            } catch (...) {
            }
        }
        throw;
    }
    std::lock_guard lock(_mutex);
    _scope = clinicGroupId;
}

// Stops in a fixed order: _scope first, so new calls find LAN stopped, then the request handler,
// then the link, and last the file transfer. The link and the transfer are stopped without the
// state lock, because their threads may be waiting for it.
void P2PSyncManager::dispose()
{
    std::lock_guard lifecycle(_lifecycleMutex);
    {
        std::lock_guard lock(_mutex);
        _scope.reset();
    }
    if (_link) {
        _link->setAccessRequestHandler(nullptr);
        _link->dispose();
    }
    std::shared_ptr<LanFileTransfer> files;
    {
        std::lock_guard lock(_mutex);
        files = _files;
    }
    if (files)
        files->reset();  // requests stop; offers and receipts are forgotten
}

void P2PSyncManager::configureFileTransfer(std::shared_ptr<LanFileTransfer> files)
{
    std::lock_guard lock(_mutex);
    _files = std::move(files);
}

// Gives the file transfer only while LAN runs under a current authorization, otherwise null. The
// caller gets its own shared pointer, so the transfer stays alive and is called without the state
// lock, even if configureFileTransfer() replaces it meanwhile.
std::shared_ptr<LanFileTransfer> P2PSyncManager::runningFiles() const
{
    if (!authorizationCurrent())
        return nullptr;
    std::lock_guard lock(_mutex);
    return _scope ? _files : nullptr;
}

void P2PSyncManager::offerFileData(const QString& path, const QString& contentHash)
{
    if (const auto files = runningFiles())
        files->offerFileData(path, contentHash);
}

void P2PSyncManager::requestFileFromPeers(const QString& path)
{
    if (const auto files = runningFiles())
        files->requestFileFromPeers(path);
}

void P2PSyncManager::broadcastFileData(const QString& path)
{
    if (const auto files = runningFiles())
        files->broadcastFileData(path);
}

int P2PSyncManager::connectedPeerCount() const
{
    if (!authorizationCurrent())
        return 0;
    std::lock_guard lock(_mutex);
    return _link && _scope ? _link->connectedPeerCount() : 0;
}

int P2PSyncManager::subscribeAccessRequests(std::function<void(const JsonObject&)> listener)
{
    return _accessListeners->add(std::move(listener));
}

void P2PSyncManager::unsubscribeAccessRequests(int handle) { _accessListeners->remove(handle); }

void P2PSyncManager::configureLocalAdministrator(std::function<bool()> isAdministrator)
{
    std::lock_guard lock(_mutex);
    _isAdministrator = std::move(isAdministrator);
}

bool P2PSyncManager::sendAccessResponse(const QString& deviceId, const QString& status)
{
    if (status != QLatin1String("authorized") && status != QLatin1String("denied"))
        return false;
    if (!authorizationCurrent())
        return false;
    // The administrator check is copied and called without the state lock, so it may itself call
    // methods of this class that take the lock.
    std::function<bool()> isAdministrator;
    {
        std::lock_guard lock(_mutex);
        if (!_link || !_scope)
            return false;
        isAdministrator = _isAdministrator;
    }
    // Only "authorized" needs an administrator; "denied" may come from any device. With no check
    // configured, "authorized" is refused.
    if (status == QLatin1String("authorized") && !(isAdministrator && isAdministrator()))
        return false;
    std::lock_guard lock(_mutex);
    // The link and scope are tested again because dispose() may have cleared the scope while the
    // lock was released for the administrator check.
    return _link && _scope && _link->sendAccessResponse(deviceId, status);
}

bool P2PSyncManager::isInitialized() const
{
    std::lock_guard lock(_mutex);
    return _scope.has_value();
}

void P2PSyncManager::triggerDiscovery()
{
    if (!authorizationCurrent())
        return;
    std::lock_guard lock(_mutex);
    if (_link && _scope)
        _link->sendDiscovery();
}

JsonObject P2PSyncManager::syncEventMessage(const QString& eventType, const JsonObject& payload, const QString& timestamp)
{
    JsonObject message;
    message.insert(QStringLiteral("type"), JsonValue(QStringLiteral("SYNC_EVENT")));
    message.insert(QStringLiteral("event_type"), JsonValue(eventType));
    message.insert(QStringLiteral("payload"), JsonValue(payload));
    message.insert(QStringLiteral("timestamp"), JsonValue(timestamp));
    return message;
}

int P2PSyncManager::broadcastUpdate(const QString& eventType, const JsonObject& payload)
{
    if (!authorizationCurrent())
        return 0;
    std::lock_guard lock(_mutex);
    if (!_link || !_scope)
        return 0;
    // The clock function runs under the state lock, which is not recursive, so it must not call
    // back into methods that take it. Without a clock the timestamp is an empty string.
    return _link->sendToConnectedPeers(syncEventMessage(eventType, payload, _localTime ? _localTime() : QString()));
}

void P2PSyncManager::enqueueCommittedSyncEvents(const QList<SyncEventRecord>& events)
{
    if (events.isEmpty() || !authorizationCurrent())
        return;
    std::shared_ptr<LanSyncLink> link;
    {
        std::lock_guard lock(_mutex);
        if (!_link || !_scope)
            return;
        // The link is shared out of the lock so that the push does not hold up other calls, and it
        // stays alive until the push returns.
        link = _link;
    }
    const QList<SyncEventRecord> copy = events;
    try {
        (void)link->broadcastCommittedSyncEvents(copy);
    } catch (...) {
        HV_DEBUG("", QStringLiteral("LanSync: committed events not pushed [lan_push_failed]"));
    }
}

void P2PSyncManager::configurePeerReconciliation(PeerReconciliation reconcile)
{
    std::lock_guard lock(_mutex);
    _reconcile = std::move(reconcile);
}

// Runs on a link thread when a peer connects. Each early exit answers nullopt; a status event
// comes back only from a pass that returned a report.
std::optional<JsonObject> P2PSyncManager::reconcileConnectedPeer(const QString& peerDeviceId, bool takesCanonicalBatches,
                                                                 std::function<bool()> sessionCurrent,
                                                                 std::function<bool(const JsonObject&)> send)
{
    if (!authorizationCurrent() || !send)
        return std::nullopt;
    PeerReconciliation reconcile;
    {
        std::lock_guard lock(_mutex);
        if (!takesCanonicalBatches) {
            // The insert succeeds only the first time, which limits the notice to one per peer.
            // The peer is recorded before sending, and the send runs under the state lock, so it
            // must not call back into methods that take it.
            if (_upgradeNotified.insert(peerDeviceId).second)
                send(SyncPeerBatchCodec::encodeHistoryStatus(0, QStringLiteral("peer_upgrade_required")));
            return std::nullopt;
        }
        // Forgetting the peer allows a later notice. If one peer connects as unable, unable, able,
        // unable, it is notified on the first and fourth connection.
        _upgradeNotified.erase(peerDeviceId);
        reconcile = _reconcile;
    }
    if (!reconcile)
        return std::nullopt;
    HV_DEBUG("", QStringLiteral("LanSync: Starting exact protocol-2 peer reconciliation."));
    // The pass can call this at any point to learn whether to go on. A missing session check
    // counts as current. It captures this, so the manager must outlive the pass.
    const auto current = [this, sessionCurrent = std::move(sessionCurrent)] {
        return (!sessionCurrent || sessionCurrent()) && authorizationCurrent();
    };
    try {
        const SyncPeerReconciliationReport report = reconcile(peerDeviceId, current, std::move(send));
        // Any status other than complete or incomplete is reported as "interrupted".
        const QString status = report.status == SyncPeerReconciliationStatus::complete     ? QStringLiteral("complete")
                               : report.status == SyncPeerReconciliationStatus::incomplete ? QStringLiteral("peer_history_incomplete")
                                                                                           : QStringLiteral("interrupted");
        JsonObject event;
        event.insert(QStringLiteral("type"), JsonValue(QStringLiteral("SYNC_HISTORY_STATUS")));
        event.insert(QStringLiteral("status"), JsonValue(status));
        event.insert(QStringLiteral("exact_envelope_unavailable"), JsonValue(qint64(report.exactEnvelopeUnavailable)));
        return event;
    } catch (const std::exception& failure) {
        // Only the type name of a known error goes into the log, not its message text.
        const auto* known = dynamic_cast<const HalvyraError*>(&failure);
        HV_DEBUG("", QStringLiteral("LanSync: Exact peer reconciliation failed (")
                         + (known ? QString::fromLatin1(known->typeName()) : QStringLiteral("unknown"))
                         + QStringLiteral(")."));
        return std::nullopt;
    }
}
