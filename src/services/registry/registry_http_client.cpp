/*
 * Sends HTTPS requests over HTTP/1.1 and blocks the caller until the reply, a failure or a
 * timeout. send() checks the request, queues a Call to the single network thread and waits on its
 * future; there begin() takes a kept connection or opens one, write() sends, readSome() feeds the
 * parser, and finish() settles the promise, reached through complete() when there is a reply.
 * Sockets, timers, the pool and the in-flight map belong to that thread and need no lock; the
 * mutex covers the closed flag and the order in which work is queued.
 */
#include "services/registry/registry_http_client.h"

#include "runtime/secure_buffer.h"
#include "runtime/state_error.h"
#include "services/registry/bounded_byte_stream_exception.h"
#include "services/registry/default_bounded_byte_stream.h"
#include "services/registry/http1_response_parser.h"
#include "services/registry/registry_call_timeout.h"
#include "services/registry/registry_transport_failure.h"

#include <QMetaObject>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace {
// An idle connection is kept this long for the next exchange with its host, and at most this
// many per host (a hosted service closes an idle connection itself after a minute or more).
constexpr std::chrono::seconds IdleKeep{50};
constexpr int IdlePerHost = 4;

RegistryTransportFailure socketFailure(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return RegistryTransportFailure(QStringLiteral("tls_failed"));
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::NetworkError:
        return RegistryTransportFailure::unreachable(QStringLiteral("connection_failed"));
    default:
        return RegistryTransportFailure::unreachable(QStringLiteral("network_error"));
    }
}

// True for a non-empty name of visible ASCII without a colon; used for methods and header names
// alike. X-Id passes, "X Id" does not. Where char is signed, bytes from 0x80 up are negative and
// fail the first comparison; where it is unsigned, the second catches them.
bool isToken(QByteArrayView name)
{
    if (name.isEmpty())
        return false;
    for (const char c : name)
        if (c <= ' ' || c >= 127 || c == ':')
            return false;
    return true;
}

bool isFieldValue(QByteArrayView value)
{
    for (const char c : value)
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    return true;
}

// "host" or "host:port" as the Host header carries it (IPv6 literals in brackets).
QByteArray hostField(const QUrl& url)
{
    // QUrl gives an IPv6 literal without its brackets. Port 8443 on ::1 becomes [::1]:8443, and an
    // explicit 443 is left out.
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    if (host.contains(':'))
        host = '[' + host + ']';
    const int port = url.port(443);
    if (port != 443)
        host += ':' + QByteArray::number(port);
    return host;
}

// The request line and head, with the framing headers this client owns.
QByteArray requestHead(const RegistryHttpRequest& request)
{
    QByteArray target = request.url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty())
        target = "/";
    if (request.url.hasQuery())
        target += '?' + request.url.query(QUrl::FullyEncoded).toUtf8();
    QByteArray head;
    head.reserve(256 + target.size());
    head += request.method + ' ' + target + " HTTP/1.1\r\nHost: " + hostField(request.url) + "\r\n";
    bool userAgent = false;
    for (const auto& [name, value] : request.headers) {
        // The caller's own copies of these four are dropped, in any letter case, since a second
        // length or a transfer coding would contradict the body written after this head.
        const QByteArray lower = name.toLower();
        if (lower == "host" || lower == "content-length" || lower == "transfer-encoding" || lower == "connection")
            continue;
        userAgent = userAgent || lower == "user-agent";
        head += name + ": " + value + "\r\n";
    }
    if (!userAgent)
        head += "User-Agent: Halvyra\r\n";
    // A POST, PUT or PATCH without a body still says Content-Length: 0, which tells the host that
    // none follows; a GET without a body sends no length.
    const bool bodyMethod = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    if (!request.body.isEmpty() || bodyMethod)
        head += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n";
    head += "\r\n";
    return head;
}

// One exchange, on the network thread from its start to its end.
struct Call {
    RegistryHttpRequest request;
    std::promise<RegistryHttpResponse> promise;
    bool done = false;
    QString key;                     // "host:port" of the pool
    QObject* guard = nullptr;        // its timers and its connections to the socket
    QTimer* budget = nullptr;
    QTimer* idleTimer = nullptr;     // none without an idle limit
    QSslSocket* socket = nullptr;
    bool reused = false;             // the socket came from the pool
    bool retried = false;            // already sent again on a fresh connection
    // Zero means that no reply byte came, which the resend in ended() depends on; attach() resets
    // it.
    std::int64_t received = 0;       // bytes read on the current socket
    std::unique_ptr<Http1ResponseParser> parser;
    std::unique_ptr<DefaultBoundedByteStream> stream;
};
}  // namespace

