// Erasure of a media path's indexed Drive objects: both objects of each descriptor go before its
// index row does, a failure part-way leaves the row for the next drain, and the lease's Drive
// binding is held around every step. The store's delete runs the locator copies first and then
// the indexed objects of every accepted clinic id.

#include "drive_sync_devices.h"

#include "services/drive/drive_indexed_media_erasure.h"
#include "services/drive/drive_media_erasure_port.h"
#include "services/drive/drive_media_index.h"
#include "services/drive/drive_media_index_schema.h"
#include "services/drive/drive_object_names.h"
#include "services/drive/google_drive_access_provider.h"
#include "runtime/state_error.h"
#include "services/drive/media_backup_locator.h"
#include "services/security/drive_object_rejected.h"
#include "services/transport/clinical_transport_authorization_required.h"

#include <gtest/gtest.h>

#include <QThreadPool>
#include <QTemporaryDir>

using namespace std::chrono_literals;

namespace {
// The fake server files every object under this account whatever token is sent, so it does not
// have to match the subject in Binding.
const QString Account = QStringLiteral("104000000000000000002");
const QString Clinic = QStringLiteral("3f2b8c1e-5d4a-4e6f-9a7b-0c1d2e3f4a5b");
const QString Path = QStringLiteral("KEY/P1/2024-02-29/images/p.jpg");
const QString OtherPath = QStringLiteral("KEY/P2/2024-02-29/images/q.jpg");
// The tests index, erase and activate the lease under this one value. Its generation 3 is also
// written as a literal in the journal INSERT below, so the two must change together.
const ClinicalDriveBindingIdentity Binding{QStringLiteral("https://accounts.google.com"), QStringLiteral("104"), 3};

// Repeating one character 64 times gives a hash of the right length in lower case: 'a' yields 64
// a's. The case matters, because a later test makes a row malformed just by upper-casing this
// column. The length 1234 is repeated in the journal INSERT.
DriveMediaDescriptor descriptor(const QString& objectId, const QString& path, char hash = 'a')
{
    return DriveMediaDescriptor{objectId, path, QString(64, QLatin1Char(hash)), 1234};
}
const DriveMediaDescriptor D1 = descriptor(QStringLiteral("1b4e28ba-2fa1-4d2b-883f-0016d3cca427"), Path);
const DriveMediaDescriptor D2 = descriptor(QStringLiteral("6fa459ea-ee8a-4ca4-894e-db77e160355e"), Path, 'b');
const DriveMediaDescriptor D3 = descriptor(QStringLiteral("9b2d8c4e-1f3a-4b5c-8d7e-6f5a4b3c2d1e"), OtherPath);

// Stands in for the caller's context check where a test only needs the index to be written or
// read.
bool always()
{
    return true;
}

// Supplies a credential that expires an hour ahead on the test clock. Nothing in these tests
// advances that clock, so the token stays valid and an erasure can only stop for the reason the
// test sets up.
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
    const Clock& _clock;
};

// Returns at once, so a backoff costs no real time. The hook runs between two attempts of one
// request, which lets a test change the lease in the middle of an erasure.
class Waiter final : public DriveBackoffWaiter {
public:
    void wait(std::chrono::milliseconds) override
    {
        if (during)
            during();
    }
    std::function<void()> during;
};

