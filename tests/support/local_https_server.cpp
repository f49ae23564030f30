/*
 * Runs a small HTTP/1.x server over TLS on the loopback address, on a thread of its own, and
 * answers requests through a handler supplied by the test. Bytes from a socket are buffered, cut
 * into whole requests, passed to the handler and answered in order on the same connection.
 * Connection state is touched on the server thread alone and so needs no lock; counters shared
 * with other threads are atomics. Public calls that act on connections are queued to that thread
 * and block until done, so calling them from the handler would deadlock.
 */
#include "support/local_https_server.h"

#include "support/test_certificate_authority.h"

#include <QHash>
#include <QHostAddress>
#include <QPointer>
#include <QMetaObject>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <string>

// Names are stored in lower case, so the argument must be lower case to match. The first of
// several equal names wins, and a missing header gives an empty array.
QByteArray LocalHttpsRequest::header(QByteArrayView lowerName) const
{
    for (const auto& [name, value] : headers)
        if (name == lowerName)
            return value;
    return {};
}

// For a target of "/a?b=1" this gives "/a".
QByteArray LocalHttpsRequest::path() const
{
    const qsizetype q = target.indexOf('?');
    return q < 0 ? target : target.left(q);
}

LocalHttpsResponse LocalHttpsResponse::json(int status, QByteArray body)
{
    LocalHttpsResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = std::move(body);
    return response;
}

LocalHttpsResponse LocalHttpsResponse::redirect(int status, const QByteArray& location)
{
    LocalHttpsResponse response;
    response.status = status;
    response.headers = {{"Location", location}};
    return response;
}

// The counters are pointers into the owning LocalHttpsServer, which therefore has to stop the
// thread before its own members go.
struct LocalHttpsServer::Impl {
    QThread thread;
    QObject* context = nullptr;    // moved to `thread`
    QSslServer* server = nullptr;  // lives on `thread`
    Handler handler;
    Limits limits;
    std::atomic<int>* requests = nullptr;
    std::atomic<int>* connections = nullptr;
    std::atomic<int>* openCount = nullptr;
    // A QPointer turns null when its socket is deleted, so a client that left before its answer is
    // noticed.
    QList<QPair<QPointer<QSslSocket>, LocalHttpsRequest>> deferred;  // touched on `thread` only

    // What the server holds for one open connection (touched on `thread` only).
    struct Connection {
        QByteArray buffer;        // bytes read and not yet answered
        bool answering = false;   // a request is with the handler, held or deferred
        bool closeAfter = false;  // the request being answered asked for the close
        bool closing = false;     // ended by the server: nothing more is read or answered
        QTimer* idle = nullptr;   // a child of the socket
        // A sequence number and not a time, so two connections never tie.
        quint64 quietSince = 0;   // `activity` at its last byte or reply
    };
    QHash<QSslSocket*, Connection> open;
    quint64 activity = 0;

    void serve(QSslSocket* socket);
    void received(QSslSocket* socket);
    void answerNext(QSslSocket* socket);
    void respond(QSslSocket* socket, const LocalHttpsRequest& request);
    void refuse(QSslSocket* socket, int status);
    void end(QSslSocket* socket);
    void touch(Connection& connection);
    void keepWithinLimit(QSslSocket* spared);
};

namespace {
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    // Other codes get a placeholder phrase, as clients go by the number.
    default: return "Status";
    }
}

// Used on the request method: "GET" passes, while an empty one or "G@T" does not.
bool isToken(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && !QByteArrayView("!#$%&'*+-.^_`|~").contains(c))
            return false;
    }
    return true;
}