struct RegistryHttpClient::State {
    Options options;
    QThread thread;
    QObject* context = nullptr;  // lives on the network thread
    // Touched on the network thread only.
    std::optional<QSslConfiguration> tls;
    std::map<Call*, std::shared_ptr<Call>> inFlight;
    struct Idle {
        QString key;
        QSslSocket* socket;
        QObject* guard;
    };
    std::vector<Idle> idle;
    std::mutex mutex;
    bool closed = false;

    const QSslConfiguration& tlsConfiguration();
    void begin(const std::shared_ptr<Call>& call);
    void connectFresh(Call* call);
    void attach(Call* call, QSslSocket* socket, bool reused);
    void write(Call* call);
    void readSome(Call* call);
    void ended(Call* call, std::optional<QAbstractSocket::SocketError> error);
    void complete(Call* call, bool mayReuse);
    void finish(Call* call, std::exception_ptr failure, RegistryHttpResponse* response = nullptr);
    void park(const QString& key, QSslSocket* socket);
    QSslSocket* takeIdle(const QString& key);
    void dropIdle(QSslSocket* socket);
    void restartIdleTimer(Call* call);
};

RegistryHttpClient::RegistryHttpClient() : RegistryHttpClient(Options{}) {}

RegistryHttpClient::RegistryHttpClient(Options options) : _state(std::make_unique<State>())
{
    _state->options = std::move(options);
    _state->thread.setObjectName(QStringLiteral("registry-network"));
    // Made without a parent, which moveToThread() requires, and used as the target of queued calls
    // so that they run on the network thread. It is deleted there once the thread finishes.
    _state->context = new QObject;
    _state->context->moveToThread(&_state->thread);
    QObject::connect(&_state->thread, &QThread::finished, _state->context, &QObject::deleteLater);
    _state->thread.start();
}

RegistryHttpClient::~RegistryHttpClient()
{
    close();
}

const RegistryHttpClient::Options& RegistryHttpClient::options() const noexcept
{
    return _state->options;
}

// Fails the exchanges in flight, empties the pool and joins the thread. A send() that found the
// client open queued its begin() under the same lock, so that exchange is in the queue ahead of
// the teardown and is ended by it; a later send() is refused.
void RegistryHttpClient::close()
{
    {
        std::lock_guard lock(_state->mutex);
        if (_state->closed)
            return;
        _state->closed = true;
    }
    if (QThread::currentThread() == &_state->thread)
        throw StateError(QStringLiteral("registry_http_client_reentrant"));
    State* state = _state.get();
    QMetaObject::invokeMethod(
        state->context,
        [state] {
            std::vector<Call*> pending;
            for (const auto& [raw, call] : state->inFlight)
                pending.push_back(raw);
            for (Call* call : pending)
                state->finish(call, std::make_exception_ptr(RegistryTransportFailure(QStringLiteral("http_client_closed"))));
            // The guard goes first, so the signals of abort() no longer reach dropIdle().
            for (const State::Idle& idle : std::exchange(state->idle, {})) {
                delete idle.guard;
                idle.socket->abort();
                delete idle.socket;
            }
        },
        Qt::BlockingQueuedConnection);
    _state->thread.quit();
    _state->thread.wait();
}

// Built for the first connection and reused for later ones. caCertificates replaces the system
// roots altogether; extraCaCertificates is added to them and counts only when caCertificates is
// empty.
const QSslConfiguration& RegistryHttpClient::State::tlsConfiguration()
{
    if (!tls) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
        if (!options.caCertificates.isEmpty())
            configuration.setCaCertificates(options.caCertificates);
        else if (!options.extraCaCertificates.isEmpty())
            configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + options.extraCaCertificates);
        configuration.setAllowedNextProtocols({QByteArrayLiteral("http/1.1")});
        tls = configuration;
    }
    return *tls;
}

