#include "support/local_https_server.h"

#include "support/test_certificate_authority.h"

#include <QHash>
#include <QHostAddress>
#include <QSet>
#include <QPointer>
#include <QMetaObject>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QThread>

#include <stdexcept>
#include <utility>
#include <string>

QByteArray LocalHttpsRequest::header(QByteArrayView lowerName) const
{
    for (const auto& [name, value] : headers)
        if (name == lowerName)
            return value;
    return {};
}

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

struct LocalHttpsServer::Impl {
    QThread thread;
    QObject* context = nullptr;    // moved to `thread`
    QSslServer* server = nullptr;  // lives on `thread`
    Handler handler;
    std::atomic<int>* requests = nullptr;
    std::atomic<int>* connections = nullptr;
    QList<QPointer<QSslSocket>> open;  // touched on `thread` only
    QList<QPair<QPointer<QSslSocket>, LocalHttpsRequest>> deferred;  // touched on `thread` only

    QHash<QSslSocket*, QByteArray> buffers;  // bytes read and not yet answered, per connection
    QSet<QSslSocket*> answering;             // connections with a request being answered

    void serve(QSslSocket* socket);
    void answerNext(QSslSocket* socket);
    void respond(QSslSocket* socket, const LocalHttpsRequest& request);
};

namespace {
// The bytes of the first whole request in `buffer`, or 0 while it is incomplete.
qsizetype parseRequest(const QByteArray& buffer, LocalHttpsRequest& request)
{
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return 0;
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    request.method = start.value(0);
    request.target = start.value(1);
    request.headers.clear();
    std::int64_t length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon < 0)
            continue;
        const QByteArray name = lines[i].left(colon).trimmed().toLower();
        const QByteArray value = lines[i].mid(colon + 1).trimmed();
        request.headers.append({name, value});
        if (name == "content-length")
            length = value.toLongLong();
    }
    if (buffer.size() - (headEnd + 4) < length)
        return 0;
    request.body = buffer.mid(headEnd + 4, length);
    return headEnd + 4 + qsizetype(length);
}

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
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}
}  // namespace

void LocalHttpsServer::Impl::serve(QSslSocket* socket)
{
    connections->fetch_add(1);
    open.append(QPointer<QSslSocket>(socket));
    QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QObject::destroyed, context, [this, socket] {
        buffers.remove(socket);
        answering.remove(socket);
    });
    QObject::connect(socket, &QSslSocket::readyRead, socket, [this, socket] {
        buffers[socket].append(socket->readAll());
        answerNext(socket);
    });
}

void LocalHttpsServer::Impl::answerNext(QSslSocket* socket)
{
    // A request is answered once its whole body is in; the next one on a kept connection
    // starts after it. A waiting (held, deferred) connection answers nothing more.
    while (!answering.contains(socket)) {
        LocalHttpsRequest request;
        QByteArray& buffer = buffers[socket];
        const qsizetype used = parseRequest(buffer, request);
        if (used == 0)
            return;
        buffer.remove(0, used);
        request.peerPort = socket->peerPort();
        answering.insert(socket);
        requests->fetch_add(1);
        respond(socket, request);
    }
}

void LocalHttpsServer::Impl::respond(QSslSocket* socket, const LocalHttpsRequest& request)
{
    const LocalHttpsResponse response = handler(request);
    if (response.delivery == LocalHttpsResponse::Delivery::Hold)
        return;
    if (response.delivery == LocalHttpsResponse::Delivery::Deferred) {
        deferred.append({QPointer<QSslSocket>(socket), request});
        return;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    const std::int64_t declared = response.declaredLength.value_or(response.body.size());
    if (response.chunkBytes > 0)
        head += "Transfer-Encoding: chunked\r\n";
    else if (declared >= 0)
        head += "Content-Length: " + QByteArray::number(declared) + "\r\n";
    head += response.keepAlive ? "\r\n" : "Connection: close\r\n\r\n";
    socket->write(head);
    if (response.delivery == LocalHttpsResponse::Delivery::HeadThenHold)
        return;
    if (response.chunkBytes > 0) {
        for (qsizetype at = 0; at < response.body.size(); at += response.chunkBytes) {
            const QByteArray chunk = response.body.mid(at, response.chunkBytes);
            socket->write(QByteArray::number(chunk.size(), 16) + ";x=1\r\n" + chunk + "\r\n");
        }
        socket->write("0\r\nX-Trailer: t\r\n\r\n");
    } else {
        socket->write(response.body);
    }
    if (!response.keepAlive) {
        socket->disconnectFromHost();
        return;
    }
    answering.remove(socket);
    answerNext(socket);  // a request that came in behind this one
}

void LocalHttpsServer::closeConnections()
{
    Impl* impl = _impl.get();
    QMetaObject::invokeMethod(
        _impl->context,
        [impl] {
            for (const QPointer<QSslSocket>& socket : std::exchange(impl->open, {}))
                if (socket)
                    socket->disconnectFromHost();
        },
        Qt::BlockingQueuedConnection);
}

void LocalHttpsServer::answerDeferred()
{
    Impl* impl = _impl.get();
    QMetaObject::invokeMethod(
        _impl->context,
        [impl] {
            const auto waiting = std::exchange(impl->deferred, {});
            for (auto [socket, request] : waiting) {
                if (!socket)
                    continue;
                request.deferred = true;
                impl->respond(socket, request);
            }
        },
        Qt::BlockingQueuedConnection);
}

LocalHttpsServer::LocalHttpsServer(const TestCertificateAuthority& authority, Handler handler, quint16 port)
    : _impl(std::make_unique<Impl>())
{
    _impl->handler = std::move(handler);
    _impl->requests = &_requests;
    _impl->connections = &_connections;
    _impl->thread.setObjectName(QStringLiteral("local-https-server"));
    _impl->context = new QObject;
    _impl->context->moveToThread(&_impl->thread);
    _impl->thread.start();
    Impl* impl = _impl.get();
    bool listening = false;
    QMetaObject::invokeMethod(
        _impl->context,
        [impl, &authority, &listening, port, this] {
            impl->server = new QSslServer;
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            tls.setLocalCertificate(authority.serverCertificate());
            tls.setPrivateKey(authority.serverKey());
            tls.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients are not asked for certificates
            impl->server->setSslConfiguration(tls);
            QObject::connect(impl->server, &QSslServer::pendingConnectionAvailable, impl->server, [impl] {
                while (QTcpSocket* socket = impl->server->nextPendingConnection())
                    impl->serve(static_cast<QSslSocket*>(socket));
            });
            listening = impl->server->listen(QHostAddress::LocalHost, port);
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
