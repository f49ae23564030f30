// Erasure's delete of a media path's Drive copies: which names go, which paths and locators are
// refused before any request, and the Drive binding checked around every request.

#include "services/drive/drive_backoff_waiter.h"
#include "services/drive/google_drive_access_provider.h"
#include "services/drive/google_drive_backup_service.h"
#include "services/drive/media_backup_locator.h"
#include "services/transport/clinical_transport_authorization.h"
#include "support/fake_drive_server.h"
#include "support/settable_clock.h"
#include "support/test_certificate_authority.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {
// The token check in options() answers with this account, so the files put() stores are the ones
// the client's bearer token reaches.
const QString Account = QStringLiteral("104000000000000000002");
// The first segment is the same text the tests pass as the clinic code when they build current and
// sealed locators.
const QString Path = QStringLiteral("KEY/P1/2024-02-29/images/p.jpg");
// The lease is activated with generation 3. Tests that need a mismatch change only the generation
// to 4, so issuer and subject cannot be the reason for the outcome.
const ClinicalDriveBindingIdentity Binding{QStringLiteral("https://accounts.google.com"), QStringLiteral("104"), 3};

// Reads the clock on each call, so the credential is an hour from expiry whenever the client asks
// and no refresh is needed. Clearing a token does nothing, and the next call hands out the same
// one.
class OneTokenAccess final : public GoogleDriveAccessProvider {
public:
    explicit OneTokenAccess(const Clock& clock) : _clock(clock) {}
    std::optional<Credential> currentAccessCredential() override
    {
        return Credential{QStringLiteral("token-1"), _clock.now().plusSeconds(3600)};
    }
    void clearInvalidAccessToken(const QString&) override {}
    bool ensureAccessToken(bool, bool) override { return true; }
    std::optional<QString> lastError() const override { return std::nullopt; }

private:
    // Held by reference, so the fixture's clock has to outlive this object.
    const Clock& _clock;
};

// Returns at once instead of sleeping, so retries cost no time. The hook runs between a failed
// request and its retry, which lets a test change the lease while a delete is under way.
class Waiter final : public DriveBackoffWaiter {
public:
    void wait(std::chrono::milliseconds) override
    {
        if (during)
            during();
    }
    std::function<void()> during;
};

class DriveMediaDeletionTest : public ::testing::Test {
protected:
    // Members are built in the order of their declaration, not of this list. options() runs while
    // drive is being built and takes the address of clock, which works because clock is declared
    // first.
    DriveMediaDeletionTest() : clock(Instant::fromMillis(1'765'000'000'000)), lease(clock), access(clock), drive(TestCertificateAuthority::shared(), options())
    {
        // The binding given here is what the client compares with the one passed to
        // deleteMediaForEntry. No test in this file moves the clock, so the 300 seconds do not run
        // out.
        lease.activateStrict(300s, 1, Binding);
        GoogleDriveBackupService::Options o;
        o.apiOrigin = drive.origin();
        o.caCertificates = TestCertificateAuthority::shared().caCertificates();
        o.idleTimeout = 2s;
        o.jitter = [] { return 0; };
        client = std::make_unique<GoogleDriveBackupService>(lease, access, clock, waiter, o);
    }
    FakeDriveServer::Options options()
    {
        FakeDriveServer::Options o;
        // The token text is ignored: whatever bearer is sent maps to Account.
        o.tokenCheck = [](const QString&) -> std::optional<FakeDriveServer::Bearer> { return FakeDriveServer::Bearer{Account, true}; };
        o.clock = &clock;
        return o;
    }
    // Returns the new file's id. The content is plain text and not a sealed object, which is
    // enough here because a delete goes by name and does not open what it removes.
    QString put(const QString& logical) { return drive.putFile(Account, DriveObjectNames::driveNameForLogical(logical), {}, "sealed"); }
    // The request log keeps growing during a test, so this is a running total. A test that deletes
    // in several rounds compares it with an earlier reading.
    int deletes() const { return int(drive.requestLog().filter(QStringLiteral("DELETE ")).size()); }
    QStringList names() const
    {
        QStringList out;
        for (const FakeDriveServer::File& f : drive.files(Account))
            out.append(f.name);
        return out;
    }

    SettableClock clock;
    ClinicalTransportAuthorization lease;
    OneTokenAccess access;
    Waiter waiter;
    FakeDriveServer drive;
    // Declared last, so it is destroyed first, before the lease, access, clock and waiter it was
    // built with.
    std::unique_ptr<GoogleDriveBackupService> client;
};

