/*
 * Runs ClinicHolidayService against a local HTTPS server and a test database to check which
 * replies are stored, when a year is fetched and how a day's holiday is found. The fixture's
 * server records each request path and answers with whatever reply is set at that moment, so the
 * number of paths tells a fetch from an answer out of the database. Tests start a fetch with
 * ensureCurrentYear, wait on its future, and then look at the table and the fetched-years setting.
 */
#include "services/appointments/clinic_holiday_service.h"

#include "runtime/debug_log.h"
#include "runtime/json_writer.h"

#include "../local_db/local_db_test_fixture.h"
#include "support/local_https_server.h"
#include "support/test_certificate_authority.h"

#include <QSemaphore>

namespace {

using local_db_service_test::LocalDbFixture;

// Passing nullptr as localName sends a JSON null, which lets a test check that the plain name is
// used instead.
JsonObject holiday(const char* date, JsonValue localName, JsonValue name = "Holiday")
{
    return JsonObject{{"date", date}, {"localName", localName}, {"name", name}, {"countryCode", "IN"}};
}

QByteArray body(const JsonArray& items) { return JsonWriter::write(items); }

class ClinicHolidays : public LocalDbFixture {
protected:
    // The base class comes first because it provides the clock, which is set to 2025 so that the
    // current year matches the dates in the default reply. Of its three entries the first has no
    // local name, the second has spaces around it and the third is not ASCII.
    void SetUp() override
    {
        LocalDbFixture::SetUp();
        clock->setLocal(2025, 3, 5, 9, 0);
        reply = LocalHttpsResponse::json(
            200, body(JsonArray{holiday("2025-03-14", nullptr, "Holi"), holiday("2025-08-15", " Independence Day "),
                                holiday("2025-10-02", "गांधी जयंती")}));
        server = std::make_unique<LocalHttpsServer>(TestCertificateAuthority::shared(), [this](const LocalHttpsRequest& r) {
            // The lock covers the server's work on the shared reply and paths. The reply is copied
            // for return while the lock is still held, so setReply cannot change it halfway.
            std::lock_guard lock(replyMutex);
            paths.append(QString::fromUtf8(r.path()));
            return reply;
        });
        openService();
    }
    void TearDown() override
    {
        // The holiday service goes first, since it holds a plain pointer to the database service
        // and talks to the server; both must still exist while it shuts down.
        holidays.reset();
        server.reset();
        LocalDbFixture::TearDown();
    }