void RegistryHttpClient::State::begin(const std::shared_ptr<Call>& shared)
{
    Call* call = shared.get();
    inFlight[call] = shared;
    // The port is written out, so a URL with an explicit 443 and one without share the same kept
    // connections: both keys end in :443.
    call->key = call->request.url.host() + ':' + QString::number(call->request.url.port(443));
    call->guard = new QObject(context);
    call->stream = std::make_unique<DefaultBoundedByteStream>(call->request.maxResponseBytes,
                                                              QString::fromUtf8(call->request.limitCode));
    // The budget covers the whole exchange and is not restarted: connecting, the handshake and a
    // resend all draw on it. With a budget of 30 s, a resend after 2 s has 28 s left.
    call->budget = new QTimer(call->guard);
    call->budget->setSingleShot(true);
    QObject::connect(call->budget, &QTimer::timeout, call->guard,
                     [this, call] { finish(call, std::make_exception_ptr(RegistryCallTimeout())); });
    call->budget->start(options.budget);
    // The idle limit measures silence instead: connecting, bytes sent and bytes received start it
    // again. Zero or less turns it off.
    if (options.idleTimeout.count() > 0) {
        call->idleTimer = new QTimer(call->guard);
        call->idleTimer->setSingleShot(true);
        QObject::connect(call->idleTimer, &QTimer::timeout, call->guard,
                         [this, call] { finish(call, std::make_exception_ptr(RegistryCallTimeout())); });
        call->idleTimer->start(options.idleTimeout);
    }
    if (QSslSocket* socket = takeIdle(call->key)) {
        attach(call, socket, true);
        write(call);
    } else {
        connectFresh(call);
    }
}

void RegistryHttpClient::State::restartIdleTimer(Call* call)
{
    if (call->idleTimer)
        call->idleTimer->start(options.idleTimeout);
}

// Opens a connection without looking in the pool, for a first attempt that found none kept and for
// a resend. The signals are wired before connecting starts, so none is missed.
void RegistryHttpClient::State::connectFresh(Call* call)
{
    auto* socket = new QSslSocket(context);
    socket->setSslConfiguration(tlsConfiguration());
    attach(call, socket, false);
    QObject::connect(socket, &QSslSocket::connected, call->guard, [this, call, socket] {
        // The head and body of a request leave at once instead of waiting for the peer's
        // delayed acknowledgement of the previous segment.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        restartIdleTimer(call);
    });
    // The request waits for this signal: with VerifyPeer set it comes only after the host's
    // certificate was accepted, so no header or body leaves before that.
    QObject::connect(socket, &QSslSocket::encrypted, call->guard, [this, call] {
        restartIdleTimer(call);
        write(call);
    });
    socket->connectToHostEncrypted(call->request.url.host(), quint16(call->request.url.port(443)));
}

// Binds a socket to the call with a new parser. The signal connections use the call's guard as
// context, so one disconnect cuts them all. The bounded stream is not renewed: a second attach()
// happens only when the first socket gave no byte, so nothing has gone into it yet.
void RegistryHttpClient::State::attach(Call* call, QSslSocket* socket, bool reused)
{
    call->socket = socket;
    call->reused = reused;
    call->received = 0;
    call->parser = std::make_unique<Http1ResponseParser>(
        Http1ResponseParser::Callbacks{
            [call] {
                // A throw from these callbacks passes through feed() to readSome(), which fails
                // the call with it. Redirects are refused on the status alone: 302 and 304 both
                // fail, while 204 and 404 go back to the caller as ordinary replies.
                const int status = call->parser->status();
                if (status >= 300 && status < 400)
                    throw RegistryTransportFailure(QStringLiteral("http_redirect_refused"));
                if (const auto declared = call->parser->contentLength())
                    call->stream->declare(*declared);
            },
            [call](QByteArrayView bytes) { call->stream->accept(bytes); }},
        call->request.method == "HEAD");
    QObject::connect(socket, &QSslSocket::readyRead, call->guard, [this, call] { readSome(call); });
    QObject::connect(socket, &QSslSocket::encryptedBytesWritten, call->guard, [this, call] { restartIdleTimer(call); });
    QObject::connect(socket, &QSslSocket::errorOccurred, call->guard,
                     [this, call](QAbstractSocket::SocketError error) { ended(call, error); });
    QObject::connect(socket, &QSslSocket::disconnected, call->guard, [this, call] { ended(call, std::nullopt); });
}

