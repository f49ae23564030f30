/*
 * Runs RegistryHttpClient against TLS servers living in the test process and checks replies,
 * refusals, connection reuse, the time budget and closing. A test starts a LocalHttpsServer whose
 * handler chooses the reply, often by request path, then sends requests built by post() through a
 * client that was given certificates to trust. Replies and thrown errors are mostly turned into
 * one string, so a table row can state success and failure alike. What a handler leaves behind for
 * the test body is exchanged under a mutex. The server's request and connection counts show what
 * went over the wire, whatever the client reports.
 */
#include "services/registry/bounded_byte_stream_exception.h"
#include "services/registry/registry_call_timeout.h"
#include "services/registry/registry_http_client.h"
#include "services/registry/registry_transport_failure.h"
#include "support/local_https_server.h"
#include "support/test_certificate_authority.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace {
// Hands the client the certificates of one test authority. Without a second argument the client's
// usual budget applies, and only the budget test passes a shorter one.
RegistryHttpClient::Options trusting(const TestCertificateAuthority& authority,
                                     std::chrono::milliseconds budget = RegistryHttpClient::DefaultBudget)
{
    return RegistryHttpClient::Options{budget, authority.caCertificates()};
}

// The method is not set, so the request's own default applies, which the first test sees arrive as
// POST. The reply bound of 16,384 bytes is what the refusal cases are built around: a body of
// exactly that size passes and one of 16,385 fails.
RegistryHttpRequest post(const LocalHttpsServer& server, const char* path, std::int64_t maxBytes = 16'384)
{
    RegistryHttpRequest request;
    request.url = QUrl(server.origin() + QString::fromUtf8(path));
    request.headers = {{"content-type", "application/json"}, {"apikey", "anon"}};
    request.body = "{\"p_request\":{}}";
    request.maxResponseBytes = maxBytes;
    return request;
}

// TCP_NODELAY of this process's TCP socket from `localPort` to `peerPort` on 127.0.0.1, or -1
// when there is no such socket.
int noDelayOf(quint16 localPort, quint16 peerPort)
{
    // Finds the socket by trying descriptor numbers, without help from the client. A number that
    // is no open socket makes getsockname fail and is skipped, as is a socket that is not IPv4.
    // Descriptors from 4096 up are not looked at.
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET
            || ntohs(local.sin_port) != localPort)
            continue;
        // Both ends of the connection are in this process, with their ports swapped. Asking for
        // this local port and this remote port picks the client's end and not the one the server
        // accepted.
        sockaddr_in remote{};
        // The call reads size as the room available and overwrites it with the length used, so it
        // is set again before the second call.
        size = sizeof remote;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &size) != 0 || ntohs(remote.sin_port) != peerPort)
            continue;
        int value = 0;
        socklen_t length = sizeof value;
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0)
            return -1;
        return value;
    }
    return -1;
}

// What a failing send reports: "<type>:<message>", or "200" style status text.
std::string outcome(RegistryHttpClient& client, const RegistryHttpRequest& request)
{
    // Only errors derived from HalvyraError become text; another exception leaves the helper and
    // fails the test. An HTTP error status is a reply like any other, so a 503 comes back as "503"
    // and not as a failure.
    try {
        return std::to_string(client.send(request).status);
    } catch (const HalvyraError& e) {
        return std::string(e.typeName()) + ":" + e.what();
    }
}
}  // namespace

TEST(RegistryHttpClient, PostsOverVerifiedTlsAndReturnsTheReply)
{
    const auto& ca = TestCertificateAuthority::shared();
    std::mutex mutex;
    LocalHttpsRequest seen;
    LocalHttpsServer server(ca, [&](const LocalHttpsRequest& request) {
        std::lock_guard lock(mutex);
        seen = request;
        return LocalHttpsResponse::json(200, "{\"ok\":true}");
    });
    RegistryHttpClient client(trusting(ca));
    const RegistryHttpResponse response = client.send(post(server, "/rest/v1/rpc/registry_v2_get_session"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, QByteArray("{\"ok\":true}"));
    EXPECT_EQ(response.header("content-type"), QByteArray("application/json"));
    // Pairs with the lock in the handler, so the stored request is complete and visible here.
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.method, QByteArray("POST"));
    EXPECT_EQ(seen.path(), QByteArray("/rest/v1/rpc/registry_v2_get_session"));
    EXPECT_EQ(seen.header("apikey"), QByteArray("anon"));
    EXPECT_EQ(seen.body, QByteArray("{\"p_request\":{}}"));
}