    // Call it once the server and the database service exist, because it reads the server's
    // address and keeps a plain pointer to the database. Another call replaces the service, so a
    // reference from an earlier call is no longer valid.
    ClinicHolidayService& makeHolidays(std::chrono::milliseconds budget = std::chrono::milliseconds(15'000))
    {
        ClinicHolidayService::Dependencies deps;
        deps.db = service.get();
        deps.baseAddress = server->origin();
        deps.clock = clock;
        deps.caCertificates = TestCertificateAuthority::shared().caCertificates();
        deps.budget = budget;
        holidays = std::make_unique<ClinicHolidayService>(std::move(deps));
        return *holidays;
    }
    void setReply(LocalHttpsResponse r)
    {
        std::lock_guard lock(replyMutex);
        reply = std::move(r);
    }
    int storedRows()
    {
        // The table does not exist until something has been stored, and counting rows in a missing
        // table would be an SQL error.
        if (!service->database()->tableExists(QStringLiteral("clinic_holidays")))
            return 0;
        return int(service->database()->queryValue(QStringLiteral("SELECT count(*) FROM clinic_holidays")).toInteger());
    }

    std::mutex replyMutex;
    LocalHttpsResponse reply;
    QStringList paths;
    std::unique_ptr<LocalHttpsServer> server;
    std::unique_ptr<ClinicHolidayService> holidays;
};

TEST_F(ClinicHolidays, StoresTheYearOnceAndNamesItsDays)
{
    auto& h = makeHolidays();
    EXPECT_EQ(h.holidayName(ClinicDateTime::local(2025, 3, 14)), std::nullopt);  // no table yet
    h.ensureCurrentYear().wait();
    EXPECT_EQ(paths, QStringList{"/api/v3/PublicHolidays/2025/IN"});
    EXPECT_EQ(h.holidayName(ClinicDateTime::local(2025, 3, 14, 18, 30)), u"Holi");
    // The local name is kept exactly as it was sent, with the spaces around it.
    EXPECT_EQ(h.holidayName(ClinicDateTime::local(2025, 8, 15)), u" Independence Day ");
    EXPECT_EQ(h.holidayName(ClinicDateTime::local(2025, 10, 2)), QString::fromUtf16(u"गांधी जयंती"));
    // The local day decides: 14 March 00:30 in India is still 13 March in UTC.
    EXPECT_EQ(h.holidayName(ClinicDateTime::local(2025, 3, 14, 0, 30).toUtc()), u"Holi");
    EXPECT_EQ(h.holidayName(ClinicDateTime::local(2025, 3, 15)), std::nullopt);
    EXPECT_EQ(service->getSetting(ClinicHolidayService::kFetchedYearsSetting), u"2025");
    // A stored year is never fetched again.
    h.ensureCurrentYear().wait();
    // Still one request: the second call found 2025 in the setting and did not go to the server.
    EXPECT_EQ(paths.size(), 1);
    // A new year is fetched and added to the sorted list.
    clock->setLocal(2026, 1, 2);
    setReply(LocalHttpsResponse::json(200, body(JsonArray{holiday("2026-01-26", "Republic Day")})));
    h.ensureCurrentYear().wait();
    EXPECT_EQ(service->getSetting(ClinicHolidayService::kFetchedYearsSetting), u"2025,2026");
    // Three days of 2025 and one of 2026: fetching a new year leaves the earlier one in place.
    EXPECT_EQ(storedRows(), 4);
}

TEST_F(ClinicHolidays, ReadsTheFetchedYearsLeniently)
{
    // The empty parts around the commas are ignored and 2025 still counts as fetched, so no
    // request is made.
    service->saveSetting(ClinicHolidayService::kFetchedYearsSetting, QStringLiteral(",2025,"));
    makeHolidays().ensureCurrentYear().wait();
    EXPECT_TRUE(paths.isEmpty());
}

// Every reply that is not a complete, valid list leaves the table and the setting as
// they were, and the next call tries again.
TEST_F(ClinicHolidays, RefusedRepliesStoreNothingAndAreRetried)
{
    // One entry more than a leap year has days. Each entry is valid on its own.
    JsonArray tooMany;
    for (int i = 0; i < 367; ++i)
        tooMany.append(holiday("2025-01-01", "New Year"));
    // The body is only two bytes; it is the announced length that goes one byte over the bound.
    LocalHttpsResponse oversizedDeclared = LocalHttpsResponse::json(200, "[]");
    oversizedDeclared.declaredLength = ClinicHolidayService::kMaxResponseBytes + 1;
    oversizedDeclared.delivery = LocalHttpsResponse::Delivery::HeadThenHold;
    // Spaces between the brackets keep this a valid empty list, so its size is what is wrong with
    // it. No length is announced, so the bound has to be applied to the body as it arrives.
    LocalHttpsResponse oversizedUndeclared =
        LocalHttpsResponse::json(200, "[" + QByteArray(ClinicHolidayService::kMaxResponseBytes + 10, ' ') + "]");
    oversizedUndeclared.declaredLength = -1;
    LocalHttpsResponse slowBody = LocalHttpsResponse::json(200, "[]");
    slowBody.delivery = LocalHttpsResponse::Delivery::HeadThenHold;
    struct Case {
        const char* what;
        LocalHttpsResponse reply;
        bool held = false;  // the server never finishes this reply
    };
    // One bad entry refuses the whole list: the 5 after a valid Holi entry means that Holi is not
    // stored either. Nothing is kept in part, because a year marked as fetched would not be asked
    // for again.
    const Case cases[] = {
        {"404", LocalHttpsResponse::json(404, "[]")},
        {"367 entries", LocalHttpsResponse::json(200, body(tooMany))},
        {"not a list", LocalHttpsResponse::json(200, R"({"date":"2025-03-14"})")},
        {"not json", LocalHttpsResponse::json(200, "<html>")},
        {"entry not an object", LocalHttpsResponse::json(200, body(JsonArray{holiday("2025-03-14", "Holi"), 5}))},
        {"30 February", LocalHttpsResponse::json(200, body(JsonArray{holiday("2025-02-30", "Holi")}))},
        {"another year", LocalHttpsResponse::json(200, body(JsonArray{holiday("2024-03-14", "Holi")}))},
        {"short date", LocalHttpsResponse::json(200, body(JsonArray{holiday("2025-3-14", "Holi")}))},
        {"name of 513", LocalHttpsResponse::json(200, body(JsonArray{holiday("2025-03-14", QString(513, u'a'))}))},
        {"blank name", LocalHttpsResponse::json(200, body(JsonArray{holiday("2025-03-14", "   ")}))},
        {"no name", LocalHttpsResponse::json(200, body(JsonArray{holiday("2025-03-14", nullptr, nullptr)}))},
        {"declared over the bound", oversizedDeclared, true},
        {"body over the bound", oversizedUndeclared},
        {"slow body", slowBody, true},
    };
    // A running total, as paths is not cleared between cases: 14 cases with two calls each end at
    // 28.
    int requests = 0;
    for (const Case& c : cases) {
        // Replies the server holds end at the budget, kept short so that they end
        // quickly; every other reply has the full budget, whatever the load.
        auto& h = makeHolidays(c.held ? std::chrono::milliseconds(300) : std::chrono::milliseconds(15'000));
        setReply(c.reply);
        h.ensureCurrentYear().wait();
        // The second call has to reach the server again, which shows that a refused reply does not
        // mark the year as fetched.
        h.ensureCurrentYear().wait();
        requests += 2;
        EXPECT_EQ(paths.size(), requests) << c.what;
        EXPECT_EQ(storedRows(), 0) << c.what;
        EXPECT_EQ(service->getSetting(ClinicHolidayService::kFetchedYearsSetting), std::nullopt) << c.what;
    }
    // A name of exactly 512 is accepted.
    auto& h = makeHolidays();
    // The longest name allowed; the case with 513 characters above is the first one too long.
    setReply(LocalHttpsResponse::json(200, body(JsonArray{holiday("2025-03-14", QString(512, u'a'))})));
    h.ensureCurrentYear().wait();
    EXPECT_EQ(storedRows(), 1);
}

TEST_F(ClinicHolidays, OneFetchAtATime)
{
    QSemaphore entered;
    QSemaphore release;
    // The server is replaced before makeHolidays runs, because the service takes its address from
    // the server when it is built.
    server = std::make_unique<LocalHttpsServer>(TestCertificateAuthority::shared(), [&](const LocalHttpsRequest& r) {
        {
            // The lock is let go before the wait below, so a second request could still be
            // recorded while the first is held.
            std::lock_guard lock(replyMutex);
            paths.append(QString::fromUtf8(r.path()));
        }
        entered.release();
        release.acquire();
        std::lock_guard lock(replyMutex);
        return reply;
    });
    auto& h = makeHolidays();
    std::shared_future<void> first = h.ensureCurrentYear();
    entered.acquire();  // the request is at the server, held there
    std::shared_future<void> second = h.ensureCurrentYear();
    // A call made during a fetch must not report completion early: its future stays open as long
    // as the first request is held.
    EXPECT_NE(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // One permit is enough for one request. A second request would wait in the handler, and its
    // path would be counted below.
    release.release();
    first.wait();
    second.wait();
    EXPECT_EQ(paths.size(), 1);
    EXPECT_EQ(storedRows(), 3);
}

TEST_F(ClinicHolidays, ClosedDatabaseAndFailuresNeverThrow)
{
    auto& h = makeHolidays();
    closeService();
    ClinicHolidayService::Dependencies deps;
    // Without a database there is nowhere to store a year, so the call is expected to finish
    // without sending a request, and a lookup finds no holiday.
    deps.db = nullptr;
    deps.clock = clock;
    ClinicHolidayService detached(std::move(deps));
    detached.ensureCurrentYear().wait();
    EXPECT_EQ(detached.holidayName(ClinicDateTime::local(2025, 3, 14)), std::nullopt);
    (void)h;
    // The first service is destroyed while its database is already closed, which must pass without
    // an exception as well.
    holidays.reset();
    EXPECT_TRUE(paths.isEmpty());
}

}  // namespace