void RegistryHttpClient::State::write(Call* call)
{
    QByteArray head = requestHead(call->request);
    call->socket->write(head);
    SecureBuffer::wipe(head);  // it carries the bearer token
    if (!call->request.body.isEmpty())
        call->socket->write(call->request.body);
}

void RegistryHttpClient::State::readSome(Call* call)
{
    if (call->done)
        return;
    const QByteArray bytes = call->socket->readAll();
    if (bytes.isEmpty())
        return;
    call->received += bytes.size();
    restartIdleTimer(call);
    qsizetype used = 0;
    try {
        // feed() tells how much of the read belonged to this response: with 320 bytes read and 300
        // used, the reply is complete but its connection is not kept.
        used = call->parser->feed(bytes);
    } catch (...) {  // a broken reply, a redirect, a body over its bound
        finish(call, std::current_exception());
        return;
    }
    // Bytes beyond the response: the connection cannot be trusted with another one.
    if (call->parser->complete())
        complete(call, used == bytes.size());
}

// Decides what the end of a connection means, in this order: bytes still buffered are parsed
// first, a reply whose head came is handed over, a kept connection that gave nothing is replaced
// once, and the rest is a failure.
void RegistryHttpClient::State::ended(Call* call, std::optional<QAbstractSocket::SocketError> error)
{
    if (call->done)
        return;
    if (call->socket->bytesAvailable() > 0) {
        readSome(call);
        if (call->done)
            return;
    }
    if (call->parser->headComplete()) {
        // The head came, then the connection ended: a body read to the end is complete, and a
        // cut body is the reply as far as it came (the caller checks it against its length).
        call->parser->closeCompletes();
        complete(call, false);
        return;
    }
    if (call->reused && call->received == 0 && !call->retried) {
        // The host had closed the kept connection before reading the request: send it once
        // more on a new one.
        call->retried = true;
        QSslSocket* stale = call->socket;
        // Cut before abort(), whose signals would otherwise bring the same call back into this
        // function.
        QObject::disconnect(stale, nullptr, call->guard, nullptr);
        stale->abort();
        stale->deleteLater();
        connectFresh(call);
        return;
    }
    finish(call, std::make_exception_ptr(socketFailure(error.value_or(QAbstractSocket::RemoteHostClosedError))));
}

void RegistryHttpClient::State::complete(Call* call, bool mayReuse)
{
    RegistryHttpResponse response;
    response.status = call->parser->status();
    response.headers = call->parser->headers();
    response.body = call->stream->take();
    QSslSocket* socket = call->socket;
    // A reply that came before the whole request left (an early refusal) ends the connection too.
    const bool reusable = mayReuse && call->parser->reusable() && socket->bytesToWrite() == 0
                          && socket->encryptedBytesToWrite() == 0;
    if (!reusable) {
        finish(call, nullptr, &response);
        return;
    }
    // The socket is taken from the call before finish(), which aborts whatever socket the call
    // still has. park() then puts a guard of its own on it.
    QObject::disconnect(socket, nullptr, call->guard, nullptr);
    call->socket = nullptr;
    park(call->key, socket);
    finish(call, nullptr, &response);
}

// Settles the promise, with the failure if there is one; otherwise the response must not be null,
// and it is moved from.
void RegistryHttpClient::State::finish(Call* call, std::exception_ptr failure, RegistryHttpResponse* response)
{
    if (call->done)
        return;
    call->done = true;
    // This may run inside a signal of the guard's timers or of the socket: nothing is deleted
    // at once, but nothing of theirs reaches the call again.
    call->budget->stop();
    if (call->idleTimer)
        call->idleTimer->stop();
    if (call->socket) {
        QObject::disconnect(call->socket, nullptr, call->guard, nullptr);
        call->socket->abort();
        call->socket->deleteLater();
        call->socket = nullptr;
    }
    call->guard->deleteLater();
    call->guard = nullptr;
    // Erasing the entry may drop the network thread's last reference while the promise, a part of
    // the call, is yet to be set; keep holds the call until then.
    std::shared_ptr<Call> keep;
    if (const auto it = inFlight.find(call); it != inFlight.end()) {
        keep = it->second;
        inFlight.erase(it);
    }
    // Done last, since it wakes the thread waiting in send(): by then the call's timers are
    // stopped and its socket is let go.
    if (failure)
        call->promise.set_exception(failure);
    else
        call->promise.set_value(std::move(*response));
}