// In "keep-alive, Close" the token "close" is found: items are split at commas, trimmed and
// compared without regard to case.
bool hasToken(const QByteArray& list, QByteArrayView token)
{
    for (const QByteArray& item : list.split(','))
        if (item.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// A default value means that more bytes are needed. A refusal takes no bytes from the buffer,
// since the connection ends with it.
struct Parsed {
    enum class Kind { incomplete, complete, refused } kind = Kind::incomplete;
    qsizetype used = 0;       // bytes of the buffer the request took
    int status = 0;           // the refusal's
    bool closeAfter = false;  // the client asked for the close (or spoke HTTP/1.0)
};

// The first request in `buffer`: whole, not yet whole, or one the server refuses itself.
Parsed parseRequest(const QByteArray& buffer, LocalHttpsRequest& request, const LocalHttpsServer::Limits& limits)
{
    Parsed parsed;
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    // The 4 bytes of the blank-line ending count towards the head. With a limit of 100, an ending
    // found at 96 passes and one at 97 is refused; without an ending, 100 buffered bytes still
    // wait and 101 are refused.
    if (headEnd < 0 || headEnd + 4 > limits.headBytes) {
        if (headEnd >= 0 || buffer.size() > limits.headBytes)
            parsed = {Parsed::Kind::refused, 0, 431, true};
        return parsed;
    }
    // Splitting at the line feed leaves a carriage return on each line, which the trimming below
    // removes.
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    // Exactly three parts with single spaces between them: "GET / HTTP/1.1" passes, but a doubled
    // space yields a fourth, empty part and a 400.
    if (start.size() != 3 || !isToken(start[0]) || start[1].isEmpty()
        || (start[2] != "HTTP/1.1" && start[2] != "HTTP/1.0"))
        return {Parsed::Kind::refused, 0, 400, true};
    request.method = start[0];
    request.target = start[1];
    request.headers.clear();
    std::optional<std::int64_t> length;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon < 0)
            continue;
        const QByteArray name = lines[i].left(colon).trimmed().toLower();
        const QByteArray value = lines[i].mid(colon + 1).trimmed();
        request.headers.append({name, value});
        if (name == "transfer-encoding")
            return {Parsed::Kind::refused, 0, 501, true};  // only Content-Length frames a request here
        if (name == "content-length") {
            // One decimal number; a second header must say the same, or the body's end is unknown.
            bool digits = !value.isEmpty() && value.size() <= 18;
            for (const char c : value)
                digits = digits && c >= '0' && c <= '9';
            // Up to 18 digits always fit a signed 64-bit number, whose largest value has 19, so
            // the conversion cannot overflow. Repeated headers "5" and "05" agree; "5" and "6" are
            // refused.
            if (!digits || (length && *length != value.toLongLong()))
                return {Parsed::Kind::refused, 0, 400, true};
            length = value.toLongLong();
        }
        if (name == "connection" && hasToken(value, "close"))
            parsed.closeAfter = true;
    }
    // HTTP/1.0 closes after the reply here, even if the client sent a keep-alive header.
    if (start[2] == "HTTP/1.0")
        parsed.closeAfter = true;
    const std::int64_t bodyLength = length.value_or(0);
    if (bodyLength > limits.bodyBytes)
        return {Parsed::Kind::refused, 0, 413, true};
    // Nothing is consumed, so the same head is parsed again from the start when more bytes arrive.
    if (buffer.size() - (headEnd + 4) < bodyLength)
        return parsed;  // the body is still coming
    request.body = buffer.mid(headEnd + 4, qsizetype(bodyLength));
    parsed.kind = Parsed::Kind::complete;
    // With the ending at 40 and a 5-byte body, 49 bytes are used; what lies beyond belongs to the
    // next request.
    parsed.used = headEnd + 4 + qsizetype(bodyLength);
    return parsed;
}
}  // namespace

// Registers a new connection and ties its clean-up to the socket's life: disconnecting schedules
// the deletion, and the deletion drops the entry and the open count.
void LocalHttpsServer::Impl::serve(QSslSocket* socket)
{
    connections->fetch_add(1);
    openCount->fetch_add(1);
    Connection& connection = open[socket];
    // As a child of the socket, the timer is deleted with it.
    connection.idle = new QTimer(socket);
    connection.idle->setSingleShot(true);
    QObject::connect(connection.idle, &QTimer::timeout, socket, [this, socket] {
        const auto it = open.find(socket);
        if (it != open.end() && !it->answering)
            end(socket);
    });
    QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    // When this signal comes, the object is no longer a whole QSslSocket, so the pointer serves
    // only as the key to remove.
    QObject::connect(socket, &QObject::destroyed, context, [this, socket] {
        if (open.remove(socket))
            openCount->fetch_sub(1);
    });
    QObject::connect(socket, &QSslSocket::readyRead, socket, [this, socket] { received(socket); });
    touch(connection);
    // The newcomer is spared, so room is made by closing an older waiting connection.
    keepWithinLimit(socket);
}

// Notes activity and restarts the idle countdown, the latter only while a request is awaited: a
// slow, held or deferred answer must not be cut off by the timer.
void LocalHttpsServer::Impl::touch(Connection& connection)
{
    connection.quietSince = ++activity;
    if (!connection.answering && !connection.closing)
        connection.idle->start(limits.idleTimeout);
}

void LocalHttpsServer::Impl::keepWithinLimit(QSslSocket* spared)
{
    // Connections waiting for a request (also one that came only in part) beyond the limit: the
    // one quiet the longest goes first. One being answered is never closed here.
    for (;;) {
        int waiting = 0;
        QSslSocket* quietest = nullptr;
        quint64 since = 0;
        for (auto it = open.begin(); it != open.end(); ++it) {
            if (it->answering || it->closing)
                continue;
            ++waiting;
            if (it.key() != spared && (!quietest || it->quietSince < since)) {
                quietest = it.key();
                since = it->quietSince;
            }
        }
        // With a limit of 2 and three waiting connections last active at 3, 5 and 9, the one at 3
        // is ended; it then counts as closing, so the next pass finds 2 and stops. If only the
        // spared one is left, the loop ends even above the limit.
        if (waiting <= limits.keptConnections || !quietest)
            return;
        end(quietest);
    }
}