// Member order matters here: the lease, the token source and the server options all take the
// clock, and the client takes the lease, token source and waiter, so each has to be declared
// before what uses it. Destruction then runs in reverse, and the client goes before the objects it
// was built on.
class DriveIndexedMediaErasureTest : public ::testing::Test {
protected:
    DriveIndexedMediaErasureTest()
        : clock(Instant::fromMillis(1'765'000'000'000)), lease(clock), access(clock),
          drive(TestCertificateAuthority::shared(), options())
    {
        lease.activateStrict(300s, 1, Binding);
        GoogleDriveBackupService::Options o;
        o.apiOrigin = drive.origin();
        o.caCertificates = TestCertificateAuthority::shared().caCertificates();
        o.idleTimeout = 2s;
        // Zero jitter takes the random part out of the backoff, so retries behave the same on
        // every run.
        o.jitter = [] { return 0; };
        client = std::make_unique<GoogleDriveBackupService>(lease, access, clock, waiter, o);
        EXPECT_TRUE(dir.isValid());
        DatabaseOpenOptions open;
        open.singleInstance = false;
        db = factory.open(dir.filePath(QStringLiteral("device.db")), std::move(open));
        // SQLite leaves foreign keys off by default on each connection, so without this line no
        // foreign key action declared in the schemas would take effect.
        db->execute(QStringLiteral("PRAGMA foreign_keys = ON"));
        DriveMediaIndexSchema::installDriveMediaIndexSchema(*db);
        DriveMediaIndexSchema::installDriveLegacyMediaJournalSchema(*db);
    }
    FakeDriveServer::Options options()
    {
        FakeDriveServer::Options o;
        // Any token is accepted and mapped to the same account, so a refusal in these tests comes
        // from the lease, the index or the caller's check and not from the server's
        // authentication.
        o.tokenCheck = [](const QString&) -> std::optional<FakeDriveServer::Bearer> { return FakeDriveServer::Bearer{Account, true}; };
        o.clock = &clock;
        return o;
    }
    void index(const DriveMediaDescriptor& d, const QString& clinic = Clinic)
    {
        DriveMediaIndex::importAuthenticatedDescriptor(*db, clinic, d, always, Binding);
    }
    // Both Drive objects of a descriptor.
    void putObjects(const DriveMediaDescriptor& d)
    {
        put(DriveIndexedMediaErasure::mediaObjectName(d.objectId));
        put(DriveIndexedMediaErasure::descriptorObjectName(d.objectId));
    }
    // The content is a placeholder, since these tests find and delete objects by name and never
    // open them. The returned file id is what trashing a file or aiming a fault at it needs.
    QString put(const QString& logical) { return drive.putFile(Account, DriveObjectNames::driveNameForLogical(logical), {}, "sealed"); }
    bool onDrive(const QString& logical) const
    {
        for (const FakeDriveServer::File& f : drive.files(Account))
            if (f.name == DriveObjectNames::driveNameForLogical(logical))
                return true;
        return false;
    }
    // Counts DELETE requests sent since the server started, including ones answered with an error,
    // so a test that erases twice has to compare with an earlier count.
    int deletes() const { return int(drive.requestLog().filter(QStringLiteral("DELETE ")).size()); }
    // Counts rows of all clinics and paths together, so a leftover under another clinic id shows
    // up as well.
    qint64 rows() { return db->queryValue(QStringLiteral("SELECT COUNT(*) FROM drive_media_index")).toInteger(); }
    // Clinic, path and binding are fixed, so the outcome varies only with the lease, the stored
    // rows, the server and the optional check.
    GoogleDriveDeleteOutcome erase(const DriveIndexedMediaErasure::Check& check = {})
    {
        return DriveIndexedMediaErasure::eraseIndexedDriveMedia(Clinic, check, Binding, *db, Path, *client, lease);
    }

    SettableClock clock;
    ClinicalTransportAuthorization lease;
    OneTokenAccess access;
    Waiter waiter;
    FakeDriveServer drive;
    std::unique_ptr<GoogleDriveBackupService> client;
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
};

TEST_F(DriveIndexedMediaErasureTest, EveryIndexedObjectOfThePathGoesAndOnlyThenItsRow)
{
    index(D1);
    index(D2);
    // D1 and D2 share the erased path while D3 sits on another, so three rows go in and exactly
    // one has to remain.
    index(D3);
    putObjects(D1);
    const QString trashed = put(DriveIndexedMediaErasure::mediaObjectName(D2.objectId));  // its descriptor is gone already
    // A trashed file still exists on Drive. If the lookup passed over it, the run would send two
    // DELETE requests instead of three and leave the sealed copy behind.
    drive.setTrashed(Account, trashed, true);
    putObjects(D3);
    // A journal row of D1 follows its index row.
    db->execute(QStringLiteral("INSERT INTO drive_legacy_media_journal (clinic_id, google_issuer, google_subject, "
                               "binding_generation, provider_file_id, provider_version, source_md5, source_byte_length, "
                               "relative_path, content_hash, byte_length, object_id) VALUES (?, ?, ?, 3, 'file_1', '1', ?, "
                               "10, ?, ?, 1234, ?)"),
                {Clinic, Binding.issuer, Binding.subject, QString(32, u'c'), Path, D1.contentHash, D1.objectId});

    // D2's descriptor object was never stored, and the outcome is still success: an absent object
    // counts as erased and does not hold back the row.
    EXPECT_EQ(erase(), GoogleDriveDeleteOutcome::deletedOrAbsent);
    EXPECT_EQ(deletes(), 3) << "D1's two objects and D2's trashed media object";
    for (const DriveMediaDescriptor& d : {D1, D2}) {
        EXPECT_FALSE(onDrive(DriveIndexedMediaErasure::mediaObjectName(d.objectId)));
        EXPECT_FALSE(onDrive(DriveIndexedMediaErasure::descriptorObjectName(d.objectId)));
    }
    EXPECT_TRUE(onDrive(DriveIndexedMediaErasure::mediaObjectName(D3.objectId))) << "another path's objects stay";
    EXPECT_EQ(rows(), 1);
    // The count alone would also pass if the wrong row had survived, so this checks that it is
    // D3's, unchanged.
    EXPECT_EQ(DriveMediaIndex::descriptorsForPath(*db, Clinic, always, Binding, OtherPath), QList<DriveMediaDescriptor>{D3});
    EXPECT_EQ(db->queryValue(QStringLiteral("SELECT COUNT(*) FROM drive_legacy_media_journal")).toInteger(), 0);

    // Nothing left: no request beyond the lookups, and done.
    const int before = deletes();
    EXPECT_EQ(erase(), GoogleDriveDeleteOutcome::deletedOrAbsent);
    EXPECT_EQ(deletes(), before);
}