// The locator decides the reach of a delete. Given the current locator, the path's older copy goes
// as well; given the older locator, the current copy stays. The first half also keeps a file of
// another patient, to show that nothing outside the path is touched.
TEST_F(DriveMediaDeletionTest, TheCurrentLocatorTakesTheOlderCopiesWithItAndTheOlderOneOnlyItself)
{
    const QString current = MediaBackupLocator::current(Path, QStringLiteral("KEY"));
    const QString legacy = MediaBackupLocator::legacy(Path);
    put(current);
    const QString trashedLegacy = put(legacy);
    // A trashed copy still holds the picture, so erasure has to find it too. A lookup of live
    // files alone would send one DELETE here and not the two expected.
    drive.setTrashed(Account, trashedLegacy, true);
    const QString other = put(MediaBackupLocator::current(QStringLiteral("KEY/P2/2024-02-29/images/q.jpg"), QStringLiteral("KEY")));
    EXPECT_EQ(client->deleteMediaForEntry(Path, current, Binding), GoogleDriveDeleteOutcome::deletedOrAbsent);
    EXPECT_EQ(deletes(), 2) << "the current copy and the trashed older one";
    EXPECT_EQ(names(), QStringList{DriveObjectNames::driveNameForLogical(
                           MediaBackupLocator::current(QStringLiteral("KEY/P2/2024-02-29/images/q.jpg"), QStringLiteral("KEY")))});

    // The first half left just the other patient's file, so both copies are put back before the
    // older locator is tried alone.
    put(current);
    put(legacy);
    EXPECT_EQ(client->deleteMediaForEntry(Path, legacy, Binding), GoogleDriveDeleteOutcome::deletedOrAbsent);
    EXPECT_TRUE(names().contains(DriveObjectNames::driveNameForLogical(current)));
    EXPECT_FALSE(names().contains(DriveObjectNames::driveNameForLogical(legacy)));
    // Nothing left under the names: no DELETE at all, and done.
    const int before = deletes();
    EXPECT_EQ(client->deleteMediaForEntry(Path, legacy, Binding), GoogleDriveDeleteOutcome::deletedOrAbsent);
    EXPECT_EQ(deletes(), before);
    (void)other;
}

// The sealed name the caller made with the clinic code goes with the path's older copies; a name
// that is neither sealed nor a media path's stops the delete before any request.
TEST_F(DriveMediaDeletionTest, TheSealedNameGoesWithTheOtherCopiesAndOnlyNamesOfMediaAreTaken)
{
    const QString current = MediaBackupLocator::current(Path, QStringLiteral("KEY"));
    const QString sealed = MediaBackupLocator::sealed(Path, QStringLiteral("KEY"));
    put(sealed);
    put(current);
    // The locator and path are valid here and both copies exist, so the extra name is the sole
    // reason for the refusal. The names have to be checked together before the first DELETE, or
    // the current copy would be gone by the time the bad name is met.
    EXPECT_EQ(client->deleteMediaForEntry(Path, current, Binding, {QStringLiteral("sync/segment.json")}),
              GoogleDriveDeleteOutcome::rejected);
    EXPECT_EQ(deletes(), 0);
    // The same files are still there after the refusal. With the sealed name listed, the count
    // goes from 0 to 2: one DELETE for the sealed copy and one for the current copy.
    EXPECT_EQ(client->deleteMediaForEntry(Path, current, Binding, {sealed}), GoogleDriveDeleteOutcome::deletedOrAbsent);
    EXPECT_EQ(deletes(), 2);
    EXPECT_TRUE(names().isEmpty());
}

