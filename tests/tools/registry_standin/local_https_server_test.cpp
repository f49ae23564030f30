#include "support/local_https_server.h"

#include "support/test_certificate_authority.h"
#include "support/wait_until.h"

#include <QSslConfiguration>
#include <QSslSocket>

#include <gtest/gtest.h>

#include <memory>
#include <string>

// The stand-in's HTTP server keeps its connections as an HTTP/1.1 server does: these tests speak
// to it over a bare TLS socket, so that every byte of the exchange is the test's own.
namespace {
// One reply as it came: its status line, its head and its body (by Content-Length).
struct Reply {
    QByteArray status;
    QByteArray head;
    QByteArray body;
};

class RawClient {
public:
    explicit RawClient(const LocalHttpsServer& server)
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(TestCertificateAuthority::shared().caCertificates());
        _socket.setSslConfiguration(tls);
        _socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port());
        _encrypted = _socket.waitForEncrypted(-1);
        flush();  // the handshake's last flight, which the server waits for before it takes the connection
    }
    bool encrypted() const { return _encrypted; }
    void send(const QByteArray& bytes)
    {
        _socket.write(bytes);
        flush();
    }
    // The next reply, or std::nullopt when the connection ended first.
    std::optional<Reply> read()
    {
        for (;;) {
            const qsizetype headEnd = _buffer.indexOf("\r\n\r\n");
            if (headEnd >= 0) {
                Reply reply;
                reply.head = _buffer.left(headEnd);
                reply.status = reply.head.left(reply.head.indexOf("\r\n"));
                qsizetype length = 0;
                for (const QByteArray& line : reply.head.split('\n'))
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toLongLong();
                if (_buffer.size() >= headEnd + 4 + length) {
                    reply.body = _buffer.mid(headEnd + 4, length);
                    _buffer.remove(0, headEnd + 4 + length);
                    return reply;
                }
            }
            if (!more())
                return std::nullopt;
        }
    }
    // Whether the server ends the connection (reading and dropping anything it still sends).
    bool closedByServer()
    {
        while (more()) {
        }
        return _socket.state() == QAbstractSocket::UnconnectedState;
    }

private:
    // Everything written reaches the system: this thread runs no event loop of its own here.
    void flush()
    {
        _socket.flush();
        while (_socket.encryptedBytesToWrite() > 0 || _socket.bytesToWrite() > 0)
            if (!_socket.waitForBytesWritten(-1))
                return;
    }
    bool more()
    {
        if (_socket.bytesAvailable() == 0 && !_socket.waitForReadyRead(-1))
            return false;
        _buffer += _socket.readAll();
        return true;
    }

    QSslSocket _socket;
    QByteArray _buffer;
    bool _encrypted = false;
};

