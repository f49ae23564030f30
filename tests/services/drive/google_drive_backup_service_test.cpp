#include "services/drive/drive_backoff_waiter.h"
#include "services/drive/drive_object_names.h"
#include "services/drive/google_drive_access_provider.h"
#include "services/drive/google_drive_backup_service.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "services/transport/clinical_transport_authorization.h"
#include "support/fake_drive_server.h"
#include "support/settable_clock.h"
#include "support/test_certificate_authority.h"

#include <gtest/gtest.h>

#include <QSet>
#include <QTemporaryDir>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

using namespace std::chrono_literals;

namespace {
// The token check maps every live token to this one account, so files stay visible when the token
// changes.
const QString Account = QStringLiteral("104000000000000000001");

// Hands out "token-1", then "token-2", ... on each forced refresh; the Drive stand-in accepts
// only the tokens it is told are live.
class FakeAccess final : public GoogleDriveAccessProvider {
public:
    explicit FakeAccess(const Clock& clock) : _clock(clock) {}

    // The count and the hook come before the lock. A hook may block until another thread has moved
    // on, and that thread may need this object too, so holding the lock here could stop both.
    std::optional<Credential> currentAccessCredential() override
    {
        ++credentials;
        if (onCredential)
            onCredential();
        std::lock_guard lock(_mutex);
        if (!_connected)
            return std::nullopt;
        // The expiry is counted from the clock at the time of asking, so moving the clock by 3601
        // s is enough to make a credential run out.
        return Credential{current(), _clock.now().plusSeconds(3600)};
    }
    // Only records the call. The same token is still handed out until a forced refresh raises the
    // serial, so a test sees exactly which tokens the client reported.
    void clearInvalidAccessToken(const QString& token) override
    {
        std::lock_guard lock(_mutex);
        cleared.append(token);
    }
    // The hook runs before the serial changes, so requests made meanwhile still meet the old
    // token. A refresh then turns token-1 into token-2 and marks it live; a refused one is counted
    // but leaves the serial and the live set alone. The first argument is ignored.
    bool ensureAccessToken(bool, bool forceRefresh) override
    {
        if (forceRefresh && onRefresh)
            onRefresh();
        std::lock_guard lock(_mutex);
        if (forceRefresh) {
            ++refreshes;
            if (_refuseRefresh)
                return false;
            ++_serial;
            _live.insert(current());
        }
        return _connected;
    }
    std::optional<QString> lastError() const override { return std::nullopt; }

    bool isLive(const QString& token) const
    {
        std::lock_guard lock(_mutex);
        return _live.contains(token);
    }
    void expire(const QString& token)
    {
        std::lock_guard lock(_mutex);
        _live.remove(token);
    }
    void setConnected(bool connected)
    {
        std::lock_guard lock(_mutex);
        _connected = connected;
    }
    void setRefuseRefresh(bool refuse)
    {
        std::lock_guard lock(_mutex);
        _refuseRefresh = refuse;
    }

    // Atomic because the tests read the counters without the lock, while cleared is changed under
    // the lock and read once the requests have finished.
    std::atomic<int> refreshes = 0;
    std::atomic<int> credentials = 0;
    QStringList cleared;
    // Called first (outside the lock) by a forced refresh, and by each credential asked for.
    std::function<void()> onRefresh;
    std::function<void()> onCredential;

private:
    QString current() const { return QStringLiteral("token-%1").arg(_serial); }