// Keeps a connection for a later request with the same key, or closes it when it is no longer open
// and encrypted or the key has its full number. With three kept, this one becomes the fourth; with
// four, this one is dropped and the older ones stay.
void RegistryHttpClient::State::park(const QString& key, QSslSocket* socket)
{
    if (socket->state() != QAbstractSocket::ConnectedState || !socket->isEncrypted()
        || std::count_if(idle.begin(), idle.end(), [&](const Idle& i) { return i.key == key; }) >= IdlePerHost) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    auto* guard = new QObject(context);
    auto* expiry = new QTimer(guard);
    expiry->setSingleShot(true);
    // Closed by the host, sent something unasked, failed or kept too long: dropped.
    QObject::connect(expiry, &QTimer::timeout, guard, [this, socket] { dropIdle(socket); });
    QObject::connect(socket, &QSslSocket::disconnected, guard, [this, socket] { dropIdle(socket); });
    QObject::connect(socket, &QSslSocket::errorOccurred, guard, [this, socket] { dropIdle(socket); });
    QObject::connect(socket, &QSslSocket::readyRead, guard, [this, socket] { dropIdle(socket); });
    expiry->start(IdleKeep);
    idle.push_back({key, socket, guard});
}

QSslSocket* RegistryHttpClient::State::takeIdle(const QString& key)
{
    // The most recently parked first: the likeliest to be open still.
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->key != key)
            continue;
        QSslSocket* socket = it->socket;
        // Deleted at once, which ends the expiry timer and the drop signals before the socket gets
        // its new owner.
        delete it->guard;
        // A reverse iterator's base() is one past its element, so stepping on by one first gives
        // the forward iterator of this same entry: for the last of three, index 2.
        idle.erase(std::next(it).base());
        if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0)
            return socket;
        socket->abort();
        socket->deleteLater();
        // The erase invalidated the iterators, so the search starts over; it ends because each
        // round removes an entry.
        return takeIdle(key);
    }
    return nullptr;
}

void RegistryHttpClient::State::dropIdle(QSslSocket* socket)
{
    for (auto it = idle.begin(); it != idle.end(); ++it) {
        if (it->socket != socket)
            continue;
        QObject* guard = it->guard;
        idle.erase(it);
        guard->deleteLater();  // its signal may be running now
        QObject::disconnect(socket, nullptr, guard, nullptr);
        socket->abort();
        socket->deleteLater();
        return;
    }
}

RegistryHttpResponse RegistryHttpClient::send(const RegistryHttpRequest& request)
{
    // Waiting on the future from the network thread would block the very loop that must fulfil it.
    if (QThread::currentThread() == &_state->thread)
        throw StateError(QStringLiteral("registry_http_client_reentrant"));
    if (request.url.scheme() != QLatin1String("https") || request.url.host().isEmpty())
        throw RegistryTransportFailure(QStringLiteral("http_scheme_refused"));
    if (!isToken(request.method))
        throw StateError(QStringLiteral("http_request_invalid"));
    for (const auto& [name, value] : request.headers)
        if (!isToken(name) || !isFieldValue(value))
            throw StateError(QStringLiteral("http_request_invalid"));
    // A bad bound fails before anything is sent.
    DefaultBoundedByteStream(request.maxResponseBytes, QString::fromUtf8(request.limitCode));

    auto call = std::make_shared<Call>();
    call->request = request;
    std::future<RegistryHttpResponse> result = call->promise.get_future();
    // Queued under the lock, so that a close queues its teardown behind this exchange.
    std::unique_lock lock(_state->mutex);
    if (_state->closed)
        throw RegistryTransportFailure(QStringLiteral("http_client_closed"));
    State* state = _state.get();
    const bool queued = QMetaObject::invokeMethod(
        state->context, [state, call] { state->begin(call); }, Qt::QueuedConnection);
    if (!queued)
        throw RegistryTransportFailure(QStringLiteral("http_client_closed"));
    // Released before the wait, so that other sends can run side by side and close() can end this
    // one.
    lock.unlock();
    return result.get();
}
