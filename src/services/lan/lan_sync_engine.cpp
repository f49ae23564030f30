#include "services/lan/lan_sync_engine.h"

#include "runtime/background_lane.h"
#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "services/lan/lan_discovery_datagram.h"
#include "services/lan/lan_frame_reader.h"
#include "services/lan/lan_session_cipher.h"
#include "services/security/device_key_gateway.h"
#include "services/security/device_signature_verifier.h"
#include "services/security/protocol_v2_crypto.h"
#include "services/security/protocol_v2_framing.h"
#include "services/sync/sync_admission_roster.h"
#include "services/sync/sync_json_wire_preflight.h"
#include "services/transport/clinical_transport_authorization.h"

#include <QNetworkDatagram>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

namespace {

constexpr qsizetype kMaxPlainFrameBytes = 8192;

void logCode(const QString& what, const char* code)
{
    HV_DEBUG("", QStringLiteral("LanSync: ") + what + QStringLiteral(" [") + QLatin1String(code) + u']');
}

std::optional<JsonObject> readPlain(QByteArrayView bytes)
{
    try {
        SyncJsonWirePreflight::validate(bytes, kMaxPlainFrameBytes, SyncJsonWirePreflight::Limits{4, 4096, 256});
    } catch (...) {
        return std::nullopt;
    }
    const JsonReader::Result r = JsonReader::read(bytes, JsonReader::Options{4});
    if (!r.ok() || !r.value.isObject())
        return std::nullopt;
    return r.value.toObject();
}

QString text(const JsonObject& o, const char* key) { return o.value(QString::fromLatin1(key)).toString(); }

}  // namespace