TEST_F(DriveIndexedMediaErasureTest, AFailurePartWayKeepsTheRowAndTheNextDrainFinishes)
{
    index(D1);
    put(DriveIndexedMediaErasure::mediaObjectName(D1.objectId));
    // The file id is kept so that the fault below matches this one file and leaves the media
    // object's DELETE alone.
    const QString descriptorFile = put(DriveIndexedMediaErasure::descriptorObjectName(D1.objectId));
    // The descriptor's DELETE answers 500 six times: the media object is gone, the row stays.
    std::optional<FakeDriveServer::Fault> busy = FakeDriveServer::parseFault(QStringLiteral("500"));
    ASSERT_TRUE(busy);
    busy->method = "DELETE";
    busy->pathPrefix = QByteArrayLiteral("/drive/v3/files/") + descriptorFile.toUtf8();
    // The faults must outlast the client's own retries within one erasure. With too few queued, a
    // later attempt would succeed and the row would go in the first run.
    for (int i = 0; i < 6; ++i)
        drive.pushFault(*busy);
    EXPECT_EQ(erase(), GoogleDriveDeleteOutcome::retryableFailure);
    EXPECT_EQ(client->lastError(), QStringLiteral("Google Drive deletion should be retried"));
    EXPECT_FALSE(onDrive(DriveIndexedMediaErasure::mediaObjectName(D1.objectId)));
    EXPECT_TRUE(onDrive(DriveIndexedMediaErasure::descriptorObjectName(D1.objectId)));
    EXPECT_EQ(rows(), 1);

    // Drops any faults the first run did not use up, so the second run meets a healthy server.
    drive.clearFaults();
    // The media object is already absent, which counts as done, so this run only has the
    // descriptor and the row left to remove.
    EXPECT_EQ(erase(), GoogleDriveDeleteOutcome::deletedOrAbsent);
    EXPECT_FALSE(onDrive(DriveIndexedMediaErasure::descriptorObjectName(D1.objectId)));
    EXPECT_EQ(rows(), 0);
}

