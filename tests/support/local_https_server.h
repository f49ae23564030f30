#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class TestCertificateAuthority;

// One request as the local server read it: method, target (path and query),
// headers with lower-case names, body.
struct LocalHttpsRequest {
    QByteArray method;
    QByteArray target;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool deferred = false;  // answered late (LocalHttpsServer::answerDeferred)
    quint16 peerPort = 0;   // the client's end of the connection

    QByteArray header(QByteArrayView lowerName) const;
    QByteArray path() const;  // the target without its query
};

// The reply to send, and how to misbehave while sending it.
struct LocalHttpsResponse {
    enum class Delivery {
        Complete,     // head and body (the connection is kept unless the reply or the request ends it)
        HeadThenHold, // head (with the full Content-Length) and no body, connection held open
        Hold,         // nothing at all, connection held open
        Deferred,     // nothing yet: the handler answers the request again at answerDeferred()
    };
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    Delivery delivery = Delivery::Complete;
    // Sent as Content-Length instead of the body's size; std::nullopt sends the
    // true size, -1 sends none (the body then ends with the connection).
    std::optional<std::int64_t> declaredLength;
    // false: the reply says "Connection: close" and the connection ends after it. A reply whose
    // body does not match its declared length (or has none, -1) ends it in any case, as does a
    // request that asked for the close or came as HTTP/1.0.
    bool keepAlive = true;
    // Non-zero: the body goes out with Transfer-Encoding: chunked, in chunks of this many bytes.
    int chunkBytes = 0;

    static LocalHttpsResponse json(int status, QByteArray body);
    static LocalHttpsResponse redirect(int status, const QByteArray& location);
};

// An HTTP/1.1 server over TLS on 127.0.0.1 with a port the system picks (or the
// one given), running on a thread of its own. It presents the test authority's server certificate and
// answers every request with the handler's reply. Connections are persistent as HTTP/1.1's are:
// requests that follow one another (also pipelined ones) are answered in order on the same
// connection until the client or a reply asks for the close. A connection with no request being
// answered is closed after `Limits::idleTimeout` without a byte, and when more than
// `Limits::keptConnections` such connections are open the one quiet the longest is closed, so a
// client that sends half a request and goes away holds no slot for ever. A request whose head or
// body is over its limit, or whose framing cannot be read (a Content-Length that is not one
// number, Transfer-Encoding), is answered by the server itself (431, 413, 400, 501) and its
// connection closed; the handler never sees it.
// The handler runs on the server's thread: state it shares with the test must be
// thread-safe. Held connections are closed when the server is destroyed.
class LocalHttpsServer {
public:
    using Handler = std::function<LocalHttpsResponse(const LocalHttpsRequest&)>;

    struct Limits {
        std::chrono::milliseconds idleTimeout{std::chrono::seconds(75)};  // longer than a client keeps one idle
        int keptConnections = 64;                                         // open and not being answered
        qsizetype headBytes = 64 * 1024;                                  // request line and headers
        std::int64_t bodyBytes = 96LL * 1024 * 1024;                      // a 64 MiB Drive object and its multipart
    };

    // Throws std::runtime_error when the port cannot be listened on (taken).
    LocalHttpsServer(const TestCertificateAuthority& authority, Handler handler, quint16 port = 0);
    LocalHttpsServer(const TestCertificateAuthority& authority, Handler handler, quint16 port, Limits limits);
    ~LocalHttpsServer();
    LocalHttpsServer(const LocalHttpsServer&) = delete;
    LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

    quint16 port() const noexcept { return _port; }
    // "https://127.0.0.1:<port>"
    QString origin() const;
    // Requests read in full so far.
    int requestCount() const noexcept { return _requests.load(); }
    // Connections accepted so far.
    int connectionCount() const noexcept { return _connections.load(); }
    // Connections open now (accepted and not yet closed).
    int openConnectionCount() const noexcept { return _open.load(); }
    // Closes every open connection now, as a host ending its idle kept connections does.
    void closeConnections();
    // Runs the handler again, now, for every request it deferred (marked `deferred`), and sends
    // those answers.
    void answerDeferred();

private:
    void stop();

    struct Impl;
    std::unique_ptr<Impl> _impl;
    quint16 _port = 0;
    std::atomic<int> _requests{0};
    std::atomic<int> _connections{0};
    std::atomic<int> _open{0};
};
