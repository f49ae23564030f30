/*
 * Serves one browser sign-in over loopback HTTP with blocking socket calls on the caller's thread.
 * The constructor binds the port, and awaitCallback() then takes connections in turn, passing each
 * through readTarget() and answer() until one matches the callback path and state. setCallback()
 * belongs before redirectUri() and awaitCallback(), since both read the path it sets.
 * awaitCallback() closes the server before it returns, so an instance serves a single wait.
 */
#include "services/registry/registry_loopback_listener.h"

#include "services/registry/registry_transport_failure.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

namespace {
constexpr qsizetype kMaxRequestHead = 16 * 1024;

// The request target of the head read from the socket, or nothing when the head
// did not arrive in time or is not an HTTP request line.
std::optional<QByteArray> readTarget(QTcpSocket& socket, QDeadlineTimer deadline)
{
    QByteArray head;
    while (!head.contains("\r\n\r\n")) {
        // Tested only while the blank line is missing, so a head that completes in the same read
        // that passes 16,384 bytes is still taken.
        if (head.size() > kMaxRequestHead)
            return std::nullopt;
        // Buffered bytes are checked first because waitForReadyRead() waits for new data and would
        // sleep on bytes that have already arrived. The time left is kept at 0 or more, as -1
        // would mean no timeout.
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(int(qMax<qint64>(0, deadline.remainingTime()))))
            return std::nullopt;
        head += socket.readAll();
    }
    const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
    // "GET /auth/start HTTP/1.1" splits into three parts and yields "/auth/start". A target that
    // is a full address does not start with "/" and is refused.
    if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1.") || !requestLine[1].startsWith('/'))
        return std::nullopt;
    return requestLine[1];
}

void answer(QTcpSocket& socket, int status, const QByteArray& reason, const QByteArray& contentType, const QByteArray& body,
            const QByteArray& location = {})
{
    QByteArray reply = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    if (!location.isEmpty())
        reply += "Location: " + location + "\r\n";
    reply += "Content-Type: " + contentType + "\r\nContent-Length: " + QByteArray::number(body.size())
             + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
    socket.write(reply);
    // Without an event loop the bytes leave only while a wait call runs, so the reply must be
    // waited for before the socket is destroyed.
    socket.waitForBytesWritten(5'000);
    socket.disconnectFromHost();
    // disconnectFromHost() can finish at once, and waiting on a socket that is already unconnected
    // is an error in Qt.
    if (socket.state() != QAbstractSocket::UnconnectedState)
        socket.waitForDisconnected(1'000);
}
}  // namespace

RegistryLoopbackListener::RegistryLoopbackListener(quint16 port, std::chrono::milliseconds waitPerRequest)
    : _server(std::make_unique<QTcpServer>()), _wait(waitPerRequest)
{
    if (!_server->listen(QHostAddress::LocalHost, port))
        throw RegistryTransportFailure(QStringLiteral("loopback_port_unavailable"));
    // Read back from the server because port 0 lets the system choose, and startUrl() and
    // redirectUri() must name the real port.
    _port = _server->serverPort();
}

RegistryLoopbackListener::~RegistryLoopbackListener()
{
    close();
}

void RegistryLoopbackListener::setCallback(const QString& path, const QByteArray& completedPage)
{
    _callbackPath = path;
    _completedPage = completedPage;
}

void RegistryLoopbackListener::close()
{
    if (_server)
        _server->close();
}

quint16 RegistryLoopbackListener::port() const
{
    return _port;
}

QUrl RegistryLoopbackListener::startUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/auth/start").arg(_port));
}

QString RegistryLoopbackListener::redirectUri() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(_port) + _callbackPath;
}

std::optional<RegistryLoopbackListener::Callback> RegistryLoopbackListener::awaitCallback(const QUrl& authorizationUrl,
                                                                                          const QString& expectedState)
{
    std::optional<Callback> result;
    for (int taken = 0; taken < MaxRequests && !result; ++taken) {
        // One deadline covers both the connection and its head, and each request gets a new one.
        // With the default 240 s and 32 requests the call can last about 128 minutes.
        const QDeadlineTimer deadline(_wait);
        if (!_server->hasPendingConnections() && !_server->waitForNewConnection(int(qMax<qint64>(0, deadline.remainingTime()))))
            break;
        std::unique_ptr<QTcpSocket> socket(_server->nextPendingConnection());
        if (!socket)
            break;
        const std::optional<QByteArray> target = readTarget(*socket, deadline);
        // An unreadable request gets no reply but still uses up one of the MaxRequests turns.
        if (!target) {
            socket->abort();
            continue;
        }
        // The target is only a path and query, so a scheme and host are put before it to let QUrl
        // split them.
        const QUrl url(QStringLiteral("http://127.0.0.1") + QString::fromLatin1(*target));
        const QUrlQuery query(url);
        if (url.path() == QLatin1String("/auth/start")) {
            answer(*socket, 302, "Found", "text/plain; charset=utf-8", {}, authorizationUrl.toEncoded());
            continue;
        }
        // The presence test matters because queryItemValue() gives an empty text for a missing
        // item, which would equal an empty expected state.
        if (url.path() == _callbackPath && query.hasQueryItem(QStringLiteral("state"))
            && query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded) == expectedState) {
            Callback callback{query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded),
                              query.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded)};
            // A callback with an error, or without a code, still ends the wait and is returned;
            // only the page differs. The caller has to look at both fields.
            const bool completed = callback.error.isEmpty() && !callback.code.isEmpty();
            answer(*socket, 200, "OK", "text/html; charset=utf-8",
                   completed ? _completedPage
                             : QByteArray("<h3>Sign-in was not completed. You can close this tab.</h3>"));
            result = std::move(callback);
            break;
        }
        answer(*socket, 404, "Not Found", "text/plain; charset=utf-8", "Not part of this sign-in.");
    }
    close();
    return result;
}