// Marking the entry first makes a second call harmless and stops further parsing. The entry itself
// stays, and counts as open, until the socket is destroyed.
void LocalHttpsServer::Impl::end(QSslSocket* socket)
{
    const auto it = open.find(socket);
    if (it == open.end() || it->closing)
        return;
    it->closing = true;
    it->buffer.clear();
    it->idle->stop();
    socket->disconnectFromHost();  // what is written still goes out first
}

void LocalHttpsServer::Impl::received(QSslSocket* socket)
{
    const auto it = open.find(socket);
    // Read before the check, so that late bytes on a closing connection are drained and dropped.
    const QByteArray bytes = socket->readAll();
    if (it == open.end() || it->closing)
        return;
    it->buffer.append(bytes);
    if (it->buffer.size() > limits.headBytes + limits.bodyBytes) {
        // Pipelined behind a request still being answered, and more than any request may be.
        end(socket);
        return;
    }
    touch(*it);
    answerNext(socket);
}

void LocalHttpsServer::Impl::answerNext(QSslSocket* socket)
{
    // A request is answered once its whole body is in; the next one on the connection starts
    // after it. A waiting (held, deferred) connection answers nothing more.
    for (;;) {
        // Looked up anew on each pass, because the reply just given may have ended the connection.
        const auto it = open.find(socket);
        if (it == open.end() || it->answering || it->closing)
            return;
        LocalHttpsRequest request;
        const Parsed parsed = parseRequest(it->buffer, request, limits);
        if (parsed.kind == Parsed::Kind::incomplete)
            return;
        if (parsed.kind == Parsed::Kind::refused) {
            refuse(socket, parsed.status);
            return;
        }
        // The request leaves the buffer before the handler sees it, so the buffer now begins with
        // whatever was pipelined behind it.
        it->buffer.remove(0, parsed.used);
        it->answering = true;
        it->closeAfter = parsed.closeAfter;
        it->idle->stop();
        request.peerPort = socket->peerPort();
        // Counts requests that reach the handler, and a deferred one just once; those refused by
        // the parser are left out.
        requests->fetch_add(1);
        respond(socket, request);
    }
}

// Bypasses the handler. The connection has to close, because after a refused request there is no
// known place where the next one starts.
void LocalHttpsServer::Impl::refuse(QSslSocket* socket, int status)
{
    socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status)
                  + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    end(socket);
}

void LocalHttpsServer::Impl::respond(QSslSocket* socket, const LocalHttpsRequest& request)
{
    const LocalHttpsResponse response = handler(request);
    // Returning with answering still set keeps the connection silent: no idle timer, no closing
    // for the limit and no further request.
    if (response.delivery == LocalHttpsResponse::Delivery::Hold)
        return;
    if (response.delivery == LocalHttpsResponse::Delivery::Deferred) {
        deferred.append({QPointer<QSslSocket>(socket), request});
        return;
    }
    // A deferred request may belong to a connection that was ended while it waited, so the state
    // is checked again before writing.
    const auto it = open.find(socket);
    if (it == open.end() || it->closing)
        return;
    // A handler may declare a length that differs from the body. Declaring 20 for a 10-byte body
    // sends 10 bytes and closes, which the client sees as a cut-off reply; a negative length
    // leaves the header out, and the close marks the end.
    const std::int64_t declared = response.declaredLength.value_or(response.body.size());
    // The next request can only follow a reply whose end the client can find.
    const bool framed = response.chunkBytes > 0 || declared == response.body.size();
    const bool keep = response.keepAlive && framed && !it->closeAfter;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    if (response.chunkBytes > 0)
        head += "Transfer-Encoding: chunked\r\n";
    else if (declared >= 0)
        head += "Content-Length: " + QByteArray::number(declared) + "\r\n";
    // HTTP/1.1 connections persist by default, so only the close needs a header.
    head += keep ? "\r\n" : "Connection: close\r\n\r\n";
    if (response.delivery == LocalHttpsResponse::Delivery::HeadThenHold) {
        socket->write(head);
        return;
    }
    // A 10-byte body with chunkBytes 4 goes out as chunks of 4, 4 and 2, with sizes written in
    // hexadecimal. The extension on each size line and the trailer after the last chunk are legal
    // parts that the client has to cope with.
    if (response.chunkBytes > 0) {
        QByteArray out = std::move(head);
        for (qsizetype at = 0; at < response.body.size(); at += response.chunkBytes) {
            const QByteArrayView chunk = QByteArrayView(response.body).sliced(at, std::min<qsizetype>(response.chunkBytes, response.body.size() - at));
            out += QByteArray::number(chunk.size(), 16) + ";x=1\r\n";
            out += chunk;
            out += "\r\n";
        }
        out += "0\r\nX-Trailer: t\r\n\r\n";
        socket->write(out);
    } else {
        // Head and body in one write, so that a small reply goes out as one record.
        socket->write(head + response.body);
    }
    if (!keep) {
        end(socket);
        return;
    }
    // Cleared before touch, which starts the idle timer only for a connection that is not
    // answering. The connection now counts as waiting, so the limit is applied again.
    it->answering = false;
    it->closeAfter = false;
    touch(*it);
    keepWithinLimit(socket);
}