TEST_F(DriveIndexedMediaErasureTest, TheBindingTheLeaseAndTheCallersCheckHoldEveryStep)
{
    index(D1);
    putObjects(D1);
    // Counts requests of every kind, so the checks below also rule out lookups, not just
    // deletions.
    const int start = drive.requestCount();

    // Another binding generation in the lease: nothing is asked of Drive.
    lease.revoke();
    // Issuer and subject are unchanged and only the generation moves from 3 to 4, which shows that
    // the generation alone is enough to refuse.
    lease.activateStrict(300s, 1, ClinicalDriveBindingIdentity{Binding.issuer, Binding.subject, 4});
    EXPECT_EQ(erase(), GoogleDriveDeleteOutcome::accountMismatch);
    // No lease at all.
    lease.revoke();
    EXPECT_EQ(erase(), GoogleDriveDeleteOutcome::accountMismatch);
    EXPECT_EQ(drive.requestCount(), start);

    // The caller's own context lapses: retried later, nothing deleted.
    lease.activateStrict(300s, 1, Binding);
    // The exception from the check does not reach the caller: the erasure turns it into a
    // retryable outcome, so the entry is kept.
    EXPECT_EQ(erase([] { throw StateError(QStringLiteral("database_changed")); }), GoogleDriveDeleteOutcome::retryableFailure);
    EXPECT_EQ(drive.requestCount(), start);

    // The lease is renewed under the same binding while the first DELETE waits out a 503: the
    // next step stops (authority unavailable); the binding moves on meanwhile: account mismatch.
    struct Case {
        const char* name;
        ClinicalDriveBindingIdentity next;
        GoogleDriveDeleteOutcome outcome;
    };
    for (const Case& c : {Case{"renewed lease", Binding, GoogleDriveDeleteOutcome::authorityUnavailable},
                          Case{"new binding", ClinicalDriveBindingIdentity{Binding.issuer, QStringLiteral("105"), 3},
                               GoogleDriveDeleteOutcome::accountMismatch}}) {
        SCOPED_TRACE(c.name);
        lease.revoke();
        // Starts each case from the original binding, because the hook of the previous case left
        // the lease renewed or moved.
        lease.activateStrict(300s, 1, Binding);
        std::optional<FakeDriveServer::Fault> busy = FakeDriveServer::parseFault(QStringLiteral("503"));
        ASSERT_TRUE(busy);
        busy->method = "DELETE";
        // Only one fault is queued, so a repeated DELETE would get through. What stops the erasure
        // is therefore the lease changed during the wait, not the server.
        drive.pushFault(*busy);
        waiter.during = [this, next = c.next] {
            const ClinicalDriveBindingIdentity moved = next;  // the lambda goes with the next line
            // The captured this pointer is destroyed together with the lambda, so the lease is
            // reached through a local reference from here on.
            ClinicalTransportAuthorization& held = lease;
            // Clearing the hook makes it run once. A later backoff in the same erasure would
            // otherwise replace the lease again.
            waiter.during = nullptr;
            held.revoke();
            held.activateStrict(300s, 1, moved);
        };
        EXPECT_EQ(erase(), c.outcome);
        EXPECT_EQ(rows(), 1) << "the row stays until both objects are gone under the binding";
        EXPECT_TRUE(onDrive(DriveIndexedMediaErasure::descriptorObjectName(D1.objectId)));
        // Puts back whatever the interrupted run may have removed, so the next case starts with
        // both objects present.
        putObjects(D1);
    }
}

TEST_F(DriveIndexedMediaErasureTest, AMalformedIndexRowIsRetriedNotSkipped)
{
    index(D1);
    putObjects(D1);
    // Turns the hash from 64 a's into 64 A's. If such a row were passed over, the path would look
    // as if it had nothing indexed, the outcome would be success and its objects would stay on
    // Drive unnoticed.
    db->execute(QStringLiteral("UPDATE drive_media_index SET content_hash = upper(content_hash)"));
    EXPECT_EQ(erase(), GoogleDriveDeleteOutcome::retryableFailure);
    EXPECT_EQ(deletes(), 0);
    EXPECT_EQ(rows(), 1);
}

TEST_F(DriveIndexedMediaErasureTest, TheStoresDeleteTakesTheLocatorsFirstAndRefusesUnacceptedClinics)
{
    const QString current = MediaBackupLocator::current(Path, QStringLiteral("KEY"));
    // Only the acceptance rule varies between calls. The lease is captured by reference, so a call
    // after it is revoked sees it revoked.
    const auto run = [&](const std::function<bool(const QString&)>& accepted) {
        return DriveIndexedMediaErasure::deleteRemoteMediaIncludingIndex(*db, Path, current, Binding, {}, accepted,
                                                                         *client, lease);
    };
    const QString foreign = QStringLiteral("0e1d2c3b-4a59-4687-a6b5-c4d3e2f1a0b9");
    index(D1);
    // The same path is indexed under a second clinic id, so the delete has to gather rows across
    // clinics and cannot look only at the expected one.
    index(D2, foreign);
    putObjects(D1);
    putObjects(D2);
    put(current);
    put(MediaBackupLocator::legacy(Path));

    // One clinic id of the path is not this store's: the entry is refused before any request.
    const int start = drive.requestCount();
    // Refusal covers the whole entry: D1 belongs to an accepted clinic, yet neither its objects
    // nor the locator copies are touched.
    EXPECT_EQ(run([](const QString& id) { return id == Clinic; }), GoogleDriveDeleteOutcome::rejected);
    EXPECT_EQ(drive.requestCount(), start);

    EXPECT_EQ(run([](const QString&) { return true; }), GoogleDriveDeleteOutcome::deletedOrAbsent);
    EXPECT_TRUE(drive.files(Account).isEmpty());
    EXPECT_EQ(rows(), 0);
    const QStringList log = drive.requestLog().filter(QStringLiteral("DELETE "));
    // Six is the current and the legacy locator copy plus two objects for each of the two
    // descriptors.
    EXPECT_EQ(log.size(), 6);

    // A locator the path does not own is refused, and its indexed objects are not touched.
    index(D1);
    // The locator is well formed but derived from the other path, so it is the link between path
    // and locator that fails here.
    EXPECT_EQ(DriveIndexedMediaErasure::deleteRemoteMediaIncludingIndex(
                  *db, Path, MediaBackupLocator::legacy(OtherPath), Binding, {}, [](const QString&) { return true; },
                  *client, lease),
              GoogleDriveDeleteOutcome::rejected);
    EXPECT_EQ(rows(), 1);
    // Without a lease it throws (the drainer retries the row).
    lease.revoke();
    // This differs from erasing the indexed objects directly, which reports an account mismatch
    // when there is no lease. Callers of this function have to handle the exception.
    EXPECT_THROW(run([](const QString&) { return true; }), ClinicalTransportAuthorizationRequired);
}