TEST_F(DriveMediaDeletionTest, RefusalsComeBeforeAnyRequest)
{
    // A profile photo's path does not begin with the clinic code. Its older locator is refused,
    // while its current locator, which is built with the code, is accepted at the end of the test.
    const QString photo = QStringLiteral("patients/profile_photos/P1.jpg");
    struct Case {
        const char* name;
        QString path;
        QString locator;
        ClinicalDriveBindingIdentity binding;
        GoogleDriveDeleteOutcome outcome;
    };
    // Where the path is the thing at fault, as with the trailing blank, the locator is built from
    // that same path, so the two agree and the path itself must be refused. The last case is valid
    // but for generation 4 against the lease's 3, hence accountMismatch and not rejected.
    const QList<Case> cases{
        {"older locator of a profile photo", photo, MediaBackupLocator::legacy(photo), Binding, GoogleDriveDeleteOutcome::rejected},
        {"backslash", QStringLiteral("KEY\\P1\\2024-02-29\\images\\p.jpg"), MediaBackupLocator::legacy(Path), Binding,
         GoogleDriveDeleteOutcome::rejected},
        {"trailing blank", Path + QLatin1Char(' '), MediaBackupLocator::current(Path + QLatin1Char(' '), QStringLiteral("KEY")),
         Binding, GoogleDriveDeleteOutcome::rejected},
        {"locator of another path", Path, MediaBackupLocator::legacy(QStringLiteral("KEY/P1/2024-02-29/images/x.jpg")), Binding,
         GoogleDriveDeleteOutcome::rejected},
        {"not a media path", QStringLiteral("../etc/passwd"), MediaBackupLocator::legacy(QStringLiteral("../etc/passwd")), Binding,
         GoogleDriveDeleteOutcome::rejected},
        {"a locator of another shape", Path, QStringLiteral("media:v2:") + Path, Binding, GoogleDriveDeleteOutcome::rejected},
        {"another binding generation", Path, MediaBackupLocator::legacy(Path),
         ClinicalDriveBindingIdentity{Binding.issuer, Binding.subject, 4}, GoogleDriveDeleteOutcome::accountMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(client->deleteMediaForEntry(c.path, c.locator, c.binding), c.outcome);
        EXPECT_FALSE(client->lastError());
    }
    // Read before the accepted delete below, so the count covers the refused cases and nothing
    // else.
    EXPECT_EQ(drive.requestCount(), 0);
    // A profile photo with its current locator is taken.
    EXPECT_EQ(client->deleteMediaForEntry(photo, MediaBackupLocator::current(photo, QStringLiteral("KEY")), Binding),
              GoogleDriveDeleteOutcome::deletedOrAbsent);
}

// The binding has to be checked again after a wait, not just on entry. Otherwise the retry would
// delete files under a binding that the caller did not name.
TEST_F(DriveMediaDeletionTest, ABindingChangeMidwayStopsBeforeTheNextDelete)
{
    const QString current = MediaBackupLocator::current(Path, QStringLiteral("KEY"));
    put(current);
    put(MediaBackupLocator::legacy(Path));
    // The first DELETE meets a 503; while the client waits the clinic's Drive binding moves on.
    std::optional<FakeDriveServer::Fault> busy = FakeDriveServer::parseFault(QStringLiteral("503"));
    ASSERT_TRUE(busy);
    // Limited to DELETE, so the lookup before it succeeds and the client is already deleting when
    // it has to wait. One fault is pushed, so a retry that was sent would succeed and the two
    // names below would not both remain.
    busy->method = "DELETE";
    drive.pushFault(*busy);
    waiter.during = [this] {
        waiter.during = nullptr;
        // The lease is valid again straight after the revoke, with the same issuer and subject.
        // Only the step from generation 3 to 4 can stop the delete.
        lease.revoke();
        lease.activateStrict(300s, 1, ClinicalDriveBindingIdentity{Binding.issuer, Binding.subject, 4});
    };
    EXPECT_EQ(client->deleteMediaForEntry(Path, current, Binding), GoogleDriveDeleteOutcome::accountMismatch);
    EXPECT_EQ(names().size(), 2) << "nothing was deleted under the new binding";
}

// Maps Drive's answers to outcomes: 403 is final, 500 and 429 may be tried again later, and 404
// counts as done because the file is gone either way. The 429 case hits the GET, so it fails in
// the lookup before a DELETE is sent.
TEST_F(DriveMediaDeletionTest, DriveFailuresAreTheirOutcomes)
{
    const QString legacy = MediaBackupLocator::legacy(Path);
    struct Case {
        const char* fault;
        QByteArray method;
        GoogleDriveDeleteOutcome outcome;
        const char* text;
    };
    const QList<Case> cases{
        {"403", "DELETE", GoogleDriveDeleteOutcome::rejected, "Google Drive deletion rejected"},
        {"500", "DELETE", GoogleDriveDeleteOutcome::retryableFailure, "Google Drive deletion should be retried"},
        {"404", "DELETE", GoogleDriveDeleteOutcome::deletedOrAbsent, nullptr},
        {"429", "GET", GoogleDriveDeleteOutcome::retryableFailure, "Google Drive deletion should be retried"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        drive.clearFaults();
        // Put again in each round, so there is a copy to send a DELETE for whatever the previous
        // round left behind.
        put(legacy);
        std::optional<FakeDriveServer::Fault> f = FakeDriveServer::parseFault(QString::fromLatin1(c.fault));
        ASSERT_TRUE(f);
        f->method = c.method;
        // Several copies of the fault, so that a retried request meets the same answer. With a
        // single one, the 500 case could succeed on its second attempt and report deletedOrAbsent.
        for (int i = 0; i < 6; ++i)
            drive.pushFault(*f);
        EXPECT_EQ(client->deleteMediaForEntry(Path, legacy, Binding), c.outcome);
        // A null text stands for no error. The 404 case runs right after the 500 case on the same
        // client, so it also shows that an earlier error text does not linger.
        EXPECT_EQ(client->lastError(), c.text ? std::optional<QString>(QString::fromLatin1(c.text)) : std::nullopt);
    }
}
}  // namespace