void LocalHttpsServer::closeConnections()
{
    Impl* impl = _impl.get();
    QMetaObject::invokeMethod(
        _impl->context,
        [impl] {
            // Works on a copy of the keys, and also ends held and deferred connections. On return
            // each is marked closing, though its socket may still be finishing.
            for (QSslSocket* socket : impl->open.keys())
                impl->end(socket);
        },
        Qt::BlockingQueuedConnection);
}

void LocalHttpsServer::answerDeferred()
{
    Impl* impl = _impl.get();
    QMetaObject::invokeMethod(
        _impl->context,
        [impl] {
            // The list is emptied first, so a handler that defers again adds to a fresh list for
            // the next call and does not loop here.
            const auto waiting = std::exchange(impl->deferred, {});
            for (auto [socket, request] : waiting) {
                if (!socket)
                    continue;
                // Tells the handler that this is the second time it sees the request.
                request.deferred = true;
                QSslSocket* held = socket.data();
                impl->respond(held, request);
                impl->answerNext(held);  // a request that came in behind it
            }
        },
        Qt::BlockingQueuedConnection);
}

LocalHttpsServer::LocalHttpsServer(const TestCertificateAuthority& authority, Handler handler, quint16 port)
    : LocalHttpsServer(authority, std::move(handler), port, Limits{})
{
}

LocalHttpsServer::LocalHttpsServer(const TestCertificateAuthority& authority, Handler handler, quint16 port, Limits limits)
    : _impl(std::make_unique<Impl>())
{
    _impl->handler = std::move(handler);
    _impl->limits = limits;
    _impl->openCount = &_open;
    _impl->requests = &_requests;
    _impl->connections = &_connections;
    _impl->thread.setObjectName(QStringLiteral("local-https-server"));
    _impl->context = new QObject;
    _impl->context->moveToThread(&_impl->thread);
    // Must run before the blocking call below, which waits for this thread's event loop to handle
    // it.
    _impl->thread.start();
    Impl* impl = _impl.get();
    bool listening = false;
    QMetaObject::invokeMethod(
        _impl->context,
        [impl, &authority, &listening, port, this] {
            // Created on the server thread so that the server and the sockets it accepts belong
            // there.
            impl->server = new QSslServer;
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            tls.setLocalCertificate(authority.serverCertificate());
            tls.setPrivateKey(authority.serverKey());
            tls.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients are not asked for certificates
            impl->server->setSslConfiguration(tls);
            QObject::connect(impl->server, &QSslServer::pendingConnectionAvailable, impl->server, [impl] {
                // One signal may stand for several connections, so the queue is emptied.
                while (QTcpSocket* socket = impl->server->nextPendingConnection())
                    impl->serve(static_cast<QSslSocket*>(socket));
            });
            listening = impl->server->listen(QHostAddress::LocalHost, port);
            // With port 0 the system picks a free port, so the real one is read back. The blocking
            // call ends after this, so origin() already sees it.
            _port = impl->server->serverPort();
        },
        Qt::BlockingQueuedConnection);
    if (!listening) {
        stop();  // the thread must end before the members go
        throw std::runtime_error("local https server: listen failed on port " + std::to_string(port));
    }
}

LocalHttpsServer::~LocalHttpsServer()
{
    stop();
}

// The order matters: the server and its child sockets are deleted on their own thread while its
// event loop still runs, then the thread ends, then the context goes. Runs once per object, from
// the destructor or from a constructor that is about to throw, after which no destructor runs.
void LocalHttpsServer::stop()
{
    Impl* impl = _impl.get();
    QMetaObject::invokeMethod(
        _impl->context, [impl] { delete impl->server; }, Qt::BlockingQueuedConnection);
    _impl->thread.quit();
    _impl->thread.wait();
    delete _impl->context;  // its thread has ended
}

QString LocalHttpsServer::origin() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(_port);
}