// The program's path: the erasure port over a clinic database, accepting the clinic ids of the
// store's sync lifecycle.
class DriveMediaErasurePortTest : public ::testing::Test {
protected:
    // The clock is a member declared before the server, so its pointer is already valid when the
    // server's options are built.
    DriveMediaErasurePortTest() : drive(TestCertificateAuthority::shared(), drivesync::standInOptions(clock.get()))
    {
        clock->set(Instant::fromUtc(2026, 12, 15, 9));
    }
    // The device belongs to the test body while the port belongs to the fixture, so the port lets
    // go of the client and lease first. Waiting for the thread pool then keeps any task still
    // running from outliving the fixture's members.
    void TearDown() override
    {
        port.clear();
        QThreadPool::globalInstance()->waitForDone();
    }

    QTemporaryDir dir;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::shared_ptr<drivesync::Peers> peers = std::make_shared<drivesync::Peers>(QSet<QString>{"DEVA0001"});
    FakeDriveServer drive;
    DriveMediaErasurePort port;
};

TEST_F(DriveMediaErasurePortTest, ErasesTheIndexedObjectsOfTheStoresClinic)
{
    drivesync::Device a(dir.path() + QStringLiteral("/a"), QStringLiteral("DEVA0001"), clock, peers, drive);
    // Generation 2 has to match in the index row, the request and the lease, which is why the
    // lease is activated again with this binding further down.
    const ClinicalDriveBindingIdentity binding{QStringLiteral("https://accounts.google.com"), QStringLiteral("104"), 2};
    const QString path = QStringLiteral("CLINIC7/P1/2026-12-15/images/face.jpg");
    // The store accepts its tenant namespace; the index row names it as the clinic id.
    const DriveMediaDescriptor d = descriptor(QStringLiteral("1b4e28ba-2fa1-4d2b-883f-0016d3cca427"), path);
    DriveMediaIndex::importAuthenticatedDescriptor(*a.db(), drivesync::kTenant, d, always, binding);
    const QString locator = MediaBackupLocator::current(path, drivesync::kClinicCode);
    for (const QString& logical : {locator, DriveIndexedMediaErasure::mediaObjectName(d.objectId),
                                   DriveIndexedMediaErasure::descriptorObjectName(d.objectId)})
        drive.putFile(drivesync::kAccount, DriveObjectNames::driveNameForLogical(logical), {}, "sealed");

    // Before Drive is installed the entry waits.
    EXPECT_EQ(port.deleteMediaIncludingIndex(*a.service, path, locator, binding),
              GoogleDriveDeleteOutcome::authorityUnavailable);
    // The port receives a pointer to the lease, so the revocation and activation that follow apply
    // without installing it again.
    port.install(a.client, &a.lease);
    a.lease.revoke();
    a.lease.activateStrict(300s, 1, binding);
    EXPECT_EQ(port.deleteMediaIncludingIndex(*a.service, path, locator, binding),
              GoogleDriveDeleteOutcome::deletedOrAbsent);
    // Covers the locator copy and both indexed objects, since the three files stored above are the
    // only ones in the account.
    EXPECT_TRUE(drive.files(drivesync::kAccount).isEmpty());
    EXPECT_EQ(a.count(QStringLiteral("SELECT COUNT(*) FROM drive_media_index")), 0);

    // A row of a clinic this store does not accept refuses the entry.
    DriveMediaIndex::importAuthenticatedDescriptor(*a.db(), QStringLiteral("0e1d2c3b-4a59-4687-a6b5-c4d3e2f1a0b9"), d,
                                                   always, binding);
    // Drive is already empty at this point, so the refusal rests on the index row's clinic id
    // alone.
    EXPECT_EQ(port.deleteMediaIncludingIndex(*a.service, path, locator, binding),
              GoogleDriveDeleteOutcome::rejected);
}
}  // namespace
