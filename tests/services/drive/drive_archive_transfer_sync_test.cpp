// The archive-key exchange between devices of one clinic through the Drive stand-in: imports,
// the runs it exports, the read-back, the junk objects it passes over and its once-per-lease rule.

#include "services/drive/drive_archive_keys.h"
#include "services/drive/drive_archive_transfer_sync.h"
#include "services/drive/drive_backoff_waiter.h"
#include "services/drive/google_drive_access_provider.h"
#include "services/drive/google_drive_backup_service.h"
#include "services/security/drive_object_rejected.h"
#include "services/transport/clinical_transport_authorization.h"
#include "services/transport/clinical_transport_authorization_required.h"
#include "support/fake_drive_server.h"
#include "support/settable_clock.h"
#include "support/test_certificate_authority.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <algorithm>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {
const QString Account = QStringLiteral("104000000000000000001");
const QString Clinic = QStringLiteral("clinic-7f3a");

class OneTokenAccess final : public GoogleDriveAccessProvider {
public:
    explicit OneTokenAccess(const Clock& clock) : _clock(clock) {}
    std::optional<Credential> currentAccessCredential() override
    {
        // The expiry is an hour after the test clock's present time, counted anew on each call, so
        // the token is never handed out expired.
        return Credential{QStringLiteral("token-1"), _clock.now().plusSeconds(3600)};
    }
    void clearInvalidAccessToken(const QString&) override {}
    bool ensureAccessToken(bool, bool) override { return true; }
    std::optional<QString> lastError() const override { return std::nullopt; }

private:
    const Clock& _clock;
};

// Returns at once, so that repeated requests after a Drive failure cost the tests no real time.
class NoWait final : public DriveBackoffWaiter {
public:
    void wait(std::chrono::milliseconds) override {}
};

// A device's retained keys. A transfer is "HVKT1|<clinic>|<epoch>|<e1,e2,...>|<tag>", the tag a
// SHA-256 over the rest and the clinic's secret, so that another clinic's or a tampered object
// does not open, as the drive-v4 transfer does not.
class MemoryArchiveKeys final : public DriveArchiveKeys {
public:
    MemoryArchiveKeys(qint64 active, QList<qint64> retained) : _active(active), _retained(std::move(retained)) {}

    Inventory archiveInventory() const override
    {
        std::lock_guard lock(_mutex);
        ++inventories;
        return {Clinic, _active, _retained};
    }
    // Writes whatever epochs it is asked for, held or not. The tests use this to make transfers
    // for epochs the exporting device does not have.
    Export exportArchiveKeys(const QList<qint64>& epochs) const override
    {
        QStringList list;
        for (const qint64 e : epochs)
            list.append(QString::number(e));
        const QByteArray body = "HVKT1|" + Clinic.toUtf8() + '|' + QByteArray::number(_active) + '|' + list.join(',').toUtf8();
        // The tag covers everything before the last separator. For active epoch 3 and epochs 1 and
        // 2 the body is "HVKT1|clinic-7f3a|3|1,2".
        return {Clinic, body + '|' + tag(body), _active};
    }
    QList<qint64> importArchiveKeys(QByteArrayView transfer) const override
    {
        const QByteArray bytes = transfer.toByteArray();
        // The tag is hexadecimal and holds no '|', so the last separator is where the body ends.
        const qsizetype cut = bytes.lastIndexOf('|');
        // Garbage and an empty body fail on the prefix, a changed body on the tag. Nothing has
        // been retained yet at this point, so a rejected transfer leaves the keys as they were.
        if (!bytes.startsWith("HVKT1|") || cut < 0 || bytes.mid(cut + 1) != tag(bytes.left(cut)))
            throw DriveObjectRejected();
        const QList<QByteArray> fields = bytes.left(cut).split('|');
        QList<qint64> epochs;
        // Field 3 is the epoch list, after the prefix, the clinic and the active epoch.
        for (const QByteArray& e : fields.value(3).split(','))
            epochs.append(e.toLongLong());
        // Reports an epoch the transfer does not carry, for the read-back test. It is added before
        // the merge below, so 999 is also retained.
        if (lieOnImport)
            epochs.append(999);
        std::lock_guard lock(_mutex);
        // Epochs already held are not added twice. The answer is still the transfer's full list,
        // not just the new ones.
        for (const qint64 e : epochs)
            if (!_retained.contains(e))
                _retained.append(e);
        return epochs;
    }
    // Sorted, because imports append in the order the objects were read and the tests compare
    // whole lists.
    QList<qint64> retained() const
    {
        std::lock_guard lock(_mutex);
        QList<qint64> sorted = _retained;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
    static QByteArray tag(const QByteArray& body)
    {
        return QCryptographicHash::hash(body + "|clinic-secret", QCryptographicHash::Sha256).toHex();
    }

    mutable int inventories = 0;
    bool lieOnImport = false;

private:
    qint64 _active;
    // Guards _retained, which several threads may reach in the shared exchange test. _active is
    // not changed after construction and is read without it.
    mutable std::mutex _mutex;
    // Mutable because importing is const in the interface but must add to the list.
    mutable QList<qint64> _retained;
};

// One device: its lease, its Drive client on the shared stand-in and its exchange.
struct Device {
    // Leaves the device with an active lease, ready to synchronize. The drive and the clock are
    // shared with the other devices of the test and must outlive this one.
    Device(FakeDriveServer& drive, SettableClock& clock, qint64 active, QList<qint64> retained)
        : lease(clock), access(clock), keys(std::make_shared<MemoryArchiveKeys>(active, std::move(retained)))
    {
        lease.activateStrict(300s, 1, {});
        GoogleDriveBackupService::Options options;
        options.apiOrigin = drive.origin();
        options.caCertificates = TestCertificateAuthority::shared().caCertificates();
        options.idleTimeout = 2s;
        // No random part in the waiting times, so runs are repeatable.
        options.jitter = [] { return 0; };
        client = std::make_shared<GoogleDriveBackupService>(lease, access, clock, waiter, options);
        sync = std::make_unique<DriveArchiveTransferSync>(keys, client, lease);
    }
    // Ends the lease and starts another with the same terms. A finished exchange is remembered per
    // lease, so this is what lets synchronize ask Drive again.
    void newLease()
    {
        lease.revoke();
        lease.activateStrict(300s, 1, {});
    }

