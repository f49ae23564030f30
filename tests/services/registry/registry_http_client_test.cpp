#include "services/registry/bounded_byte_stream_exception.h"
#include "services/registry/registry_call_timeout.h"
#include "services/registry/registry_http_client.h"
#include "services/registry/registry_transport_failure.h"
#include "support/local_https_server.h"
#include "support/test_certificate_authority.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace {
RegistryHttpClient::Options trusting(const TestCertificateAuthority& authority,
                                     std::chrono::milliseconds budget = RegistryHttpClient::DefaultBudget)
{
    return RegistryHttpClient::Options{budget, authority.caCertificates()};
}

RegistryHttpRequest post(const LocalHttpsServer& server, const char* path, std::int64_t maxBytes = 16'384)
{
    RegistryHttpRequest request;
    request.url = QUrl(server.origin() + QString::fromUtf8(path));
    request.headers = {{"content-type", "application/json"}, {"apikey", "anon"}};
    request.body = "{\"p_request\":{}}";
    request.maxResponseBytes = maxBytes;
    return request;
}

// What a failing send reports: "<type>:<message>", or "200" style status text.
std::string outcome(RegistryHttpClient& client, const RegistryHttpRequest& request)
{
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
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.method, QByteArray("POST"));
    EXPECT_EQ(seen.path(), QByteArray("/rest/v1/rpc/registry_v2_get_session"));
    EXPECT_EQ(seen.header("apikey"), QByteArray("anon"));
    EXPECT_EQ(seen.body, QByteArray("{\"p_request\":{}}"));
}

TEST(RegistryHttpClient, RefusesWhatTheExchangeMustNotDo)
{
    const auto& ca = TestCertificateAuthority::shared();
    const QByteArray full(16'384, 'a');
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
            LocalHttpsResponse response = LocalHttpsResponse::json(200, full + 'b');
            response.declaredLength = -1;
            return response;
        }
        if (path == "/declared-over") {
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
    for (const Case& c : cases)
        EXPECT_EQ(outcome(client, post(server, c.path)), c.expected) << c.path;
    EXPECT_EQ(target.requestCount(), 0);  // no redirect was followed

    RegistryHttpRequest plain = post(server, "/full");
    plain.url.setScheme(QStringLiteral("http"));
    const int before = server.requestCount();
    EXPECT_EQ(outcome(client, plain), "RegistryTransportFailure:http_scheme_refused");
    EXPECT_EQ(server.requestCount(), before);
}

TEST(RegistryHttpClient, AServerOutsideTheTrustedAuthoritiesIsRefused)
{
    const auto& ca = TestCertificateAuthority::shared();
    LocalHttpsServer server(ca, [](const LocalHttpsRequest&) { return LocalHttpsResponse::json(200, "{}"); });
    const TestCertificateAuthority other;
    RegistryHttpClient strangers(trusting(other));
    EXPECT_EQ(outcome(strangers, post(server, "/x")), "RegistryTransportFailure:tls_failed");
    RegistryHttpClient systemTrust;  // the system's authorities do not know the test CA either
    EXPECT_EQ(outcome(systemTrust, post(server, "/x")), "RegistryTransportFailure:tls_failed");
    EXPECT_EQ(server.requestCount(), 0);
}

TEST(RegistryHttpClient, TheBudgetCoversHeadAndBody)
{
    EXPECT_EQ(RegistryHttpClient::DefaultBudget, std::chrono::seconds(20));
    const auto& ca = TestCertificateAuthority::shared();
    // These servers never finish their reply, so only the budget can end the call;
    // a short budget keeps the test quick without depending on load.
    LocalHttpsServer server(ca, [](const LocalHttpsRequest& request) {
        LocalHttpsResponse response = LocalHttpsResponse::json(200, "{\"late\":true}");
        response.delivery = request.path() == "/head" ? LocalHttpsResponse::Delivery::HeadThenHold
                                                      : LocalHttpsResponse::Delivery::Hold;
        return response;
    });
    RegistryHttpClient client(trusting(ca, std::chrono::milliseconds(250)));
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
    RegistryHttpClient client(trusting(ca));
    std::string waiting;
    std::thread caller([&] { waiting = outcome(client, post(server, "/held")); });
    while (server.requestCount() == 0)
        std::this_thread::yield();
    client.close();
    caller.join();
    EXPECT_EQ(waiting, "RegistryTransportFailure:http_client_closed");
    EXPECT_EQ(outcome(client, post(server, "/held")), "RegistryTransportFailure:http_client_closed");
}