    const Clock& _clock;
    mutable std::mutex _mutex;
    int _serial = 1;
    // Must agree with the starting serial of 1, otherwise the first request of each test would
    // already need a refresh.
    QSet<QString> _live{QStringLiteral("token-1")};
    bool _connected = true;
    bool _refuseRefresh = false;
};

// A door that threads wait at until it is opened.
class Door {
public:
    // The flag is set under the lock, so a thread about to wait cannot miss it. A door stays open
    // once opened, so pass() after open() goes straight through, and each round of a test needs
    // new doors.
    void open()
    {
        {
            std::lock_guard lock(_mutex);
            _open = true;
        }
        _opened.notify_all();
    }
    void pass()
    {
        std::unique_lock lock(_mutex);
        _opened.wait(lock, [&] { return _open; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _opened;
    bool _open = false;
};

// Opens a door at the client's "waiting for the refresh in flight" log line.
class RefreshWaitWatch {
public:
    // Tells a test that a request really is waiting, which nothing else in the client's results
    // shows. It depends on the exact wording of the log line: if that changes, the door stays shut
    // and the threads behind it hang. The sink refers to the door, so the watch must go out of
    // scope first.
    explicit RefreshWaitWatch(Door& door)
    {
        DebugLog::setSink([&door](const QString& line) {
            if (line == QLatin1String("[GoogleDrive] Waiting for the token refresh in flight."))
                door.open();
        });
        DebugLog::setEnabled(true);
    }
    ~RefreshWaitWatch()
    {
        DebugLog::setEnabled(false);
        DebugLog::setSink(nullptr);
    }
    // The log sink is one global setting, so the destructor of a copy would switch it off while
    // the first watch still needed it.
    RefreshWaitWatch(const RefreshWaitWatch&) = delete;
    RefreshWaitWatch& operator=(const RefreshWaitWatch&) = delete;
};

// Records each wait and returns at once; a hook sees the client during the wait.
class RecordingWaiter final : public DriveBackoffWaiter {
public:
    // No time passes here, not even on the settable clock. The hook runs on the thread that made
    // the request, after the delay is noted, so it sees the client in the middle of its back-off.
    void wait(std::chrono::milliseconds delay) override
    {
        waits.append(delay.count());
        if (during)
            during();
    }
    QList<std::int64_t> waits;
    std::function<void()> during;
};

class DriveClientTest : public ::testing::Test {
protected:
    DriveClientTest()
        : clock(Instant::fromMillis(1'765'000'000'000)),
          lease(clock),
          access(clock),
          drive(TestCertificateAuthority::shared(), driveOptions())
    {
        lease.activateStrict(300s, 1, {});
        GoogleDriveBackupService::Options options;
        options.apiOrigin = drive.origin();
        options.caCertificates = TestCertificateAuthority::shared().caCertificates();
        options.idleTimeout = 500ms;  // a held answer ends the send; nothing here waits on it otherwise
        // A fixed jitter makes the waits exact: rate-limit answers show it as 1500, 2500 and so
        // on, while server errors wait a plain 1000, 2000.
        options.jitter = [] { return 500; };
        client = std::make_unique<GoogleDriveBackupService>(lease, access, clock, waiter, options);
    }

    FakeDriveServer::Options driveOptions()
    {
        FakeDriveServer::Options options;
        options.tokenCheck = [this](const QString& token) -> std::optional<FakeDriveServer::Bearer> {
            if (!access.isLive(token))
                return std::nullopt;
            return FakeDriveServer::Bearer{Account, true};
        };
        options.clock = &clock;
        return options;
    }

    // Queues one fault for one answer, so six failures in a row take six calls. The prefix keeps
    // it from being spent on another request, such as the lookup before an upload. The ASSERT ends
    // only this helper, not the calling test, though the test is still marked failed.
    void fault(const char* text, QByteArray pathPrefix = {})
    {
        std::optional<FakeDriveServer::Fault> parsed = FakeDriveServer::parseFault(QString::fromLatin1(text));
        ASSERT_TRUE(parsed) << text;
        parsed->pathPrefix = pathPrefix;
        drive.pushFault(*parsed);
    }

    SettableClock clock;
    ClinicalTransportAuthorization lease;
    FakeAccess access;
    RecordingWaiter waiter;
    FakeDriveServer drive;
    std::unique_ptr<GoogleDriveBackupService> client;
};

TEST(DriveObjectNamesTest, NamesMapBothWaysAndOnlyCanonicalNamesReadBack)
{
    // Four bytes make one full group of three and one byte left over, hence eight characters of
    // which two are fill.
    EXPECT_EQ(DriveObjectNames::driveNameForLogical(QStringLiteral("kh/x")), QStringLiteral("tovel_a2gveA==.bin"));
    EXPECT_EQ(DriveObjectNames::driveNameForLogical(QStringLiteral("a\\b")),
              DriveObjectNames::driveNameForLogical(QStringLiteral("a/b")));
    EXPECT_EQ(DriveObjectNames::driveNameForLogical(QString()), QStringLiteral("tovel_.bin"));
    struct Row {
        const char* driveName;
        std::optional<QString> logical;
    };
    const QByteArray invalidUtf8 = QByteArray("\xff\xfe", 2);
    // A Drive name is accepted only in the form the writer would produce. "a\b" is the telling
    // case: the writer turns the backslash into a slash first, so it would store "YS9i" and not
    // "YVxi", and reading the latter would give a name that no longer leads back to its object.
    const Row rows[] = {
        {"tovel_a2gveA==.bin", QStringLiteral("kh/x")},
        {"tovel_a2gveA.bin", std::nullopt},          // fill left out
        {"tovel_a2gveA==.bin.bin", std::nullopt},
        {"tovel_.bin", QString()},
        {"tovel_YVxi.bin", std::nullopt},            // "a\b": a backslash payload is not canonical
        {"tovel__/4=.bin", std::nullopt},            // not UTF-8
        {"other_a2gveA==.bin", std::nullopt},
    };
    for (const Row& row : rows) {
        const std::optional<QString> logical = DriveObjectNames::logicalNameFromDriveName(QString::fromLatin1(row.driveName));
        EXPECT_EQ(logical, row.logical) << row.driveName;
    }
    // The round trip is not the identity for a name with a backslash: what comes back is the form
    // with slashes.
    EXPECT_EQ(DriveObjectNames::logicalNameFromDriveName(DriveObjectNames::driveNameForLogical(QStringLiteral("a\\b"))),
              QStringLiteral("a/b"));
}

TEST(DriveObjectNamesTest, AppPropertiesKeepTheNameOrItsHashAndCutValuesByBytes)
{
    // 124 bytes is the longest value kept. One byte more and the path is replaced by its hash
    // under another key rather than cut, since two long paths may share the same beginning.
    const QString fits = QString(124, QLatin1Char('n'));
    const QString tooLong = QString(125, QLatin1Char('n'));
    EXPECT_EQ(DriveObjectNames::safeAppProperties(fits, {}),
              (DriveObjectNames::Properties{{QStringLiteral("relativePath"), fits}}));
    const DriveObjectNames::Properties hashed = DriveObjectNames::safeAppProperties(tooLong, {});
    ASSERT_EQ(hashed.size(), 1);
    EXPECT_EQ(hashed[0].first, QStringLiteral("relativePathHash"));
    EXPECT_EQ(hashed[0].second, DriveObjectNames::hash32(tooLong));

    // Cutting goes by bytes but never through a character: 124 / 3 leaves 41 whole characters, or
    // 123 bytes, and the last byte goes unused.
    const QString threeByte = QString(50, QChar(0x0915));  // 150 UTF-8 bytes
    const DriveObjectNames::Properties cut = DriveObjectNames::safeAppProperties(
        QStringLiteral("kh/x"), {{QStringLiteral("a"), QString(130, QLatin1Char('v'))},
                                 {QStringLiteral("b"), threeByte},
                                 {QStringLiteral("c"), QStringLiteral("x\\y")},
                                 {QStringLiteral("relativePath"), QStringLiteral("over")}});
    // Five entries went in, counting the path itself, and four come out, because the caller's
    // relativePath takes the place of the generated one.
    EXPECT_EQ(cut.size(), 4);
    EXPECT_EQ(cut[0], qMakePair(QStringLiteral("relativePath"), QStringLiteral("over")));  // replaced in place
    EXPECT_EQ(cut[1].second, QString(124, QLatin1Char('v')));
    EXPECT_EQ(cut[2].second, QString(41, QChar(0x0915)));
    EXPECT_EQ(cut[3].second, QStringLiteral("x/y"));
}

// One row per answer the stand-in gives: the sends, the waits, what lastError says and what
// the operation returns.
TEST_F(DriveClientTest, EachFailureIsRetriedOrReportedAsGoogleWouldHaveIt)
{
    // The number of sends includes the first, so there is always one wait fewer than sends.
    struct Row {
        const char* name;
        QList<const char*> faults;
        int sends;
        QList<std::int64_t> waits;
        std::optional<QString> lastError;
        bool result;
    };
    const QString backend = QStringLiteral("Backend Error / UNAVAILABLE / backendError");
    // The delay doubles from 1000 ms to 16000 ms, and after the sixth send the client gives up. A
    // 429, or a 403 whose reason is a rate limit, adds the 500 ms jitter, so its second wait is
    // 2000 + 500. Any other 403, a 404 or a cut body would not improve with time and is reported
    // after one send.
    const QList<Row> rows = {
        {"ok", {}, 1, {}, std::nullopt, true},
        {"503 six times", {"503", "503", "503", "503", "503", "503"}, 6, {1000, 2000, 4000, 8000, 16000},
         QStringLiteral("HTTP 503: ") + backend, false},
        {"500 once", {"500"}, 2, {1000}, std::nullopt, true},
        {"429 six times", {"429", "429", "429", "429", "429", "429"}, 6, {1500, 2500, 4500, 8500, 16500},
         QStringLiteral("HTTP 429: Rate Limit Exceeded / RESOURCE_EXHAUSTED / rateLimitExceeded"), false},
        {"403 rate limit once", {"403:userRateLimitExceeded"}, 2, {1500}, std::nullopt, true},
        {"403 other reason", {"403"}, 1, {},
         QStringLiteral("HTTP 403: The user does not have sufficient permissions for this file. / PERMISSION_DENIED / forbidden"), false},
        {"404", {"404"}, 1, {}, QStringLiteral("HTTP 404: File not found. / NOT_FOUND / notFound"), false},
        {"held answer", {"hold"}, 2, {1000}, std::nullopt, true},
        // A JSON answer cut short does not parse: reported, not taken as a token.
        {"truncated body", {"truncated"}, 1, {}, QStringLiteral("Truncated Drive response"), false},
        {"lying length", {"lying-length"}, 1, {}, QStringLiteral("Truncated Drive response"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Faults, waits and the last error outlive a row, so all three are cleared for the row to
        // be judged on its own call.
        drive.clearFaults();
        waiter.waits.clear();
        client->clearLastError();
        for (const char* text : row.faults)
            fault(text, "/drive/v3/changes/startPageToken");
        const int before = drive.requestCount();
        const std::optional<QString> token = client->getStartPageToken();
        EXPECT_EQ(drive.requestCount() - before, row.sends);
        EXPECT_EQ(waiter.waits, row.waits);
        EXPECT_EQ(client->lastError(), row.lastError);
        EXPECT_EQ(token.has_value(), row.result);
        // Checked after failures as well: the flag must not stay set once the call is over.
        EXPECT_FALSE(client->isBackingOff());
    }
}

TEST_F(DriveClientTest, RateLimitWaitsAreMarkedWhileTheyLastAndCancellationStopsTheCall)
{
    fault("429", "/drive/v3/changes/startPageToken");
    bool backingOffDuringWait = false;
    // Runs inside the wait, the one moment at which the flag is set. Cancelling here must stop the
    // call before its second send, even though that send would have succeeded.
    waiter.during = [&] {
        backingOffDuringWait = client->isBackingOff();
        client->cancelAuthorizedRequests();
    };
    EXPECT_FALSE(client->getStartPageToken());
    EXPECT_TRUE(backingOffDuringWait);
    EXPECT_FALSE(client->isBackingOff());
    // The reason is kept after the back-off has ended, unlike the flag.
    EXPECT_EQ(client->lastBackoffReason(), QStringLiteral("HTTP 429"));
    EXPECT_EQ(client->lastError(), QStringLiteral("Google Drive requests were cancelled"));
    // Later calls work again.
    waiter.during = nullptr;
    // A cancellation stops the calls under way and leaves no lasting state behind.
    EXPECT_TRUE(client->getStartPageToken());
}

TEST_F(DriveClientTest, AnExpiredTokenIsRefreshedOnceAndARefusedRefreshIsReported)
{
    // Makes the client cache token-1, so the next call sends it without asking for a new one and
    // runs into the 401.
    ASSERT_TRUE(client->getStartPageToken());
    access.expire(QStringLiteral("token-1"));
    EXPECT_TRUE(client->getStartPageToken());
    EXPECT_EQ(access.refreshes, 1);
    EXPECT_EQ(access.cleared, QStringList{QStringLiteral("token-1")});

    access.expire(QStringLiteral("token-2"));
    access.setRefuseRefresh(true);
    // When the refresh is refused there is nothing new to send with, so the caller gets the text
    // of the original 401.
    EXPECT_FALSE(client->getStartPageToken());
    EXPECT_EQ(client->lastError(), QStringLiteral("HTTP 401: Request had invalid authentication credentials. / UNAUTHENTICATED / authError"));

    // Without this the client would still hold a token and would not ask the source, which now
    // reports that it is not connected.
    client->clearCachedToken();
    access.setConnected(false);
    EXPECT_FALSE(client->uploadFile(QStringLiteral("kh/x"), "x"));
    EXPECT_EQ(client->lastError(), QStringLiteral("Google Drive backup is not connected"));
}

// Requests that meet a token Drive no longer takes, or one that ran out, refresh it once: a 401
// that comes back while another request refreshes waits for that refresh and sends again with
// its token (or fails as it did), and so does a request that finds the cache empty meanwhile.
TEST_F(DriveClientTest, RequestsMeetingAnExpiredTokenTogetherRefreshItOnce)
{
    // Puts token-1 into the client's cache. The first round replaces it with token-2, which is why
    // the second, refused round expires that one.
    ASSERT_TRUE(client->getStartPageToken());
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "a 401 during a refused refresh" : "a 401 during a refresh");
        const QString old = QStringLiteral("token-%1").arg(refused ? 2 : 1);
        const int refreshesBefore = access.refreshes;
        const qsizetype clearedBefore = access.cleared.size();
        // New doors for each round, as an opened door cannot be shut again.
        Door listingSent;
        Door refreshing;
        Door released;
        drive.setRequestObserver([&](const LocalHttpsRequest& request) {
            if (request.path() == "/drive/v3/files")
                listingSent.open();
        });
        // The listing goes out with the old token and its answer waits at the stand-in.
        drive.deferNext("/drive/v3/files");
        // The last round's listings are still in the log, so only the difference counts.
        const int listingsBefore = drive.requestLog().count(QStringLiteral("GET /drive/v3/files"));
        std::optional<qsizetype> listed;
        std::optional<QString> listingError;
        std::thread listing([&] {
            // The listing reports failure by throwing. An exception leaving a thread's function
            // would end the whole test program, so it is caught here and compared later.
            try {
                listed = client->listAppDataFiles({}).size();
            } catch (const HalvyraError& failure) {
                listingError = failure.message();
            }
        });
        listingSent.pass();
        access.expire(old);
        access.setRefuseRefresh(refused);
        auto first = std::make_shared<std::atomic<bool>>(true);
        // Holds the first refresh open until the listing is known to be waiting for it. If the
        // client wrongly began a second refresh, no waiting line would be logged, so that second
        // call opens the door itself and the test fails on its count instead of hanging.
        access.onRefresh = [&, first] {
            if (first->exchange(false)) {
                refreshing.open();
                released.pass();
            } else {
                released.open();  // a second refresh: nothing is left waiting
            }
        };
        std::optional<QString> start;
        {
            // Opens the same door as soon as the client logs that a request is waiting, which lets
            // the held refresh finish.
            RefreshWaitWatch watch(released);
            std::thread starting([&] { start = client->getStartPageToken(); });
            // The listing's answer is released only once the refresh has begun, so its 401 cannot
            // arrive early and start the refresh itself.
            refreshing.pass();
            drive.answerDeferred();  // the listing's 401 arrives during the refresh
            listing.join();
            starting.join();
        }
        // Both hooks refer to doors of this round, so they have to be removed before the round
        // ends.
        access.onRefresh = nullptr;
        drive.setRequestObserver(nullptr);
        access.setRefuseRefresh(false);
        EXPECT_EQ(access.refreshes - refreshesBefore, 1);
        EXPECT_EQ(access.cleared.mid(clearedBefore), QStringList{old});
        // After a good refresh the listing is sent a second time with the new token; after a
        // refused one it is not repeated and fails with the refresh.
        EXPECT_EQ(drive.requestLog().count(QStringLiteral("GET /drive/v3/files")) - listingsBefore, refused ? 1 : 2);
        if (refused) {
            EXPECT_FALSE(start);
            EXPECT_FALSE(listed);
            EXPECT_EQ(listingError, QStringLiteral("Drive listing failed (HTTP 401)"));
        } else {
            EXPECT_TRUE(start);
            // Zero files is a result: the optional holds a value, unlike after a failed listing.
            EXPECT_EQ(listed, 0);
        }
    }

    SCOPED_TRACE("a cached token that ran out");
    ASSERT_TRUE(client->getStartPageToken());
    // Credentials last 3600 s, so one second more leaves the cached token out of date. Here the
    // client notices this by itself, before any 401.
    clock.set(clock.now().plusSeconds(3601));
    // The lease ran for 300 s and lapsed in the same jump, so it needs renewing or both requests
    // would fail for want of it.
    lease.activateStrict(300s, 2, {});
    const int credentialsBefore = access.credentials;
    Door asked;
    Door released;
    auto first = std::make_shared<std::atomic<bool>>(true);
    // The same hold as above, now on the request for a credential: the first thread stops there
    // with the cache empty until the second is logged as waiting.
    access.onCredential = [&, first] {
        if (first->exchange(false)) {
            asked.open();
            released.pass();
        } else {
            released.open();
        }
    };
    std::optional<QString> one;
    std::optional<QString> two;
    {
        RefreshWaitWatch watch(released);
        std::thread a([&] { one = client->getStartPageToken(); });
        // The second thread starts after the first is inside the token source, so which of them
        // fetches the credential is fixed.
        asked.pass();
        std::thread b([&] { two = client->getStartPageToken(); });
        a.join();
        b.join();
    }
    access.onCredential = nullptr;
    EXPECT_EQ(access.credentials - credentialsBefore, 1);
    EXPECT_TRUE(one);
    EXPECT_TRUE(two);
}

// A refresh that itself makes a Drive request (on its own thread) is not waited for by it.
TEST_F(DriveClientTest, ARequestMadeByTheRefreshItselfDoesNotWaitForIt)
{
    ASSERT_TRUE(client->getStartPageToken());
    access.expire(QStringLiteral("token-1"));
    std::optional<QString> inner;
    bool once = true;
    // Runs on the refreshing thread. If the inner request waited for the refresh in flight it
    // would wait for itself and never return. The flag is dropped before the inner call, so a
    // refresh started by that call does not nest further.
    access.onRefresh = [&] {
        if (std::exchange(once, false))
            inner = client->getStartPageToken();
    };
    EXPECT_TRUE(client->getStartPageToken());
    access.onRefresh = nullptr;
    EXPECT_TRUE(inner);
}

TEST_F(DriveClientTest, UploadSendsTheMultipartBodyByteForByteAndASecondUploadReplacesIt)
{
    QList<QByteArray> bodies;
    QList<QByteArray> types;
    std::mutex seen;
    drive.setRequestObserver([&](const LocalHttpsRequest& request) {
        if (request.path().startsWith("/upload/")) {
            std::lock_guard lock(seen);
            bodies.append(request.body);
            types.append(request.header("content-type"));
        }
    });
    // The content holds a line break of its own, as the multipart framing does, so any rewriting
    // of line ends would show.
    ASSERT_TRUE(client->uploadFile(QStringLiteral("kh/x"), "ab\r\ncd", {{QStringLiteral("kind"), QStringLiteral("k")}}));
    // The boundary is the clock's time in microseconds, 1'765'000'000'000 ms times 1000, followed
    // by the content length: "ab", a two-byte line break and "cd" make 6.
    const QByteArray boundary = "tovel_1765000000000000_6";
    // Compared byte for byte, so the order of the JSON keys counts too: the generated relativePath
    // comes before the caller's own properties. No line break follows the closing boundary.
    const QByteArray expected = "--" + boundary
                                + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
                                  R"({"name":"tovel_a2gveA==.bin","parents":["appDataFolder"],"appProperties":{"relativePath":"kh/x","kind":"k"}})"
                                  "\r\n--"
                                + boundary + "\r\nContent-Type: application/octet-stream\r\n\r\nab\r\ncd\r\n--" + boundary + "--";
    ASSERT_EQ(bodies.size(), 1);
    EXPECT_EQ(bodies[0], expected);
    EXPECT_EQ(types[0], "multipart/related; boundary=" + boundary);

    ASSERT_TRUE(client->uploadFile(QStringLiteral("kh/x"), "second"));
    const QList<FakeDriveServer::File> files = drive.files(Account);
    // The upload looks the name up first and writes to the file it finds. Drive allows several
    // files with one name, so creating blindly would leave two.
    ASSERT_EQ(files.size(), 1);  // replaced, not a second object
    EXPECT_EQ(drive.content(Account, files[0].id), QByteArray("second"));
    // The parent folder belongs to the creation alone; Drive does not take it in the body of an
    // update.
    EXPECT_FALSE(bodies.last().contains("parents"));
    EXPECT_EQ(client->downloadFile(QStringLiteral("kh/x")), QByteArray("second"));
}

TEST_F(DriveClientTest, ListingFiltersByPropertiesAcrossPagesAndRefusesBadAnswers)
{
    // Indexes 0, 2 and 4 get "it's even", 1 and 3 get "odd". The apostrophe has to be escaped in
    // the search query, or it would end the quoted value early.
    for (int i = 0; i < 5; ++i)
        drive.putFile(Account, DriveObjectNames::driveNameForLogical(QStringLiteral("kh/%1").arg(i)),
                      {{QStringLiteral("kind"), i % 2 ? QStringLiteral("odd") : QStringLiteral("it's even")}}, "x");
    const QString trashed = drive.putFile(Account, QStringLiteral("tovel_trashed.bin"),
                                          {{QStringLiteral("kind"), QStringLiteral("it's even")}}, "x");
    drive.setTrashed(Account, trashed, true);

    // A page size of 1 spreads the three matches over several pages, so the listing has to follow
    // the page tokens. The trashed match is left out.
    const QList<GoogleDriveAppDataFile> even = client->listAppDataFiles({{QStringLiteral("kind"), QStringLiteral("it's even")}}, 1);
    ASSERT_EQ(even.size(), 3);
    EXPECT_EQ(even[0].name, DriveObjectNames::driveNameForLogical(QStringLiteral("kh/0")));
    EXPECT_TRUE(even[0].modifiedTime.has_value());
    int pages = 0;
    int rows = 0;
    client->visitAppDataFiles({{QStringLiteral("kind"), QStringLiteral("it's even")}}, [&](const QList<GoogleDriveAppDataFile>& page) {
        ++pages;
        rows += page.size();
    });
    // The three live matches plus the trashed one: visiting the pages does not filter out the bin
    // as the plain listing does.
    EXPECT_EQ(rows, 4);  // trashed included

    struct Row {
        const char* fault;
        QString error;
    };
    for (const Row& row : {Row{"incomplete", QStringLiteral("Incomplete Drive listing")},
                           Row{"repeat-token", QStringLiteral("Repeated Drive page token")},
                           Row{"404", QStringLiteral("Drive listing failed (HTTP 404)")}}) {
        fault(row.fault, "/drive/v3/files");
        // A listing that cannot be finished throws instead of returning the pages it has, since a
        // short list could be taken for the whole.
        EXPECT_ANY_THROW(client->listAppDataFiles({}, 2));
        EXPECT_EQ(client->lastError(), row.error) << row.fault;
        drive.clearFaults();
    }
    // A lookup that is incomplete makes the upload fail with its text.
    fault("incomplete", "/drive/v3/files");
    // The file exists, but an incomplete lookup cannot prove or disprove that. Uploading anyway
    // could create a second copy, so the upload is refused.
    EXPECT_FALSE(client->uploadFile(QStringLiteral("kh/0"), "y"));
    EXPECT_EQ(client->lastError(), QStringLiteral("Incomplete Drive file lookup"));
}

TEST_F(DriveClientTest, MediaLocatorsAreListedFromEveryPageTrashedOnesIncludedAndAFailedListingIsNotComplete)
{
    const QString face = QStringLiteral("encrypted_media/0123456789abcdef0123456789abcdef/Q0xJTklDNy9QNy9mYWNlLmpwZw==.json");
    const QString older = QStringLiteral("encrypted_media/Q0xJTklDNy9QNy9mYWNlLmpwZw==.json");
    drive.putFile(Account, DriveObjectNames::driveNameForLogical(QStringLiteral("kh/1")), {}, "x");
    drive.putFile(Account, DriveObjectNames::driveNameForLogical(face), {}, "x");
    const QString trashed = drive.putFile(Account, DriveObjectNames::driveNameForLogical(older), {}, "x");
    drive.setTrashed(Account, trashed, true);
    drive.putFile(Account, DriveObjectNames::driveNameForLogical(face), {}, "copy");  // a second copy: listed once
    // A name stored once more under the Drive naming counts by its inner name.
    const QString nested = DriveObjectNames::driveNameForLogical(QStringLiteral("encrypted_media/v4/x.json"));
    drive.putFile(Account, DriveObjectNames::driveNameForLogical(nested), {}, "x");
    drive.putFile(Account, QStringLiteral("not a tovel name"), {}, "x");

    const GoogleDriveMediaLocatorListResult listed = client->listMediaBackupLocators();
    EXPECT_TRUE(listed.complete);
    // The other names drop out: "kh/1" is not a media name and the last one is not in Drive form.
    // Neither makes the listing incomplete.
    EXPECT_EQ(listed.names, (QStringList{face, older, nested}));

    for (const char* failure : {"incomplete", "repeat-token", "500"}) {
        SCOPED_TRACE(failure);
        // A 500 is retried five times, so it takes six to fail the listing, while the other two
        // faults end it at once. The string_view makes this a comparison of text and not of
        // pointers.
        for (int i = 0; i < (std::string_view(failure) == "500" ? 6 : 1); ++i)
            fault(failure, "/drive/v3/files");
        const GoogleDriveMediaLocatorListResult failed = client->listMediaBackupLocators();
        EXPECT_FALSE(failed.complete);
        // On failure the names found so far are withheld, so a caller cannot mistake them for the
        // full set.
        EXPECT_TRUE(failed.names.isEmpty());
        EXPECT_EQ(client->lastError(), QStringLiteral("Google Drive media listing failed"));
        drive.clearFaults();
        client->clearLastError();
    }
}

TEST_F(DriveClientTest, BoundedDownloadsStopAtTheBound)
{
    ASSERT_TRUE(client->uploadFile(QStringLiteral("media/a"), QByteArray(1000, 'm')));
    // The bound is inclusive: 1000 bytes pass a bound of 1000 and fail one of 999.
    EXPECT_EQ(client->downloadFile(QStringLiteral("media/a"), 1000)->size(), 1000);
    EXPECT_EQ(client->downloadFile(QStringLiteral("media/a"), std::int64_t(999)), std::nullopt);
    EXPECT_THROW(client->downloadFile(QStringLiteral("media/a"), std::int64_t(0), true), std::exception);
    // No file has this id, yet the error speaks of the bound, so the bound is judged before the
    // file is looked for.
    EXPECT_EQ(client->downloadFileById(QStringLiteral("x"), GoogleDriveBackupService::MaxDownloadBound + 1), std::nullopt);
    EXPECT_EQ(client->lastError(), QStringLiteral("Invalid Drive download bound"));
    EXPECT_EQ(client->downloadFile(QStringLiteral("media/absent")), std::nullopt);
    for (const char* cut : {"truncated", "lying-length"}) {
        fault(cut, "/drive/v3/files/");
        // The bound fits the stored 1000 bytes, so it is the cut answer alone that makes the
        // download fail; the part received is not returned.
        EXPECT_EQ(client->downloadFileById(drive.files(Account)[0].id, 1000), std::nullopt) << cut;
        EXPECT_EQ(client->lastError(), QStringLiteral("Truncated Drive download")) << cut;
    }
}

TEST_F(DriveClientTest, DeleteRemovesEveryCopyTrashedOnesIncluded)
{
    const QString name = DriveObjectNames::driveNameForLogical(QStringLiteral("kh/dup"));
    drive.putFile(Account, name, {}, "1");
    drive.putFile(Account, name, {}, "2");
    drive.setTrashed(Account, drive.putFile(Account, name, {}, "3"), true);
    drive.putFile(Account, DriveObjectNames::driveNameForLogical(QStringLiteral("kh/other")), {}, "4");
    EXPECT_EQ(client->deleteFile(QStringLiteral("kh/dup")), GoogleDriveDeleteOutcome::deletedOrAbsent);
    EXPECT_EQ(drive.files(Account).size(), 1);
    // Nothing is left to delete the second time, and that counts as success, so a caller may
    // repeat a deletion whose outcome it did not learn.
    EXPECT_EQ(client->deleteFile(QStringLiteral("kh/dup")), GoogleDriveDeleteOutcome::deletedOrAbsent);
    EXPECT_EQ(client->deleteFile(QStringLiteral("  ")), GoogleDriveDeleteOutcome::rejected);

    fault("403", "/drive/v3/files");
    EXPECT_EQ(client->deleteFile(QStringLiteral("kh/other")), GoogleDriveDeleteOutcome::rejected);
    EXPECT_EQ(client->lastError(), QStringLiteral("Google Drive deletion rejected"));
    // A missing lease has an outcome of its own, so a caller can tell "try again once authorized"
    // from a refusal by Drive.
    lease.revoke();
    EXPECT_EQ(client->deleteFile(QStringLiteral("kh/other")), GoogleDriveDeleteOutcome::authorityUnavailable);
}

TEST_F(DriveClientTest, ChangesFollowTheFeedAndATokenThatLapsedAsksForAStartOver)
{
    // Taken before the uploads, so both of them come after this point in the feed.
    const std::optional<QString> start = client->getStartPageToken();
    ASSERT_TRUE(start);
    ASSERT_TRUE(client->uploadFile(QStringLiteral("ds/ns/seg.json"), "s", {{QStringLiteral("kind"), QStringLiteral("drive_sync_segment")}}));
    ASSERT_TRUE(client->uploadFile(QStringLiteral("encrypted_media/abc/x.json"), "m"));
    // Index 1 is the media file, the second one uploaded. It is trashed to show that its name is
    // still reported.
    drive.setTrashed(Account, drive.files(Account)[1].id, true);
    // One change per page makes the client follow the page tokens to reach the end.
    drive.setChangesPageSize(1);

    // The property filter applies to the files; media names are collected beside it, so the media
    // file appears although it has no kind.
    const GoogleDriveChangesResult changes = client->listChanges({{QStringLiteral("kind"), QStringLiteral("drive_sync_segment")}}, *start);
    ASSERT_EQ(changes.files.size(), 1);
    EXPECT_EQ(changes.files[0].relativePath(), QStringLiteral("ds/ns/seg.json"));
    EXPECT_EQ(changes.mediaNames, QStringList{QStringLiteral("encrypted_media/abc/x.json")});
    ASSERT_TRUE(changes.newStartPageToken);
    EXPECT_FALSE(changes.pageTokenInvalid);

    fault("repeat-token", "/drive/v3/changes");
    const GoogleDriveChangesResult repeated = client->listChanges({}, *start);
    // A page token that comes round again would loop for ever. The call stops and gives back none
    // of the changes it had read.
    EXPECT_TRUE(repeated.files.isEmpty());
    EXPECT_EQ(client->lastError(), QStringLiteral("Malformed Drive changes page token"));

    drive.expirePageTokens();
    // Reported as a flag and not as a plain error, because the caller's remedy differs: it has to
    // fetch a new start token and list everything again.
    EXPECT_TRUE(client->listChanges({}, *changes.newStartPageToken).pageTokenInvalid);
}

TEST_F(DriveClientTest, ANewLeaseGenerationStopsTheOldOneAtTheNextCheck)
{
    const std::uint64_t first = lease.currentGeneration();
    ASSERT_TRUE(client->getStartPageToken());
    fault("503", "/drive/v3/changes/startPageToken");
    // Swaps the lease during the back-off wait. A lease is in force again when the wait ends, but
    // its generation differs from the one the call began with, so the call must not go on under
    // it.
    waiter.during = [&] {
        lease.revoke();
        lease.activateStrict(300s, 2, {});
    };
    EXPECT_FALSE(client->getStartPageToken());
    EXPECT_EQ(client->lastError(), QStringLiteral("ClinicalTransportAuthorizationRequired"));
    EXPECT_NE(lease.currentGeneration(), first);
    waiter.during = nullptr;
    // A new call takes up the generation now in force and succeeds.
    EXPECT_TRUE(client->getStartPageToken());
}

TEST(DriveErrorTextTest, ServerTextIsShortenedAndGoogleBodiesAreJoined)
{
    // Of 300 characters 220 are kept and three dots added, which bounds what a server can put into
    // an error message.
    EXPECT_EQ(GoogleDriveBackupService::googleErrorText(QByteArray(300, 'e')), QString(220, QLatin1Char('e')) + QStringLiteral("..."));
    EXPECT_EQ(GoogleDriveBackupService::googleErrorText("  \n "), QStringLiteral("Google Drive request failed"));
    // The parts present are joined and absent ones leave no gap: without a status the text is "m /
    // r", not "m /  / r".
    EXPECT_EQ(GoogleDriveBackupService::googleErrorText(R"({"error":{"message":"m","errors":[{"reason":"r"}]}})"),
              QStringLiteral("m / r"));
    EXPECT_EQ(GoogleDriveBackupService::googleErrorReasons(R"({"error":{"status":"UNAVAILABLE"}})"),
              QStringList{QStringLiteral("UNAVAILABLE")});
    EXPECT_TRUE(GoogleDriveBackupService::googleErrorReasons("not json").isEmpty());
}
}  // namespace

namespace {
// The stand-in stops while it holds an upload it has received but not answered, and is started
// again on its data folder: nothing of the upload is listed, and the next upload stores the object
// once. (A stand-in started again takes a new port here: tests bind ephemeral ports only.)
TEST(DriveStandInRestartTest, AStandInStoppedMidUploadListsNoHalfObjectAndTheRetryUploadsItOnce)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    SettableClock clock(Instant::fromMillis(1'765'000'000'000));
    ClinicalTransportAuthorization lease(clock);
    lease.activateStrict(300s, 1, {});
    FakeAccess access(clock);
    RecordingWaiter waiter;
    const auto options = [&](quint16 port) {
        FakeDriveServer::Options o;
        o.port = port;
        o.dataFolder = dir.path() + QStringLiteral("/standin");
        o.tokenCheck = [&access](const QString& token) -> std::optional<FakeDriveServer::Bearer> {
            if (!access.isLive(token))
                return std::nullopt;
            return FakeDriveServer::Bearer{Account, true};
        };
        o.clock = &clock;
        return o;
    };
    auto drive = std::make_unique<FakeDriveServer>(TestCertificateAuthority::shared(), options(0));
    const auto clientOf = [&](const FakeDriveServer& server) {
        GoogleDriveBackupService::Options clientOptions;
        clientOptions.apiOrigin = server.origin();
        clientOptions.caCertificates = TestCertificateAuthority::shared().caCertificates();
        clientOptions.idleTimeout = 1s;
        clientOptions.jitter = [] { return 0; };
        return std::make_unique<GoogleDriveBackupService>(lease, access, clock, waiter, clientOptions);
    };
    auto client = clientOf(*drive);
    QByteArray payload(300 * 1024, '\0');
    // The bytes run 0, 131, 6 and so on, since 262 & 0xff is 6. As 131 is odd, all 256 values
    // occur before the pattern repeats, so lost or altered bytes show in the comparison.
    for (qsizetype i = 0; i < payload.size(); ++i)
        payload[i] = char((i * 131) & 0xff);

    // Limited to the upload's POST, so the lookup before it is answered as usual and the content
    // itself is what gets held.
    FakeDriveServer::Fault hold;
    hold.kind = FakeDriveServer::FaultKind::Hold;
    hold.method = "POST";
    hold.pathPrefix = "/upload/";
    drive->pushFault(hold);
    std::atomic<int> uploadsSeen{0};
    drive->setRequestObserver([&](const LocalHttpsRequest& request) {
        if (request.path().startsWith("/upload/"))
            ++uploadsSeen;
    });
    // The held send ends after the idle time like a 5xx; during the first back-off wait the
    // stand-in goes away, so every later send of this upload finds no server.
    waiter.during = [&] { drive.reset(); };
    EXPECT_FALSE(client->uploadFile(QStringLiteral("ds/segment-1"), payload));
    EXPECT_EQ(uploadsSeen.load(), 1);
    EXPECT_EQ(waiter.waits.size(), 5);

    drive = std::make_unique<FakeDriveServer>(TestCertificateAuthority::shared(), options(0));
    client = clientOf(*drive);
    EXPECT_TRUE(drive->files(Account).isEmpty()) << "the held upload left nothing behind";
    EXPECT_TRUE(client->listAppDataFiles({}).isEmpty());
    waiter.during = nullptr;
    ASSERT_TRUE(client->uploadFile(QStringLiteral("ds/segment-1"), payload));
    const QList<FakeDriveServer::File> files = drive->files(Account);
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files.first().name, DriveObjectNames::driveNameForLogical(QStringLiteral("ds/segment-1")));
    // Compares the whole content, so an object made up of the held upload and the retry would be
    // noticed.
    EXPECT_EQ(drive->content(Account, files.first().id), payload);
    // Restarted once more, the stand-in still lists the one whole object.
    client.reset();
    drive = std::make_unique<FakeDriveServer>(TestCertificateAuthority::shared(), options(0));
    client = clientOf(*drive);
    ASSERT_EQ(drive->files(Account).size(), 1);
    EXPECT_EQ(client->downloadFile(QStringLiteral("ds/segment-1")), payload);
}
}  // namespace