QByteArray get(const char* path, const QByteArray& extra = {})
{
    return QByteArray("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

QByteArray post(const char* path, const QByteArray& body)
{
    return QByteArray("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
           + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// The handler echoes the path and the body; "/closing" asks for the close itself.
std::unique_ptr<LocalHttpsServer> echoServer(LocalHttpsServer::Limits limits = {})
{
    return std::make_unique<LocalHttpsServer>(
        TestCertificateAuthority::shared(),
        [](const LocalHttpsRequest& request) {
            LocalHttpsResponse response = LocalHttpsResponse::json(200, request.path() + ":" + request.body);
            response.keepAlive = request.path() != "/closing";
            return response;
        },
        0, limits);
}
}  // namespace

// Requests one after another, and pipelined in one write, are answered in order on the one
// connection, a body's bytes never taken for the next request's.
TEST(LocalHttpsServer, AnswersRequestsThatFollowOneAnotherOnOneConnection)
{
    const auto server = echoServer();
    RawClient client(*server);
    ASSERT_TRUE(client.encrypted());
    client.send(post("/one", "GET /smuggled HTTP/1.1\r\n\r\n"));
    std::optional<Reply> reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, "HTTP/1.1 200 OK");
    EXPECT_FALSE(reply->head.toLower().contains("connection: close"));
    EXPECT_EQ(reply->body, "/one:GET /smuggled HTTP/1.1\r\n\r\n");

    client.send(get("/two") + post("/three", "3") + get("/four"));
    for (const char* expected : {"/two:", "/three:3", "/four:"}) {
        reply = client.read();
        ASSERT_TRUE(reply) << expected;
        EXPECT_EQ(reply->body, expected);
    }
    EXPECT_EQ(server->connectionCount(), 1);
    EXPECT_EQ(server->requestCount(), 4);
    EXPECT_EQ(server->openConnectionCount(), 1);
}

// The client's "Connection: close", an HTTP/1.0 request and a reply that asks for it end the
// connection after that reply; a request pipelined behind it is never answered.
TEST(LocalHttpsServer, EndsTheConnectionWhenTheClientOrTheReplyAsksForIt)
{
    struct Case {
        const char* name;
        QByteArray request;
        QByteArray body;
    };
    const Case cases[] = {
        {"client close", get("/a", "Connection: keep-alive, close\r\n"), "/a:"},
        {"HTTP/1.0", "GET /b HTTP/1.0\r\n\r\n", "/b:"},
        {"reply close", get("/closing"), "/closing:"},
    };
    for (const Case& c : cases) {
        const auto server = echoServer();
        RawClient client(*server);
        ASSERT_TRUE(client.encrypted()) << c.name;
        client.send(c.request + get("/after"));
        const std::optional<Reply> reply = client.read();
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->body, c.body) << c.name;
        EXPECT_TRUE(reply->head.contains("Connection: close")) << c.name;
        EXPECT_TRUE(client.closedByServer()) << c.name;
        EXPECT_EQ(server->requestCount(), 1) << c.name;
    }
}

// A request whose end cannot be told, or that is over a limit, is refused by the server itself
// and its connection closed: the handler sees none of it.
TEST(LocalHttpsServer, RefusesARequestItCannotFrameOrThatIsTooLarge)
{
    LocalHttpsServer::Limits limits;
    limits.headBytes = 1'024;
    limits.bodyBytes = 4'096;
    struct Case {
        const char* name;
        QByteArray request;
        const char* status;
    };
    const Case cases[] = {
        {"chunked", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
        {"two lengths", "POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 400 Bad Request"},
        {"negative length", "POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"length not a number", "POST /x HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"no version", "GET /x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"HTTP/2 text", "GET /x HTTP/2\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"body over", "POST /x HTTP/1.1\r\nContent-Length: 4097\r\n\r\n", "HTTP/1.1 413 Content Too Large"},
        {"head over", get("/x", "X-Filler: " + QByteArray(1'024, 'f') + "\r\n"), "HTTP/1.1 431 Request Header Fields Too Large"},
        // A head that never ends is refused once it is over the limit.
        {"endless head", "GET /x HTTP/1.1\r\nX-Filler: " + QByteArray(1'100, 'f'), "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    const auto server = echoServer(limits);
    for (const Case& c : cases) {
        RawClient client(*server);
        ASSERT_TRUE(client.encrypted()) << c.name;
        client.send(c.request);
        const std::optional<Reply> reply = client.read();
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, c.status) << c.name;
        EXPECT_TRUE(client.closedByServer()) << c.name;
    }
    EXPECT_EQ(server->requestCount(), 0);

    // At the limits themselves, the request is answered.
    RawClient client(*server);
    ASSERT_TRUE(client.encrypted());
    const QByteArray body(4'096, 'b');
    client.send(post("/x", body));
    const std::optional<Reply> reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "/x:" + body);
}

// A client that sends half a request and goes quiet holds no slot: past the limit of kept
// connections the quietest one is closed (here the half request's, then an idle one), and one
// quiet past the idle timeout is closed too.
TEST(LocalHttpsServer, AQuietConnectionDoesNotHoldASlot)
{
    LocalHttpsServer::Limits limits;
    limits.keptConnections = 1;
    const auto server = echoServer(limits);
    RawClient half(*server);
    ASSERT_TRUE(half.encrypted());
    half.send("POST /half HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    waitUntil([&] { return server->openConnectionCount() == 1; });  // the server holds it

    RawClient second(*server);
    ASSERT_TRUE(second.encrypted());
    EXPECT_TRUE(half.closedByServer());
    for (const char* path : {"/x", "/y"}) {
        second.send(get(path));
        const std::optional<Reply> reply = second.read();
        ASSERT_TRUE(reply) << path;
        EXPECT_EQ(reply->body, QByteArray(path) + ":");
    }
    RawClient third(*server);
    ASSERT_TRUE(third.encrypted());
    EXPECT_TRUE(second.closedByServer());
    third.send(get("/z"));
    ASSERT_TRUE(third.read());
    EXPECT_EQ(server->requestCount(), 3);  // the half request never reached the handler
    waitUntil([&] { return server->openConnectionCount() == 1; });

    limits = {};
    limits.idleTimeout = std::chrono::milliseconds(1);
    const auto quick = echoServer(limits);
    RawClient idle(*quick);
    ASSERT_TRUE(idle.encrypted());
    idle.send("POST /half HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_TRUE(idle.closedByServer());
    EXPECT_EQ(quick->requestCount(), 0);
}

// A request held by its handler keeps its connection whatever the limits say: only connections
// waiting for a request are closed to make room.
TEST(LocalHttpsServer, ARequestBeingAnsweredIsNeverClosedToMakeRoom)
{
    LocalHttpsServer::Limits limits;
    limits.keptConnections = 1;
    LocalHttpsServer server(
        TestCertificateAuthority::shared(),
        [](const LocalHttpsRequest& request) {
            LocalHttpsResponse response = LocalHttpsResponse::json(200, request.path());
            if (request.path() == "/later" && !request.deferred)
                response.delivery = LocalHttpsResponse::Delivery::Deferred;
            return response;
        },
        0, limits);
    RawClient held(server);
    ASSERT_TRUE(held.encrypted());
    held.send(get("/later"));
    waitUntil([&] { return server.requestCount() == 1; });
    RawClient other(server);
    ASSERT_TRUE(other.encrypted());
    other.send(get("/now"));
    std::optional<Reply> reply = other.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "/now");

    server.answerDeferred();
    reply = held.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "/later");
}
