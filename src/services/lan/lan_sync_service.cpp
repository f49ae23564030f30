/*
 * Puts a synchronous, callable-from-any-thread face on a LanSyncEngine that lives on its own
 * QThread. The constructor builds the engine, moves it to that thread and starts the event loop;
 * public calls then hop over through onNetworkThread and block until the engine has answered,
 * except two counters read directly. Work that should not hold up the sockets, such as reading the
 * identity or encoding events, is done on the caller's thread before the hop. The roster's write
 * listener is the one path that posts to the engine without waiting. The destructor undoes all
 * this in a fixed order.
 */
#include "services/lan/lan_sync_service.h"

#include "runtime/state_error.h"
#include "services/lan/lan_sync_engine.h"
#include "services/sync/sync_event_record.h"
#include "services/sync/sync_peer_batch_codec.h"
#include "services/sync/sync_admission_roster.h"
#include "services/transport/clinical_transport_authorization.h"

#include <QThread>

LanSyncService::LanSyncService(ClinicalTransportAuthorization& authorization, std::shared_ptr<SyncAdmissionRoster> roster,
                               std::shared_ptr<DeviceKeyGateway> keys, const ProtocolV2Crypto& crypto,
                               const DeviceSignatureVerifier& verifier, const Clock& clock, Environment environment,
                               Config config)
    : _authorization(authorization), _roster(std::move(roster)), _thread(std::make_unique<QThread>())
{
    _thread->setObjectName(QStringLiteral("lan-sync"));
    // Copied before `environment` is moved into the engine's dependencies below; start() calls
    // this copy on its caller's thread.
    _identity = environment.identity;
    LanSyncEngine::Dependencies deps;
    deps.authorization = &authorization;
    deps.roster = _roster;
    deps.keys = std::move(keys);
    deps.crypto = &crypto;
    deps.verifier = &verifier;
    deps.clock = &clock;
    deps.environment = std::move(environment);
    deps.config = std::move(config);
    _engine = new LanSyncEngine(std::move(deps));
    // From here on the engine's queued calls run on the network thread, so it is also deleted
    // there and not by a smart pointer here.
    _engine->moveToThread(_thread.get());
    _thread->start();
    if (_roster) {
        // A change of roster ends every session; peers that are still listed handshake again.
        LanSyncEngine* engine = _engine;
        _rosterListener = _roster->addWriteListener([engine] {
            // Queued, not blocking: whoever writes the roster does not wait for the sessions to
            // close.
            QMetaObject::invokeMethod(engine, [engine] { engine->closeSessions("roster_changed"); }, Qt::QueuedConnection);
        });
    }
}

LanSyncService::~LanSyncService()
{
    // The listener goes first because it captures the raw engine pointer. The engine is then
    // deleted while its event loop still runs, since the blocking call needs that loop, and only
    // then is the thread stopped. Destroying the service on the network thread itself would
    // deadlock in that call.
    if (_roster)
        _roster->removeWriteListener(_rosterListener);
    LanSyncEngine* engine = _engine;
    QMetaObject::invokeMethod(engine, [engine] { delete engine; }, Qt::BlockingQueuedConnection);
    _thread->quit();
    _thread->wait();
}

// Callers' lambdas may capture locals by reference because the call does not return before `f` has
// run.
template <typename F>
auto LanSyncService::onNetworkThread(F&& f) const
{
    using R = std::invoke_result_t<F>;
    // A blocking queued call to the current thread would wait for itself forever, so code already
    // on the network thread runs `f` directly.
    if (QThread::currentThread() == _thread.get())
        return f();
    if constexpr (std::is_void_v<R>) {
        QMetaObject::invokeMethod(_engine, std::forward<F>(f), Qt::BlockingQueuedConnection);
    } else {
        // The result is created first and assigned on the other thread, so a returned type must be
        // default-constructible and assignable.
        R result{};
        QMetaObject::invokeMethod(_engine, [&] { result = f(); }, Qt::BlockingQueuedConnection);
        return result;
    }
}