TEST(RegistryHttpClient, RefusesWhatTheExchangeMustNotDo)
{
    const auto& ca = TestCertificateAuthority::shared();
    // As long as the bound that post() sets, so this is the largest body accepted, and one more
    // byte is too many.
    const QByteArray full(16'384, 'a');
    // A second server serves as the redirect destination. Its request count tells a redirect that
    // was refused from one that was followed first and reported afterwards.
    LocalHttpsServer target(ca, [](const LocalHttpsRequest&) { return LocalHttpsResponse::json(200, "{}"); });
    const QByteArray elsewhere = target.origin().toUtf8() + "/rest/v1/rpc/x";
    LocalHttpsServer server(ca, [&](const LocalHttpsRequest& request) {
        const QByteArray path = request.path();
        if (path == "/moved")
            return LocalHttpsResponse::redirect(302, elsewhere);
        if (path == "/moved-permanently")
            return LocalHttpsResponse::redirect(301, elsewhere);
        if (path == "/full")
            return LocalHttpsResponse::json(200, full);
        if (path == "/over")
            return LocalHttpsResponse::json(200, full + 'b');
        if (path == "/over-undeclared") {
            // With a declared length of -1 in place of a real one, the bound has to hold on the
            // bytes that arrive, not on a number in the head.
            LocalHttpsResponse response = LocalHttpsResponse::json(200, full + 'b');
            response.declaredLength = -1;
            return response;
        }
        if (path == "/declared-over") {
            // The real body is two bytes and is held back after the head, so the excess never
            // arrives. Only the declared 16,385 can cause the refusal.
            LocalHttpsResponse response = LocalHttpsResponse::json(200, "{}");
            response.declaredLength = 16'385;
            response.delivery = LocalHttpsResponse::Delivery::HeadThenHold;
            return response;
        }
        return LocalHttpsResponse::json(503, "{\"message\":\"down\"}");
    });
    RegistryHttpClient client(trusting(ca));

    struct Case {
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"/moved", "RegistryTransportFailure:http_redirect_refused"},
        {"/moved-permanently", "RegistryTransportFailure:http_redirect_refused"},
        {"/full", "200"},
        {"/over", "BoundedByteStreamException:registry_response_too_large"},
        {"/over-undeclared", "BoundedByteStreamException:registry_response_too_large"},
        // A declared length over the bound fails before any body arrives.
        {"/declared-over", "BoundedByteStreamException:registry_response_too_large"},
        {"/unavailable", "503"},
    };
    // One client runs all rows in turn, so the table also shows that a refused exchange leaves the
    // client usable for the next one.
    for (const Case& c : cases)
        EXPECT_EQ(outcome(client, post(server, c.path)), c.expected) << c.path;
    EXPECT_EQ(target.requestCount(), 0);  // no redirect was followed

    // The same path succeeds over https in the table above, so the scheme alone causes this
    // refusal.
    RegistryHttpRequest plain = post(server, "/full");
    plain.url.setScheme(QStringLiteral("http"));
    // Taken before the requests that must not leave the client. The same count at the end shows
    // that none of them reached the server.
    const int before = server.requestCount();
    EXPECT_EQ(outcome(client, plain), "RegistryTransportFailure:http_scheme_refused");
    // Nothing a caller passes may end the head early or add to it.
    RegistryHttpRequest injected = post(server, "/full");
    // Written into the head unchanged, the CR LF inside the value would end this header and start
    // another.
    injected.headers.append(qMakePair(QByteArray("apikey"), QByteArray("anon\r\nX-Injected: 1")));
    EXPECT_EQ(outcome(client, injected), "StateError:http_request_invalid");
    injected = post(server, "/full");
    // HTTP does not allow a space in a header name.
    injected.headers.append(qMakePair(QByteArray("bad name"), QByteArray("x")));
    EXPECT_EQ(outcome(client, injected), "StateError:http_request_invalid");
    injected = post(server, "/full");
    // The method opens the request line, so this text would bring a complete request line of its
    // own.
    injected.method = "GET /x HTTP/1.1\r\n";
    EXPECT_EQ(outcome(client, injected), "StateError:http_request_invalid");
    EXPECT_EQ(server.requestCount(), before);
}

