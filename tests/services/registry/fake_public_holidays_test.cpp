/*
 * Drives the fake registry server's public-holidays path through RegistryHttpClient and checks
 * what comes back. The server holds a list per year for India, and a handler set with
 * onPublicHolidays takes over from the list. All steps share one server, so the order matters: the
 * lists are tested first, then the handlers, and the request counter at the end sums over every
 * fetch.
 */
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "services/registry/bounded_byte_stream_exception.h"
#include "services/registry/registry_http_client.h"
#include "support/fake_registry_server.h"
#include "support/test_certificate_authority.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

namespace {
RegistryHttpResponse fetch(const FakeRegistryServer& server, const QString& path)
{
    RegistryHttpClient http(RegistryHttpClient::Options{RegistryHttpClient::DefaultBudget,
                                                        TestCertificateAuthority::shared().caCertificates()});
    RegistryHttpRequest request;
    request.method = "GET";
    request.url = QUrl(server.origin() + path);
    // The limit is 256 KiB. A longer body makes send throw with limitCode as the message, as the
    // oversized reply below shows.
    request.maxResponseBytes = 262'144;
    request.limitCode = "holiday_response_too_large";
    return http.send(request);
}
}  // namespace

// The public-holidays service the appointments fetch each year from, as the fake
// registry host serves it: the path, the array and the members that are read.
TEST(FakePublicHolidays, ServesTheYearsArrayOnItsPathAndCanBeToldToFail)
{
    FakeRegistryServer server;
    server.setPublicHolidays(2026, FakeRegistryServer::indiaPublicHolidays(2026));

    const RegistryHttpResponse ok = fetch(server, QStringLiteral("/api/v3/PublicHolidays/2026/IN"));
    ASSERT_EQ(ok.status, 200);
    const JsonArray holidays = JsonReader::read(ok.body).value.toArray();
    // Stops here on a wrong size, as the entries below are read by index.
    ASSERT_EQ(holidays.size(), 4);
    EXPECT_EQ(holidays[0].toObject().value(QStringLiteral("date")).toString(), QStringLiteral("2026-01-26"));
    EXPECT_EQ(holidays[0].toObject().value(QStringLiteral("localName")).toString(), QStringLiteral("Republic Day"));

    EXPECT_EQ(fetch(server, QStringLiteral("/api/v3/PublicHolidays/2025/IN")).status, 404);  // a year without a list
    EXPECT_EQ(fetch(server, QStringLiteral("/api/v3/PublicHolidays/2026/US")).status, 404);

    // Entries as the client must judge them (null localName, spaces kept) pass through unchanged.
    const JsonArray odd{JsonObject{{QStringLiteral("date"), "2026-03-04"}, {QStringLiteral("localName"), nullptr},
                                   {QStringLiteral("name"), " Holi "}}};
    server.setPublicHolidays(2026, odd);
    EXPECT_EQ(fetch(server, QStringLiteral("/api/v3/PublicHolidays/2026/IN")).body, JsonWriter::write(odd));

    // One byte above the limit of 262'144, with status 200, so size alone is the cause of the
    // refusal.
    server.onPublicHolidays([](int) { return LocalHttpsResponse::json(200, QByteArray(262'145, ' ')); });
    EXPECT_EQ(thrownMessage<BoundedByteStreamException>([&] { fetch(server, QStringLiteral("/api/v3/PublicHolidays/2026/IN")); }),
              QStringLiteral("holiday_response_too_large"));
    server.onPublicHolidays([](int year) { return LocalHttpsResponse::json(year == 2026 ? 503 : 200, "[]"); });
    EXPECT_EQ(fetch(server, QStringLiteral("/api/v3/PublicHolidays/2026/IN")).status, 503);
    // Six fetches were made in all, so the 404 replies and the one refused for its size are
    // counted too.
    EXPECT_EQ(server.publicHolidaysCount(), 6);
}