LanSyncEngine::LanSyncEngine(Dependencies deps)
    : _d(std::move(deps)),
      _handshakes(_d.crypto, _d.verifier, _d.clock),
      _admission({_d.roster, _d.clock, _d.environment.refreshRoster, _d.config.rosterRefreshAge,
                  [this](std::function<void()> job) { _reconcilers.start(std::move(job)); }}),
      _connectLimit(1000, _d.config.connectionsPerAddressPerSecond),
      _accessLimit(60'000, _d.config.accessRequestsPerAddressPerMinute)
{
    _signers.setMaxThreadCount(2);
    _inbound.setMaxThreadCount(1);
    _reconcilers.setMaxThreadCount(2);
    _discoveryTimer.setParent(this);
    _maintenanceTimer.setParent(this);
    _reconcileTimer.setParent(this);
    _fileTimer.setParent(this);
    connect(&_fileTimer, &QTimer::timeout, this, [this] {
        // Off the network thread: the tick may read a file's presence from the database.
        if (leaseCurrent() && _d.environment.onFileTick)
            _reconcilers.start(_d.environment.onFileTick);
    });
    connect(&_reconcileTimer, &QTimer::timeout, this, [this] { reconcileTick(); });
    connect(&_discoveryTimer, &QTimer::timeout, this, [this] { sendDiscovery(); });
    connect(&_maintenanceTimer, &QTimer::timeout, this, [this] { maintenance(); });
}

LanSyncEngine::~LanSyncEngine() { shutdown("disposed"); }

std::int64_t LanSyncEngine::nowMs() const { return _d.clock->monotonicMillis(); }

bool LanSyncEngine::leaseCurrent()
{
    if (!_running)
        return false;
    try {
        _d.authorization->ensureCurrent(_generation);
        return true;
    } catch (...) {
        shutdown("lease_lapsed");
        return false;
    }
}

bool LanSyncEngine::start(const QString& clinicGroupId, const LanSyncService::LocalIdentity& identity,
                          std::uint64_t generation)
{
    shutdown("restarted");
    _group = clinicGroupId;
    _identity = identity;
    _generation = generation;
    _handshakes.begin(identity.clinicCode, {identity.registryDeviceId, identity.localDeviceId, identity.signingKeyId,
                                            identity.keyGeneration});
    _identity.clinicCode.fill(u'\0');
    _identity.clinicCode.clear();

    _server = new QTcpServer(this);
    _server->setMaxPendingConnections(LanSyncService::MaxSessions * 2);
    if (!_server->listen(_d.config.listenAddress, _d.config.sessionPort)) {
        logCode(QStringLiteral("session port unavailable"), "lan_bind_failed");
        shutdown("bind_failed");
        return false;
    }
    _sessionPort = _server->serverPort();
    connect(_server, &QTcpServer::newConnection, this, [this] { onIncoming(); });

    _udp = new QUdpSocket(this);
    if (!_udp->bind(_d.config.listenAddress, _d.config.discoveryPort,
                    QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint)) {
        logCode(QStringLiteral("discovery port unavailable"), "lan_bind_failed");
        shutdown("bind_failed");
        return false;
    }
    _discoveryPort = _udp->localPort();
    connect(_udp, &QUdpSocket::readyRead, this, [this] { onDatagrams(); });

    _running = true;
    _discoveryTimer.start(int(_d.config.discoveryInterval.count()));
    const auto step = std::min(_d.config.pingInterval, _d.config.handshakeTimeout) / 4;
    _maintenanceTimer.start(int(std::max<std::int64_t>(step.count(), 50)));
    _reconcileTimer.start(int(std::max<std::int64_t>(_d.config.reconcileInterval.count(), 50)));
    _fileTimer.start(int(std::max<std::int64_t>(_d.config.fileTickInterval.count(), 50)));
    _admission.restart(_identity.registryDeviceId, _identity.localDeviceId);
    _admission.refreshIfDue(true);
    sendDiscovery();
    return true;
}

void LanSyncEngine::shutdown(const char* reason)
{
    const bool wasRunning = _running;
    _running = false;
    _discoveryTimer.stop();
    _maintenanceTimer.stop();
    _reconcileTimer.stop();
    _fileTimer.stop();
    while (!_connections.empty())
        close(_connections.first());
    if (_server) {
        _server->close();
        _server->deleteLater();
        _server = nullptr;
    }
    if (_udp) {
        _udp->close();
        _udp->deleteLater();
        _udp = nullptr;
    }
    _handshakes.end();
    _peerCount = 0;
    if (wasRunning)
        logCode(QStringLiteral("stopped"), reason);
}

void LanSyncEngine::setAccessRequestHandler(LanSyncLink::AccessRequestHandler handler)
{
    _accessHandler = std::move(handler);
}

void LanSyncEngine::sendDiscovery()
{
    if (!leaseCurrent() || !_udp)
        return;
    LanDiscoveryDatagram d;
    d.clinicGroupId = _group;
    d.primaryId = _identity.registryDeviceId;
    d.localId = _identity.localDeviceId;
    d.tcpPort = _sessionPort;
    d.protocol = 2;
    const QByteArray bytes = d.encode();
    if (bytes.size() > LanDiscoveryDatagram::MaxBytes)
        return;
    for (const auto& [address, port] : _d.config.discoveryTargets)
        _udp->writeDatagram(bytes, address, port);
}

void LanSyncEngine::onDatagrams()
{
    while (_udp && _udp->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = _udp->receiveDatagram(LanDiscoveryDatagram::MaxBytes + 1);
        if (!_running)
            continue;
        const auto d = LanDiscoveryDatagram::parse(datagram.data());
        if (!d || d->clinicGroupId != _group || d->primaryId == _identity.registryDeviceId
            || d->localId == _identity.localDeviceId)
            continue;
        if (!leaseCurrent())
            return;
        // The lower primary id connects; the other side waits for it.
        if (!(_identity.registryDeviceId < d->primaryId))
            continue;
        if (!_connections.knowsPrimary(d->primaryId))
            connectTo(datagram.senderAddress(), d->tcpPort, d->primaryId);
    }
}

void LanSyncEngine::onIncoming()
{
    while (_server && _server->hasPendingConnections()) {
        QTcpSocket* socket = _server->nextPendingConnection();
        if (!_running || !leaseCurrent()
            || _connectLimit.limited(socket->peerAddress(), nowMs())
            || !admitUnauthenticated(socket->peerAddress())) {
            logCode(QStringLiteral("connection refused"), "lan_connection_limit");
            socket->abort();
            socket->deleteLater();
            if (_d.environment.onConnectionClosed)
                _d.environment.onConnectionClosed(QStringLiteral("lan_connection_limit"));
            continue;
        }
        adopt(socket, false, QString());
    }
}

bool LanSyncEngine::admitUnauthenticated(const QHostAddress& address)
{
    const auto admission = _connections.admitUnauthenticated(address, _d.config.unauthenticatedPerAddress,
                                                             _d.config.unauthenticatedLimit);
    if (admission.displaced)
        refuse(admission.displaced, "lan_handshake_displaced");
    return admission.admitted;
}

void LanSyncEngine::connectTo(const QHostAddress& address, quint16 port, const QString& expectedPrimary)
{
    const int outgoing = _connections.outgoingHandshakes();
    if (!leaseCurrent() || outgoing >= LanSyncService::MaxSessions * 2)
        return;
    auto* socket = new QTcpSocket(this);
    adopt(socket, true, expectedPrimary);
    socket->connectToHost(address, port);
}

void LanSyncEngine::adopt(QTcpSocket* socket, bool initiator, const QString& expectedPrimary)
{
    auto c = std::make_unique<Connection>();
    c->id = ++_nextId;
    c->socket = socket;
    c->initiator = initiator;
    c->expectedPrimary = expectedPrimary;
    c->address = socket->peerAddress();
    c->openedMs = c->lastHeardMs = nowMs();
    c->state = initiator ? Connection::State::connecting : Connection::State::awaitHello;
    socket->setParent(this);
    // A bounded buffer, drained at each readyRead: the socket's chunks stay of one size and
    // are reused rather than made as large as whatever has arrived.
    socket->setReadBufferSize(ReadStepBytes);
    // Each frame is written whole; Nagle's wait for an acknowledgement would only hold back the
    // last segment of each (a pushed event, a ping) by the peer's delayed-ACK time.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const quint64 id = c->id;
    connect(socket, &QTcpSocket::readyRead, this, [this, id] {
        if (Connection* conn = find(id))
            onReadable(conn);
    });
    connect(socket, &QTcpSocket::disconnected, this, [this, id] {
        if (Connection* conn = find(id))
            close(conn);
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, id](QAbstractSocket::SocketError) {
        if (Connection* conn = find(id))
            close(conn);
    });
    connect(socket, &QTcpSocket::bytesWritten, this, [this, id](qint64 written) {
        if (Connection* conn = find(id))
            conn->handle->pending -= std::min<qint64>(written, conn->handle->pending.load());
    });
    if (initiator) {
        connect(socket, &QTcpSocket::connected, this, [this, id] {
            Connection* conn = find(id);
            if (!conn || !leaseCurrent())
                return;
            conn->address = conn->socket->peerAddress();
            conn->socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            if (!_handshakes.makeEphemeral(*conn))
                return refuse(conn, "lan_handshake_key");
            JsonObject hello;
            hello.insert(QStringLiteral("type"), JsonValue(QStringLiteral("HELLO")));
            hello.insert(QStringLiteral("side"), JsonValue(conn->mine.toJson()));
            conn->state = Connection::State::awaitAck;
            writePlain(conn, hello);
        });
    }
    _connections.add(std::move(c));
    updateCount();
}

LanSyncEngine::Connection* LanSyncEngine::find(quint64 id) const
{
    return _connections.find(id);
}

bool LanSyncEngine::admitPeer(Connection* c)
{
    const auto admitted = _admission.admit(c->theirs);
    if (!admitted)
        return false;
    c->peerSpki = admitted->signingKeySpki;
    c->peerId = admitted->sessionPeerId;
    return true;
}

void LanSyncEngine::signThen(Connection* c, QByteArray transcript, std::function<void(Connection*, QByteArray)> then)
{
    const auto previous = c->state;
    c->state = Connection::State::signing;
    QPointer<LanSyncEngine> self(this);
    const quint64 id = c->id;
    auto keys = _d.keys;
    // The device key may be a TPM: it is asked off the network thread.
    _signers.start([self, id, keys, transcript = std::move(transcript), then = std::move(then), previous] {
        QByteArray signature;
        try {
            signature = keys->signDeviceMessage(transcript);
        } catch (...) {
            signature.clear();
        }
        if (!self)
            return;
        QMetaObject::invokeMethod(
            self.data(),
            [self, id, signature, then, previous] {
                if (!self)
                    return;
                Connection* conn = self->find(id);
                if (!conn || conn->state != Connection::State::signing)
                    return;
                conn->state = previous;
                if (signature.isEmpty())
                    return self->refuse(conn, "lan_handshake_signing");
                then(conn, signature);
            },
            Qt::QueuedConnection);
    });
}

void LanSyncEngine::onReadable(Connection* c)
{
    if (c->opening >= MaxFramesOpening) {
        // Taken up again as the opener hands its frames back.
        c->readPaused = true;
        return;
    }
    QList<QByteArray> frames;
    const quint64 id = c->id;
    // From the socket's buffer into the frames through one reused array, so a large frame is
    // not copied again on the way.
    if (_readBuffer.isEmpty())
        _readBuffer.resize(ReadStepBytes);
    for (;;) {
        const qint64 n = c->socket->read(_readBuffer.data(), _readBuffer.size());
        if (n <= 0)
            break;
        if (!c->reader.feed(QByteArrayView(_readBuffer.constData(), qsizetype(n)), frames))
            return refuse(c, "lan_frame_length");
    }
    // The frames complete so far are handled first, in order: the peer's first sealed frame may
    // come in the same read as the frame that ends the handshake, and it is the state after
    // those frames that decides what may still be pending.
    for (const QByteArray& frame : frames) {
        Connection* conn = find(id);
        if (!conn)
            return;
        onFrame(conn, frame);
    }
    // Before the handshake ends, a peer has no business sending large frames.
    Connection* conn = find(id);
    if (conn && conn->state != Connection::State::sealed && conn->reader.pendingBytes() > kMaxPlainFrameBytes + 4)
        refuse(conn, "lan_frame_length");
}

void LanSyncEngine::onFrame(Connection* c, const QByteArray& frame)
{
    if (!leaseCurrent())
        return;
    c->lastHeardMs = nowMs();
    if (c->state == Connection::State::sealed)
        return onSealedFrame(c, frame);
    if (frame.size() > kMaxPlainFrameBytes)
        return refuse(c, "lan_frame_length");
    const auto message = readPlain(frame);
    if (!message)
        return refuse(c, "lan_frame_malformed");
    const QString type = text(*message, "type");
    if (type == QLatin1String("ACCESS_REQUEST"))
        return onAccessRequest(c, *message, frame.size());
    switch (c->state) {
    case Connection::State::awaitHello:
        if (type == QLatin1String("HELLO"))
            return onHello(c, *message);
        break;
    case Connection::State::awaitAck:
        if (type == QLatin1String("HELLO_ACK"))
            return onAck(c, *message);
        if (type == QLatin1String("ACCESS_RESPONSE"))
            return refuse(c, "lan_access_response_unexpected");
        break;
    case Connection::State::awaitConfirm:
        if (type == QLatin1String("CONFIRM"))
            return onConfirm(c, *message);
        break;
    default:
        break;
    }
    refuse(c, "lan_handshake_unexpected");
}

void LanSyncEngine::onHello(Connection* c, const JsonObject& message)
{
    if (message.size() != 2 || !message.value(QStringLiteral("side")).isObject())
        return refuse(c, "lan_handshake_malformed");
    const auto side = LanHandshake::Side::fromJson(message.value(QStringLiteral("side")).toObject());
    if (!side)
        return refuse(c, "lan_handshake_malformed");
    c->theirs = *side;
    if (!admitPeer(c))
        return refuse(c, "lan_handshake_unknown_peer");
    if (!_handshakes.makeEphemeral(*c) || !LanHandshakeParty::agree(*c))
        return refuse(c, "lan_handshake_key");
    const QByteArray transcript = LanHandshake::transcript(QStringLiteral("ack"), c->theirs, c->mine);
    c->state = Connection::State::awaitConfirm;
    signThen(c, transcript, [this, transcript](Connection* conn, QByteArray signature) {
        if (!leaseCurrent())
            return;
        JsonObject ack;
        ack.insert(QStringLiteral("type"), JsonValue(QStringLiteral("HELLO_ACK")));
        ack.insert(QStringLiteral("side"), JsonValue(conn->mine.toJson()));
        ack.insert(QStringLiteral("signature"), JsonValue(ProtocolV2Framing::base64UrlNoPadding(signature)));
        ack.insert(QStringLiteral("license_key"), JsonValue(_handshakes.proofOf(transcript)));
        writePlain(conn, ack);
    });
}

void LanSyncEngine::onAck(Connection* c, const JsonObject& message)
{
    if (message.size() != 4 || !message.value(QStringLiteral("side")).isObject())
        return refuse(c, "lan_handshake_malformed");
    const auto side = LanHandshake::Side::fromJson(message.value(QStringLiteral("side")).toObject());
    const auto given = LanHandshakeParty::readSigned(message);
    if (!side || !given)
        return refuse(c, "lan_handshake_malformed");
    c->theirs = *side;
    if (!c->expectedPrimary.isEmpty() && c->expectedPrimary != c->theirs.deviceId)
        return refuse(c, "lan_handshake_unexpected_peer");
    if (!admitPeer(c))
        return refuse(c, "lan_handshake_unknown_peer");
    const QByteArray transcript = LanHandshake::transcript(QStringLiteral("ack"), c->mine, c->theirs);
    if (const char* refusal = _handshakes.refusalOf(transcript, *given, c->peerSpki))
        return refuse(c, refusal);
    if (!LanHandshakeParty::agree(*c))
        return refuse(c, "lan_handshake_key");
    const QByteArray confirm = LanHandshake::transcript(QStringLiteral("confirm"), c->mine, c->theirs);
    c->state = Connection::State::awaitConfirm;  // restored after signing, then replaced below
    signThen(c, confirm, [this, confirm](Connection* conn, QByteArray sig) {
        if (!leaseCurrent())
            return;
        JsonObject out;
        out.insert(QStringLiteral("type"), JsonValue(QStringLiteral("CONFIRM")));
        out.insert(QStringLiteral("signature"), JsonValue(ProtocolV2Framing::base64UrlNoPadding(sig)));
        out.insert(QStringLiteral("license_key"), JsonValue(_handshakes.proofOf(confirm)));
        if (!writePlain(conn, out))
            return;
        becomeSession(conn);
    });
}

void LanSyncEngine::onConfirm(Connection* c, const JsonObject& message)
{
    if (c->initiator || message.size() != 3)
        return refuse(c, "lan_handshake_malformed");
    const auto given = LanHandshakeParty::readSigned(message);
    if (!given)
        return refuse(c, "lan_handshake_malformed");
    const QByteArray transcript = LanHandshake::transcript(QStringLiteral("confirm"), c->theirs, c->mine);
    if (const char* refusal = _handshakes.refusalOf(transcript, *given, c->peerSpki))
        return refuse(c, refusal);
    // The roster may have changed while the handshake ran.
    const auto admitted = _admission.admit(c->theirs);
    if (!admitted || admitted->signingKeySpki != c->peerSpki)
        return refuse(c, "lan_handshake_unknown_peer");
    becomeSession(c);
}

void LanSyncEngine::becomeSession(Connection* c)
{
    c->cipher = _handshakes.sessionCipher(*c);
    // A newer session with the same peer replaces the older one; beyond the limit none is kept.
    std::vector<Connection*> older;
    int sessions = 0;
    for (const auto& [id, other] : _connections.all()) {
        if (other.get() == c || other->state != Connection::State::sealed)
            continue;
        if (other->peerId == c->peerId)
            older.push_back(other.get());
        else
            ++sessions;
    }
    for (Connection* o : older)
        close(o);
    if (sessions >= LanSyncService::MaxSessions)
        return refuse(c, "lan_session_limit");
    c->state = Connection::State::sealed;
    c->lastPingMs = nowMs();
    updateCount();
    logCode(QStringLiteral("session established"), c->theirs.protocol >= 2 ? "protocol_2" : "protocol_1");
    startReconcile(c);
}

void LanSyncEngine::startReconcile(Connection* c)
{
    if (!_d.environment.onPeerConnected)
        return;
    const auto handle = c->handle;
    const QString peerId = c->peerId;
    const int protocol = c->theirs.protocol;
    auto onPeer = _d.environment.onPeerConnected;
    const auto sendOnSession = sessionSender(c);
    const auto current = [handle] { return handle->open.load(); };
    handle->reconcile = SessionHandle::running;
    _reconcilers.start([onPeer, peerId, protocol, sendOnSession, current, handle] {
        bool complete = false;
        try {
            complete = onPeer(peerId, protocol, sendOnSession, current);
        } catch (...) {
            complete = false;
        }
        handle->reconcile = complete ? SessionHandle::complete : SessionHandle::unfinished;
    });
}

std::function<bool(const JsonObject&)> LanSyncEngine::sessionSender(Connection* c)
{
    QPointer<LanSyncEngine> self(this);
    const quint64 id = c->id;
    const auto handle = c->handle;
    // Any thread: the message is sealed and written on the network thread, in call order.
    return [self, id, handle](const JsonObject& message) {
        if (!handle->open.load() || handle->pending.load() > LanSyncService::MaxQueuedBytes)
            return false;
        QMetaObject::invokeMethod(
            self.data(),
            [self, id, message] {
                if (!self)
                    return;
                Connection* conn = self->find(id);
                // A session whose queue cannot take the message is closed there (the caller was
                // told it went out): the peer's next session reconciles from the start.
                if (conn && self->leaseCurrent())
                    self->writeSealed(conn, message);
            },
            Qt::QueuedConnection);
        return handle->open.load();
    };
}

void LanSyncEngine::reconcileTick()
{
    if (!leaseCurrent())
        return;
    _admission.refreshIfDue(false);
    std::vector<Connection*> unfinished;
    for (const auto& [id, c] : _connections.all())
        if (c->state == Connection::State::sealed && c->handle->reconcile.load() == SessionHandle::unfinished)
            unfinished.push_back(c.get());
    for (Connection* c : unfinished)
        startReconcile(c);
}

QList<LanSyncLink::Session> LanSyncEngine::sessions()
{
    QList<LanSyncLink::Session> out;
    if (!leaseCurrent())
        return out;
    for (const auto& [id, c] : _connections.all()) {
        if (c->state != Connection::State::sealed)
            continue;
        const auto handle = c->handle;
        out.append(LanSyncLink::Session{c->peerId, c->id, sessionSender(c.get()), [handle] { return handle->pending.load(); },
                                        [handle] { return handle->open.load(); }});
    }
    return out;
}

int LanSyncEngine::broadcastEvents(const QList<JsonObject>& messages)
{
    if (!leaseCurrent() || messages.isEmpty())
        return 0;
    const std::vector<quint64> ids = _connections.sessionIds(2);
    int reached = 0;
    for (const quint64 id : ids) {
        bool all = true;
        for (const JsonObject& m : messages) {
            // Found again each time: a write that fails closes the session at once.
            Connection* c = find(id);
            if (!c || !writeSealed(c, m)) {
                all = false;  // the rest reach this peer by reconciliation
                break;
            }
            // Under way while the rest is sealed: the run is sealed in one turn of the event
            // loop, and its first byte would otherwise leave only after its last was sealed.
            // (Found again: the write may have ended the session, its socket's flush failing.)
            c = find(id);
            if (c && c->socket->bytesToWrite() >= FlushStepBytes)
                c->socket->flush();
        }
        reached += all && find(id);
    }
    return reached;
}

void LanSyncEngine::onSealedFrame(Connection* c, const QByteArray& frame)
{
    // A session's frames are handed on in the order they came: behind a frame on the opener,
    // the next ones are opened there too.
    if (c->opening == 0 && frame.size() < LaneOpenBytes)
        return deliverOpened(c, c->cipher->open(frame), frame.size());
    // A large frame is decrypted and checked on the opener while this thread reads the next
    // one off the socket.
    ++c->opening;
    const quint64 id = c->id;
    LanSessionCipher* cipher = c->cipher.get();
    // The engine and the cipher outlive the job: closing a connection drops its jobs and waits
    // for the one running.
    LanSyncEngine* engine = this;
    _opens.post(id, [engine, id, cipher, frame] {
        auto opened = std::make_shared<LanSessionCipher::Opened>();
        try {
            *opened = cipher->open(frame);
        } catch (...) {
            *opened = LanSessionCipher::Opened{std::nullopt, QStringLiteral("lan_frame_malformed")};
        }
        const qsizetype bytes = frame.size();
        QMetaObject::invokeMethod(
            engine, [engine, id, opened, bytes] { engine->takeOpened(id, *opened, bytes); }, Qt::QueuedConnection);
    });
}

void LanSyncEngine::takeOpened(quint64 connection, const LanSessionCipher::Opened& opened, qsizetype bytes)
{
    Connection* c = find(connection);
    if (!c)
        return;
    --c->opening;
    deliverOpened(c, opened, bytes);
    c = find(connection);
    if (c && c->readPaused && c->opening < MaxFramesOpening) {
        c->readPaused = false;
        onReadable(c);
    }
}

void LanSyncEngine::takeSealed(quint64 connection, const std::optional<QByteArray>& frame, bool failed)
{
    Connection* c = find(connection);
    if (!c)
        return;
    --c->sealing;
    if (failed)
        return refuse(c, "lan_frame_sealing");
    if (!frame) {
        // Too large for one frame: refused alone, no counter spent.
        logCode(QStringLiteral("message not sealed"), "lan_frame_too_large");
        return;
    }
    if (queueFrame(c, *frame))
        c->socket->flush();  // under way at once
}

void LanSyncEngine::deliverOpened(Connection* c, const LanSessionCipher::Opened& opened, qsizetype bytes)
{
    if (!opened.message)
        return refuse(c, opened.error.toLatin1().constData());
    const QString type = text(*opened.message, "type");
    if (type == QLatin1String("PING"))
        return;
    if (_d.environment.onMessage) {
        auto onMessage = _d.environment.onMessage;
        const QString peerId = c->peerId;
        const JsonObject message = *opened.message;
        const auto handle = c->handle;
        auto reply = sessionSender(c);
        const quint64 session = c->id;
        _inbound.start([onMessage, peerId, message, handle, bytes, reply, session] {
            if (!handle->open.load())
                return;
            try {
                onMessage(peerId, message, bytes, [handle] { return handle->open.load(); }, reply, session);
            } catch (...) {
            }
        });
    }
}

void LanSyncEngine::onAccessRequest(Connection* c, const JsonObject& message, qsizetype bytes)
{
    // One request per connection that has not started a handshake, small, from an address that
    // has not asked too often. It changes nothing here: it is only shown to an administrator.
    if (c->initiator || c->state != Connection::State::awaitHello || c->accessRequested
        || bytes > LanSyncService::MaxAccessRequestBytes)
        return refuse(c, "lan_access_request_refused");
    const JsonValue* device = message.find(QStringLiteral("device_id"));
    const JsonValue* name = message.find(QStringLiteral("device_name"));
    if (message.size() != 3 || !device || !name || !device->isString() || !name->isString()
        || device->toString().trimmed().isEmpty() || device->toString().size() > 128 || name->toString().size() > 128)
        return refuse(c, "lan_access_request_malformed");
    if (_accessLimit.limited(c->address, nowMs()))
        return refuse(c, "lan_access_request_rate");
    c->accessRequested = true;
    c->accessDeviceId = device->toString().trimmed();
    c->state = Connection::State::accessPending;
    JsonObject request;
    request.insert(QStringLiteral("device_id"), JsonValue(c->accessDeviceId));
    request.insert(QStringLiteral("device_name"), JsonValue(name->toString().trimmed()));
    if (auto handler = _accessHandler)
        _inbound.start([handler, request] {
            try {
                handler(request);
            } catch (...) {
            }
        });
}

bool LanSyncEngine::accessResponse(const QString& deviceId, const QString& status)
{
    if (!leaseCurrent())
        return false;
    for (const auto& [id, c] : _connections.all()) {
        if (c->state == Connection::State::accessPending && c->accessDeviceId == deviceId) {
            JsonObject response;
            response.insert(QStringLiteral("type"), JsonValue(QStringLiteral("ACCESS_RESPONSE")));
            response.insert(QStringLiteral("status"), JsonValue(status));
            return writePlain(c.get(), response);
        }
    }
    return false;
}

bool LanSyncEngine::writePlain(Connection* c, const JsonObject& message)
{
    const QByteArray bytes = LanFrameReader::frame(JsonWriter::write(JsonValue(message)));
    if (c->socket->bytesToWrite() + bytes.size() > LanSyncService::MaxQueuedBytes)
        return false;
    return c->socket->write(bytes) == bytes.size();
}

namespace {

// Whether a message is large enough to seal on the sealer: its top-level strings (a file's
// data, a media message) hold most of a large message's bytes.
bool sealsAside(const JsonObject& message)
{
    qsizetype units = 0;
    for (const auto& [key, value] : message)
        if (value.isString())
            units += value.toString().size();
    return units >= 49'152;
}

}  // namespace

bool LanSyncEngine::writeSealed(Connection* c, const JsonObject& message)
{
    if (c->state != Connection::State::sealed || !c->cipher)
        return false;
    // Frames go out in the order they were sealed, each under the next counter: behind a
    // message on the sealer, the next ones are sealed there too.
    if (c->sealing > 0 || sealsAside(message)) {
        // Sealed on the sealer while this thread writes the frames before it to the socket.
        ++c->sealing;
        const quint64 id = c->id;
        LanSessionCipher* cipher = c->cipher.get();
        LanSyncEngine* engine = this;
        _seals.post(id, [engine, id, cipher, message] {
            auto frame = std::make_shared<std::optional<QByteArray>>();
            bool failed = false;
            try {
                *frame = cipher->sealFrame(message);
            } catch (...) {
                failed = true;
            }
            QMetaObject::invokeMethod(
                engine, [engine, id, frame, failed] { engine->takeSealed(id, *frame, failed); }, Qt::QueuedConnection);
        });
        return true;
    }
    const auto sealed = c->cipher->sealFrame(message);
    if (!sealed)
        return false;  // too large for one frame (no counter spent): refused alone
    return queueFrame(c, *sealed);
}

bool LanSyncEngine::queueFrame(Connection* c, const QByteArray& bytes)
{
    // The frame has spent its counter. One that is not queued leaves a gap the peer refuses
    // at the next frame ("lan_frame_counter"), so the session ends now instead, with its own
    // code, whoever sent (a push, a broadcast, a ping or a session's sender); the peers' next
    // session reconciles from the start.
    if (bytes.size() - 4 > qsizetype(LanFrameReader::MaxFrameBytes)) {
        refuse(c, "lan_frame_length");
        return false;
    }
    if (c->socket->bytesToWrite() + bytes.size() > LanSyncService::MaxQueuedBytes) {
        refuse(c, "lan_send_queue_full");
        return false;
    }
    // A small frame is copied onto the socket's queue behind the ones before it, so a run of
    // pushed events leaves in full segments; a large one is queued as it is, without a copy.
    const qint64 written = bytes.size() < SharedWriteBytes ? c->socket->write(bytes.constData(), bytes.size())
                                                           : c->socket->write(bytes);
    if (written != bytes.size()) {
        refuse(c, "lan_send_queue_full");
        return false;
    }
    c->handle->pending += bytes.size();
    return true;
}

int LanSyncEngine::broadcast(const JsonObject& message)
{
    if (!leaseCurrent())
        return 0;
    int reached = 0;
    // By id: a write may close another session (the frame it takes off the sealer first).
    for (const quint64 id : _connections.sessionIds())
        if (Connection* c = find(id); c && writeSealed(c, message))
            ++reached;
    return reached;
}

void LanSyncEngine::maintenance()
{
    if (!leaseCurrent())
        return;
    const std::int64_t now = nowMs();
    std::vector<Connection*> stale;
    std::vector<quint64> ping;
    for (const auto& [id, c] : _connections.all()) {
        if (c->state == Connection::State::sealed) {
            if (now - c->lastHeardMs >= _d.config.silenceLimit.count())
                stale.push_back(c.get());
            else if (now - c->lastPingMs >= _d.config.pingInterval.count())
                ping.push_back(id);
        } else if (c->state == Connection::State::accessPending) {
            if (now - c->openedMs >= _d.config.accessResponseWindow.count())
                stale.push_back(c.get());
        } else if (now - c->openedMs >= _d.config.handshakeTimeout.count()) {
            stale.push_back(c.get());
        }
    }
    for (Connection* c : stale)
        refuse(c, c->state == Connection::State::sealed ? "lan_session_silent" : "lan_handshake_timeout");
    // By id: closing a stale session, or a ping's write, may end other sessions on the way.
    for (const quint64 id : ping) {
        Connection* c = find(id);
        if (!c)
            continue;
        c->lastPingMs = now;
        JsonObject p;
        p.insert(QStringLiteral("type"), JsonValue(QStringLiteral("PING")));
        writeSealed(c, p);
    }
}

void LanSyncEngine::closeSessions(const char* reason)
{
    std::vector<Connection*> all;
    for (const auto& [id, c] : _connections.all())
        if (c->state != Connection::State::accessPending)
            all.push_back(c.get());
    if (!all.empty())
        logCode(QStringLiteral("sessions closed"), reason);
    for (Connection* c : all)
        close(c);
}

void LanSyncEngine::refuse(Connection* c, const char* code)
{
    if (qstrcmp(code, "lan_handshake_unknown_peer") == 0) {
        _admission.unknownPeerRefused();
    }
    logCode(QStringLiteral("connection closed"), code);
    close(c);
    if (_d.environment.onConnectionClosed)
        _d.environment.onConnectionClosed(QString::fromLatin1(code));
}

void LanSyncEngine::close(Connection* c)
{
    std::unique_ptr<Connection> owned = _connections.take(c->id);
    if (!owned)
        return;
    owned->handle->open = false;
    _opens.drop(owned->id);
    _seals.drop(owned->id);
    owned->wipe();
    QTcpSocket* socket = owned->socket;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    updateCount();
}

void LanSyncEngine::updateCount()
{
    _peerCount = _connections.sessionCount();
    _unauthenticatedCount = _connections.unauthenticatedCount();
}