void LanSyncService::start(const QString& clinicGroupId)
{
    // The lease generation is taken before anything slow, handed to the engine, and checked again
    // at the end, so a lease that changes during the identity read or the bind does not pass as a
    // successful start.
    const std::uint64_t generation = _authorization.requireCurrent();
    std::lock_guard lock(_mutex);
    // Read on the caller's thread: the identity comes from the database and the device key.
    std::optional<LocalIdentity> identity = _identity ? _identity() : std::nullopt;
    // Blank counts as missing: a clinic code of two spaces trims to empty and is refused, as is
    // the default key generation 0.
    if (!identity || identity->registryDeviceId.isEmpty() || identity->localDeviceId.isEmpty()
        || identity->signingKeyId.isEmpty() || identity->keyGeneration < 1 || identity->clinicCode.trimmed().isEmpty()
        || clinicGroupId.trimmed().isEmpty())
        throw StateError(QStringLiteral("lan_identity_unavailable"));
    LanSyncEngine* engine = _engine;
    const bool started = onNetworkThread([&] { return engine->start(clinicGroupId, *identity, generation); });
    // Done before the failure check so the code is also overwritten when the bind fails. QString
    // detaches before writing, so a copy held elsewhere keeps its text.
    identity->clinicCode.fill(u'\0');
    identity->clinicCode.clear();
    if (!started)
        throw StateError(QStringLiteral("lan_bind_failed"));
    _authorization.ensureCurrent(generation);
}

void LanSyncService::sendDiscovery()
{
    LanSyncEngine* engine = _engine;
    onNetworkThread([engine] { engine->sendDiscovery(); });
}

int LanSyncService::sendToConnectedPeers(const JsonObject& message)
{
    LanSyncEngine* engine = _engine;
    return onNetworkThread([engine, &message] { return engine->broadcast(message); });
}

int LanSyncService::broadcastCommittedSyncEvents(const QList<SyncEventRecord>& events)
{
    if (events.isEmpty() || !_authorization.isAuthorized())
        return 0;
    // Encoded on the caller's thread; the network thread only seals and queues.
    QList<JsonObject> messages;
    messages.reserve(events.size());
    for (const SyncEventRecord& e : events) {
        try {
            messages.append(SyncPeerBatchCodec::encodeEventV2(e));
        } catch (...) {
            // With events A, B, C and B failing to encode, only A is sent.
            break;  // commit order: nothing after an event that cannot be sent is pushed
        }
    }
    LanSyncEngine* engine = _engine;
    return onNetworkThread([engine, &messages] { return engine->broadcastEvents(messages); });
}

void LanSyncService::runReconcileTick()
{
    LanSyncEngine* engine = _engine;
    onNetworkThread([engine] { engine->reconcileTick(); });
}

// The engine and its thread outlive this call; only the destructor ends them. On the network
// thread the wait is skipped, because a worker blocked on a hop to that thread could never finish.
void LanSyncService::dispose()
{
    LanSyncEngine* engine = _engine;
    onNetworkThread([engine] { engine->shutdown("disposed"); });
    // Off the network thread, the workers still running a callback are let finish.
    if (QThread::currentThread() != _thread.get())
        engine->waitForWorkers();
}

int LanSyncService::connectedPeerCount() const
{
    // Answers 0 as soon as the lease lapses, even if the engine has yet to close its sockets.
    if (!_authorization.isAuthorized())
        return 0;
    return _engine->peerCount();
}

QList<LanSyncLink::Session> LanSyncService::connectedSessions() const
{
    if (!_authorization.isAuthorized())
        return {};
    LanSyncEngine* engine = _engine;
    return onNetworkThread([engine] { return engine->sessions(); });
}

bool LanSyncService::sendAccessResponse(const QString& deviceId, const QString& status)
{
    LanSyncEngine* engine = _engine;
    return onNetworkThread([engine, &deviceId, &status] { return engine->accessResponse(deviceId, status); });
}

void LanSyncService::setAccessRequestHandler(AccessRequestHandler handler)
{
    LanSyncEngine* engine = _engine;
    onNetworkThread([engine, &handler] { engine->setAccessRequestHandler(std::move(handler)); });
}

quint16 LanSyncService::sessionPort() const
{
    LanSyncEngine* engine = _engine;
    return onNetworkThread([engine] { return engine->sessionPort(); });
}

quint16 LanSyncService::discoveryPort() const
{
    LanSyncEngine* engine = _engine;
    return onNetworkThread([engine] { return engine->discoveryPort(); });
}

bool LanSyncService::isRunning() const
{
    LanSyncEngine* engine = _engine;
    return onNetworkThread([engine] { return engine->isRunning(); });
}

void LanSyncService::runMaintenance()
{
    LanSyncEngine* engine = _engine;
    onNetworkThread([engine] { engine->maintenance(); });
}

int LanSyncService::unauthenticatedConnections() const { return _engine->unauthenticatedCount(); }

void LanSyncService::connectTo(const QHostAddress& address, quint16 port)
{
    LanSyncEngine* engine = _engine;
    onNetworkThread([engine, address, port] { engine->connectTo(address, port); });
}