TEST(RegistryHttpClient, KeepsConnectionsOpenWithNoDelayAndOpensANewOneWhenItMust)
{
    const auto& ca = TestCertificateAuthority::shared();
    const QByteArray large(300'000, 'z');
    std::mutex mutex;
    // The client's port in the latest request, noted by the handler. noDelayOf needs it to find
    // the client's end of the connection.
    quint16 lastPeer = 0;
    LocalHttpsServer server(ca, [&](const LocalHttpsRequest& request) {
        {
            std::lock_guard lock(mutex);
            lastPeer = request.peerPort;
        }
        const QByteArray path = request.path();
        // Except on /large, the reply repeats the request body. On a reused connection that shows
        // whether a reply belongs to the request just sent or to an earlier one.
        LocalHttpsResponse response = LocalHttpsResponse::json(200, path == "/large" ? large : request.body);
        response.keepAlive = path != "/closing";
        if (path == "/chunked" || path == "/large")
            response.chunkBytes = 1'000;
        return response;
    });
    RegistryHttpClient client(trusting(ca));
    // Packs status, body size and the first eight body bytes into one string: the body "one" gives
    // "200:3:one", and 300,000 times z gives "200:300000:zzzzzzzz".
    auto sendBody = [&](const char* path, const QByteArray& body, std::int64_t bound = 400'000) {
        RegistryHttpRequest request = post(server, path, bound);
        request.body = body;
        try {
            const RegistryHttpResponse response = client.send(request);
            return std::to_string(response.status) + ":" + std::to_string(response.body.size()) + ":"
                   + response.body.left(8).toStdString();
        } catch (const HalvyraError& e) {
            return std::string(e.typeName()) + ":" + e.what();
        }
    };

    // The connection count is a running total for the server, so the steps depend on their order
    // and none can be moved or dropped alone.
    struct Step {
        const char* path;
        QByteArray body;
        std::int64_t bound;
        const char* expected;
        int connections;  // accepted by the server after the step
    };
    const Step steps[] = {
        {"/plain", "one", 400'000, "200:3:one", 1},
        {"/chunked", "two", 400'000, "200:3:two", 1},
        {"/large", {}, 400'000, "200:300000:zzzzzzzz", 1},
        {"/plain", QByteArray(200'000, 'b'), 400'000, "200:200000:bbbbbbbb", 1},
        // A reply over the bound drops its connection; so does one the host closes.
        {"/large", {}, 16'384, "BoundedByteStreamException:registry_response_too_large", 1},
        {"/plain", "three", 400'000, "200:5:three", 2},
        {"/closing", "four", 400'000, "200:4:four", 2},
        {"/plain", "five", 400'000, "200:4:five", 3},
    };
    // Reuse keeps the total at 1 for four steps. The refused /large still runs on the first
    // connection, and the /plain after it opens the second. /closing is answered on the second, so
    // the last /plain opens the third.
    for (const Step& step : steps) {
        EXPECT_EQ(sendBody(step.path, step.body, step.bound), step.expected) << step.path;
        EXPECT_EQ(server.connectionCount(), step.connections) << step.path;
    }

    // The kept connection carries TCP_NODELAY, so that a body never waits behind its head.
    quint16 peer = 0;
    {
        std::lock_guard lock(mutex);
        peer = lastPeer;
    }
    EXPECT_EQ(noDelayOf(peer, server.port()), 1);

    // A host that ends the kept connection: the next exchange still succeeds, on a new one,
    // whether the client saw the close first or found it when sending.
    server.closeConnections();
    EXPECT_EQ(sendBody("/plain", "six", 400'000), "200:3:six");
    EXPECT_EQ(server.connectionCount(), 4);
    // Eight steps and the request after the closed connection make nine. If that request had been
    // handled twice, the count would be ten.
    EXPECT_EQ(server.requestCount(), 9);  // every request was answered once
}

// A host that ends its idle connections at once: whether the client sees the close before its
// next call or only when it sends on the kept connection, every call is answered, and once.
TEST(RegistryHttpClient, AHostClosingIdleConnectionsFailsNoCall)
{
    const auto& ca = TestCertificateAuthority::shared();
    LocalHttpsServer::Limits limits;
    limits.idleTimeout = std::chrono::milliseconds(1);
    LocalHttpsServer server(
        ca, [](const LocalHttpsRequest& request) { return LocalHttpsResponse::json(200, request.body); }, 0, limits);
    RegistryHttpClient client(trusting(ca));
    // Timing decides which of the two cases a call meets, so the call is repeated to give both a
    // chance.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(outcome(client, post(server, "/x")), "200") << i;
    EXPECT_EQ(server.requestCount(), 20);
}

TEST(RegistryHttpClient, AServerOutsideTheTrustedAuthoritiesIsRefused)
{
    const auto& ca = TestCertificateAuthority::shared();
    LocalHttpsServer server(ca, [](const LocalHttpsRequest&) { return LocalHttpsResponse::json(200, "{}"); });
    // A separate authority, which did not issue the certificate of this server.
    const TestCertificateAuthority other;
    RegistryHttpClient strangers(trusting(other));
    EXPECT_EQ(outcome(strangers, post(server, "/x")), "RegistryTransportFailure:tls_failed");
    RegistryHttpClient systemTrust;  // the system's authorities do not know the test CA either
    EXPECT_EQ(outcome(systemTrust, post(server, "/x")), "RegistryTransportFailure:tls_failed");
    // No request arrived, so the refusal came before the head with its apikey header was handed
    // over.
    EXPECT_EQ(server.requestCount(), 0);
}

// A failure says whether the service could be reached at all: a refused connection could not,
// a certificate the client does not trust was reached and refused.
TEST(RegistryHttpClient, AFailureSaysWhetherTheServiceWasReached)
{
    const auto& ca = TestCertificateAuthority::shared();
    LocalHttpsServer server(ca, [](const LocalHttpsRequest&) { return LocalHttpsResponse::json(200, "{}"); });
    const TestCertificateAuthority other;
    // A port nothing listens on: bound, then closed again.
    quint16 closedPort = 0;
    {
        // The zeroed address asks for port 0, which lets the kernel choose a free port, and
        // getsockname then tells which one. The socket never listens.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
        closedPort = ntohs(address.sin_port);
        ::close(fd);
    }
    RegistryHttpRequest nobody = post(server, "/x");
    nobody.url.setPort(closedPort);
    RegistryHttpClient trusted(trusting(ca));
    RegistryHttpClient strangers(trusting(other));
    // The client is held by reference so that the rows use the two clients above.
    const struct {
        const char* name;
        RegistryHttpClient& client;
        RegistryHttpRequest request;
        const char* outcome;
    } cases[] = {
        {"nothing listening", trusted, nobody, "unreachable connection_failed"},
        {"an untrusted certificate", strangers, post(server, "/x"), "reached tls_failed"},
    };
    for (const auto& c : cases) {
        // Stays "accepted" when send returns. An exception of another type is not caught here and
        // fails the test.
        std::string seen = "accepted";
        try {
            c.client.send(c.request);
        } catch (const RegistryTransportFailure& e) {
            seen = std::string(e.isUnreachable() ? "unreachable " : "reached ") + e.what();
        }
        EXPECT_EQ(seen, c.outcome) << c.name;
    }
}

TEST(RegistryHttpClient, TheBudgetCoversHeadAndBody)
{
    EXPECT_EQ(RegistryHttpClient::DefaultBudget, std::chrono::seconds(20));
    const auto& ca = TestCertificateAuthority::shared();
    // These servers never finish their reply, so only the budget can end the call;
    // a short budget keeps the test quick without depending on load.
    LocalHttpsServer server(ca, [](const LocalHttpsRequest& request) {
        LocalHttpsResponse response = LocalHttpsResponse::json(200, "{\"late\":true}");
        // /head stops after the head and /silent takes the other branch, so the two calls run out
        // of time at different points of the reply.
        response.delivery = request.path() == "/head" ? LocalHttpsResponse::Delivery::HeadThenHold
                                                      : LocalHttpsResponse::Delivery::Hold;
        return response;
    });
    RegistryHttpClient client(trusting(ca, std::chrono::milliseconds(250)));
    // The name appears twice because outcome() joins type and message, and this error's message is
    // its type name.
    EXPECT_EQ(outcome(client, post(server, "/silent")), "RegistryCallTimeout:RegistryCallTimeout");
    EXPECT_EQ(outcome(client, post(server, "/head")), "RegistryCallTimeout:RegistryCallTimeout");
}

TEST(RegistryHttpClient, CloseEndsAWaitingCallAndRefusesLaterOnes)
{
    const auto& ca = TestCertificateAuthority::shared();
    LocalHttpsServer server(ca, [](const LocalHttpsRequest&) {
        LocalHttpsResponse response;
        response.delivery = LocalHttpsResponse::Delivery::Hold;
        return response;
    });
    // Keeps the default budget of 20 seconds, so the closing and not the budget is what ends the
    // waiting call.
    RegistryHttpClient client(trusting(ca));
    std::string waiting;
    // The string is written on this thread and read only after join(), which orders the two
    // without a lock.
    std::thread caller([&] { waiting = outcome(client, post(server, "/held")); });
    // Waits until the server has the request. Closing earlier might only test a call that had not
    // been sent yet.
    while (server.requestCount() == 0)
        std::this_thread::yield();
    client.close();
    caller.join();
    EXPECT_EQ(waiting, "RegistryTransportFailure:http_client_closed");
    EXPECT_EQ(outcome(client, post(server, "/held")), "RegistryTransportFailure:http_client_closed");
}