    // The declaration order matters: sync and client are destroyed first, while the lease, the
    // access and the waiter they were given still exist.
    ClinicalTransportAuthorization lease;
    OneTokenAccess access;
    NoWait waiter;
    std::shared_ptr<MemoryArchiveKeys> keys;
    std::shared_ptr<GoogleDriveBackupService> client;
    std::unique_ptr<DriveArchiveTransferSync> sync;
};

class DriveArchiveTransferSyncTest : public ::testing::Test {
protected:
    DriveArchiveTransferSyncTest() : clock(Instant::fromMillis(1'765'000'000'000)), drive(TestCertificateAuthority::shared(), options())
    {
    }
    // Runs while the members are still being initialised and takes the address of `clock`, so
    // `clock` must stay declared before `drive`.
    FakeDriveServer::Options options()
    {
        FakeDriveServer::Options o;
        o.tokenCheck = [](const QString& token) -> std::optional<FakeDriveServer::Bearer> {
            if (token != QStringLiteral("token-1"))
                return std::nullopt;
            return FakeDriveServer::Bearer{Account, true};
        };
        o.clock = &clock;
        return o;
    }
    // Everything in the account that is not in the trash, whatever its kind. Junk put there by a
    // test would be counted too.
    QList<FakeDriveServer::File> transfers() const
    {
        QList<FakeDriveServer::File> out;
        for (const FakeDriveServer::File& f : drive.files(Account))
            if (!f.trashed)
                out.append(f);
        return out;
    }
    // Both ends are included: range(1, 300) holds 300 epochs.
    static QList<qint64> range(qint64 from, qint64 to)
    {
        QList<qint64> out;
        for (qint64 e = from; e <= to; ++e)
            out.append(e);
        return out;
    }

