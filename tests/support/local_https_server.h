#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <atomic>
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
        Complete,     // head and body, then close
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
    // The connection stays open for the next request (no "Connection: close").
    bool keepAlive = false;
    // Non-zero: the body goes out with Transfer-Encoding: chunked, in chunks of this many bytes.
    int chunkBytes = 0;

    static LocalHttpsResponse json(int status, QByteArray body);
    static LocalHttpsResponse redirect(int status, const QByteArray& location);
};

// An HTTP/1.1 server over TLS on 127.0.0.1 with a port the system picks (or the
// one given), running on a thread of its own. It presents the test authority's server certificate and
// answers every request with the handler's reply (one request per connection, unless the reply
// keeps it alive).
// The handler runs on the server's thread: state it shares with the test must be
// thread-safe. Held connections are closed when the server is destroyed.
class LocalHttpsServer {
public:
    using Handler = std::function<LocalHttpsResponse(const LocalHttpsRequest&)>;

    // Throws std::runtime_error when the port cannot be listened on (taken).
    LocalHttpsServer(const TestCertificateAuthority& authority, Handler handler, quint16 port = 0);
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
};