    SettableClock clock;
    FakeDriveServer drive;
};

TEST_F(DriveArchiveTransferSyncTest, AClinicThatNeverRotatedAsksDriveNothing)
{
    // Active epoch 1 with nothing retained: there is no earlier key to give or to look for, so not
    // even a listing is sent.
    Device a(drive, clock, 1, {});
    a.sync->synchronize();
    EXPECT_EQ(drive.requestCount(), 0);
}

TEST_F(DriveArchiveTransferSyncTest, TheFirstDeviceUploadsWhatTheSecondImportsOnceALease)
{
    // A holds epochs 1 and 2 and B only 2, so B has something to learn and nothing to add.
    Device a(drive, clock, 3, {1, 2});
    Device b(drive, clock, 3, {2});
    a.sync->synchronize();
    ASSERT_EQ(transfers().size(), 1);
    const FakeDriveServer::File object = transfers().first();
    const QByteArray envelope = drive.content(Account, object.id).value_or(QByteArray());
    // The logical name is made from the clinic, the active epoch and the envelope itself, so the
    // test has to read the stored content before it can tell the expected name.
    EXPECT_EQ(object.name, DriveObjectNames::driveNameForLogical(DriveArchiveTransferSync::logicalName(Clinic, 3, envelope)));
    // Compared as a list, so the order of the properties counts as well as their values.
    const QList<QPair<QString, QString>> expected{
        {QStringLiteral("relativePath"), DriveArchiveTransferSync::logicalName(Clinic, 3, envelope)},
        {QStringLiteral("kind"), QStringLiteral("drive_archive_keys_v4")},
        {QStringLiteral("clinic_id"), Clinic},
        {QStringLiteral("key_epoch"), QStringLiteral("3")}};
    EXPECT_EQ(object.appProperties, expected);
    // Both earlier epochs travel in one object; the active epoch 3 is not among them.
    EXPECT_TRUE(envelope.contains("|1,2|"));

    b.sync->synchronize();
    EXPECT_EQ(b.keys->retained(), (QList<qint64>{1, 2}));
    EXPECT_EQ(transfers().size(), 1) << "B carried nothing the object lacked";

    // The same lease: nothing is asked again; a new lease runs the exchange again.
    const int requests = drive.requestCount();
    b.sync->synchronize();
    EXPECT_EQ(drive.requestCount(), requests);
    b.newLease();
    b.sync->synchronize();
    EXPECT_GT(drive.requestCount(), requests);
    EXPECT_EQ(transfers().size(), 1);
}

TEST_F(DriveArchiveTransferSyncTest, ThreeHundredEpochsGoInRunsOf256And44)
{
    // With 301 active there are 300 earlier epochs. One object takes at most 256, which leaves 44
    // for a second.
    Device a(drive, clock, 301, range(1, 300));
    a.sync->synchronize();
    const QList<FakeDriveServer::File> objects = transfers();
    ASSERT_EQ(objects.size(), 2);
    QList<int> counts;
    for (const FakeDriveServer::File& f : objects)
        counts.append(int(drive.content(Account, f.id).value_or(QByteArray()).split('|').value(3).split(',').size()));
    // Sorted so that the check does not depend on the order in which the objects were stored or
    // listed.
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, (QList<int>{44, 256}));

    // B starts with nothing and must read both objects to reach all 300 epochs. It then has
    // nothing of its own to upload.
    Device b(drive, clock, 301, {});
    b.sync->synchronize();
    EXPECT_EQ(b.keys->retained(), range(1, 300));
    EXPECT_EQ(transfers().size(), 2);
}

// One junk object of the clinic's epoch (another clinic's secret, garbage, an empty body) used to
// fail every later pull and flush for good; it is passed over, named by its id, and the real
// objects around it are still read.
TEST_F(DriveArchiveTransferSyncTest, JunkObjectsArePassedAndTheRestIsRead)
{
    // The properties of a real transfer for epoch 5 except relativePath, so these objects turn up
    // among the clinic's transfers.
    const QList<QPair<QString, QString>> props{{QStringLiteral("kind"), QStringLiteral("drive_archive_keys_v4")},
                                               {QStringLiteral("clinic_id"), Clinic},
                                               {QStringLiteral("key_epoch"), QStringLiteral("5")}};
    Device a(drive, clock, 5, {1, 2});
    // Placed before A's exchange, while the other two follow after it. That is why A skips one
    // object and B three.
    const QString garbage = drive.putFile(Account, QStringLiteral("tovel_junk.bin"), props, "not a transfer");
    a.sync->synchronize();
    const QString empty = drive.putFile(Account, QStringLiteral("tovel_empty.bin"), props, QByteArray());
    QByteArray tampered = a.keys->exportArchiveKeys({3}).envelope;
    tampered.replace("|3|", "|4|");
    const QString forged = drive.putFile(Account, QStringLiteral("tovel_forged.bin"), props, tampered);

    Device b(drive, clock, 5, {3});
    b.sync->synchronize();
    EXPECT_EQ(b.keys->retained(), (QList<qint64>{1, 2, 3})) << "A's object was read and 4 was never taken";
    // In the order the objects were put there; A's real transfer lies between the first two and is
    // not listed.
    EXPECT_EQ(b.sync->skippedObjectIds(), (QStringList{garbage, empty, forged}));
    EXPECT_EQ(a.sync->skippedObjectIds(), QStringList{garbage});
    // B uploaded its own run for 3: A takes it at its next lease, past the same junk.
    a.newLease();
    a.sync->synchronize();
    EXPECT_EQ(a.keys->retained(), (QList<qint64>{1, 2, 3}));
}

TEST_F(DriveArchiveTransferSyncTest, AReadBackOfOtherEpochsFailsAndIsNotRememberedAsDone)
{
    Device a(drive, clock, 3, {1, 2});
    // A uploads epochs 1 and 2, but importing its own object answers 1, 2 and 999. The read-back
    // does not match what was sent, and the exchange fails after the upload.
    a.keys->lieOnImport = true;
    EXPECT_THROW(a.sync->synchronize(), DriveObjectRejected);
    // Not remembered as done: the next call runs the exchange again, and now reads the object the
    // failed one uploaded, which carries both epochs; nothing more is uploaded.
    const int requests = drive.requestCount();
    // The flag is still set, so 999, retained at the first import, is again in what importing the
    // object answers.
    EXPECT_NO_THROW(a.sync->synchronize());
    EXPECT_GT(drive.requestCount(), requests);
    EXPECT_EQ(transfers().size(), 1);
    const int done = drive.requestCount();
    a.sync->synchronize();
    EXPECT_EQ(drive.requestCount(), done);
}

TEST_F(DriveArchiveTransferSyncTest, FailuresOfDriveAndOfTheLeaseEndTheExchange)
{
    Device a(drive, clock, 3, {1, 2});
    // Without a lease the failure has its own type, so a caller can tell it from a failure of
    // Drive.
    a.lease.revoke();
    EXPECT_THROW(a.sync->synchronize(), ClinicalTransportAuthorizationRequired);
    a.lease.activateStrict(300s, 1, {});
    // A download that fails is Drive's failure, not a junk object: the exchange fails and reads again.
    const QList<QPair<QString, QString>> props{{QStringLiteral("kind"), QStringLiteral("drive_archive_keys_v4")},
                                               {QStringLiteral("clinic_id"), Clinic},
                                               {QStringLiteral("key_epoch"), QStringLiteral("3")}};
    // The temporary device only makes a valid envelope for epoch 1 and uploads nothing. The object
    // must be genuine, so that the failed download is the only thing wrong with it.
    drive.putFile(Account, QStringLiteral("tovel_other.bin"), props, Device(drive, clock, 3, {}).keys->exportArchiveKeys({1}).envelope);
    std::optional<FakeDriveServer::Fault> notFound = FakeDriveServer::parseFault(QStringLiteral("404"));
    ASSERT_TRUE(notFound);
    notFound->method = "GET";
    // The closing slash limits the fault to requests for a single file; the listing has no such
    // part in its path and still succeeds.
    notFound->pathPrefix = "/drive/v3/files/";
    drive.pushFault(*notFound);
    EXPECT_ANY_THROW(a.sync->synchronize());
    // Only objects that were read and did not open are listed as skipped. One that could not be
    // fetched may be good, and passing over it would lose its keys.
    EXPECT_TRUE(a.sync->skippedObjectIds().isEmpty());
    // The lease is the same one, but the failed exchange does not count as done, so the object is
    // fetched again.
    a.sync->synchronize();
    EXPECT_EQ(a.keys->retained(), (QList<qint64>{1, 2}));
}

// Four threads call synchronize on one device. Each must return without a failure, and together
// they may leave one object, not one each.
TEST_F(DriveArchiveTransferSyncTest, CallersDuringAnExchangeShareIt)
{
    Device a(drive, clock, 3, {1, 2});
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            // An exception leaving a thread's function would end the whole program, so it is
            // counted here and checked after the joins.
            try {
                a.sync->synchronize();
            } catch (...) {
                ++failures;
            }
        });
    // Joined before the counts are read and before the device the threads use goes out of scope.
    for (std::thread& t : callers)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(transfers().size(), 1) << "one upload for the four callers";
}
}  // namespace
