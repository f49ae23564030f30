// A photo taken on one device restores on another through the Drive stand-in and the real Drive
// client: A's media recovery uploads the sealed copy, B applies A's events and its drain restores
// the file with its hash checked through the path's restore authority. The stand-in holds only
// ciphertext under the path's locator, and a wrong copy there is never published.

#include "support/media_clinic_device.h"

#include "services/drive/drive_backoff_waiter.h"
#include "services/drive/drive_indexed_media_erasure.h"
#include "services/drive/drive_media_backup_remote.h"
#include "services/drive/drive_media_descriptor_admission.h"
#include "services/drive/drive_object_names.h"
#include "services/drive/drive_sync_cipher.h"
#include "services/drive/google_drive_access_provider.h"
#include "services/drive/google_drive_backup_service.h"
#include "services/drive/media_backup_locator.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/local_media_reads.h"
#include "services/media/media_test_environment.h"
#include "runtime/byte_codecs.h"
#include "runtime/json_writer.h"
#include "services/security/crypto_primitives.h"
#include "services/security/drive_object_crypto.h"
#include "support/fake_drive_server.h"
#include "support/test_certificate_authority.h"

#include <QBuffer>
#include <QImage>
#include <QThreadPool>
#include <gtest/gtest.h>

namespace drive_media_restore_show_test {
using media_clinic::deliver;
using media_clinic::Device;
using media_clinic::kClinicCode;
using media_clinic::Peers;
using media_clinic::testEpochKey;

const QString kAccount = QStringLiteral("104000000000000000003");
// The tests that admit descriptors activate the lease with this binding and import under it. The
// two must agree for the rows to be found at restore.
const ClinicalDriveBindingIdentity kBinding{QStringLiteral("https://accounts.google.com"), QStringLiteral("104"), 2};

// An object of the older media cipher, version 1 (the format's own fixtures are in the cipher's
// test): AES-256-GCM under SHA-256("tovel-media-v1:" + clinic code), the path as associated data.
QByteArray legacyV1Object(const QString& code, const QString& path, const QByteArray& plain)
{
    // Blanks around the clinic code are trimmed before hashing, so they do not change the key.
    const QByteArray key = CryptoPrimitives::sha256(QByteArray("tovel-media-v1:") + code.trimmed().toUtf8());
    // Twelve bytes is the usual GCM nonce length. The value is fixed, so the test object is the
    // same on every run.
    const QByteArray nonce(12, '\x07');
    const CryptoPrimitives::GcmOutput sealed = CryptoPrimitives::aes256GcmEncrypt(key, nonce, path.toUtf8(), plain);
    // The tag is appended to the ciphertext and both go into the one data field, so a reader has
    // to split the tag off the end before it can check it.
    return JsonWriter::write(JsonValue(JsonObject{{QStringLiteral("nonce"), JsonValue(ByteCodecs::base64Encode(nonce))},
                                                  {QStringLiteral("data"), JsonValue(ByteCodecs::base64Encode(sealed.ciphertext + sealed.tag))}}));
}

// A plain picture of one colour. Different colours give different bytes and so different content
// hashes, which is how the tests tell the right copy from a wrong one.
QByteArray jpegOf(QColor colour)
{
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 95);
    return bytes;
}

// The clinic's one epoch key, as every device of the test clinic holds it.
class EpochCipher final : public DriveSyncCipher {
public:
    QByteArray seal(DriveObjectKind kind, const QString& label, QByteArrayView plaintext) const override
    {
        // Seal and open use the same fixed key, so what device A seals, device B can open. The
        // kind and label must also match on both sides.
        return DriveObjectCrypto().seal(testEpochKey(), kind, label, plaintext);
    }
    // The unnamed number is ignored, since there is a single key to choose from.
    SecureBuffer open(QByteArrayView sealed, qint64, DriveObjectKind kind, const QString& label) const override
    {
        return DriveObjectCrypto().open(sealed, testEpochKey(), kind, label);
    }
};

// The expiry in 2100 lies far beyond the 2024 test clock, so the token stays valid for the whole
// test.
class OneTokenAccess final : public GoogleDriveAccessProvider {
public:
    std::optional<Credential> currentAccessCredential() override
    {
        return Credential{QStringLiteral("token-1"), Instant::fromUtc(2100, 1, 1)};
    }
    void clearInvalidAccessToken(const QString&) override {}
    bool ensureAccessToken(bool, bool) override { return true; }
    std::optional<QString> lastError() const override { return std::nullopt; }
};

// Retries follow at once. Nothing here needs to act during a wait.
class NoWait final : public DriveBackoffWaiter {
public:
    void wait(std::chrono::milliseconds) override {}
};

class DriveMediaRestoreShowTest : public ::testing::Test {
protected:
    DriveMediaRestoreShowTest() : drive(TestCertificateAuthority::shared(), standIn()) {}
    FakeDriveServer::Options standIn()
    {
        FakeDriveServer::Options o;
        o.tokenCheck = [](const QString& token) -> std::optional<FakeDriveServer::Bearer> {
            // A request without a token is refused; any other token is taken as valid.
            if (token.isEmpty())
                return std::nullopt;
            return FakeDriveServer::Bearer{kAccount, true};
        };
        o.clock = clock.get();
        return o;
    }
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        clock->set(Instant::fromUtc(2024, 5, 1, 10, 0, 0));
        a = device(QStringLiteral("a"), QStringLiteral("DEVA1234"), remoteA);
        b = device(QStringLiteral("b"), QStringLiteral("DEVB5678"), remoteB);
    }
    // The order matters. The pool is drained so that no work is in flight; the remotes are then
    // emptied, because their callbacks hold raw pointers into the devices; the clients follow,
    // since each was built with a device's lease; the devices go last.
    void TearDown() override
    {
        QThreadPool::globalInstance()->waitForDone();
        remoteA->configure({});
        remoteB->configure({});
        clients.clear();
        b.reset();
        a.reset();
    }
    // A device with its own Drive client on its own lease, and its Drive media backup over it.
    std::unique_ptr<Device> device(const QString& folder, const QString& id, const std::shared_ptr<DriveMediaBackupRemote>& remote)
    {
        // The device receives the remote before it is configured. The remote's parts need this
        // device's own lease and service, which exist only once the device has been built.
        auto d = std::make_unique<Device>(dir.path() + u'/' + folder, id, clock, peers, remote);
        GoogleDriveBackupService::Options o;
        o.apiOrigin = drive.origin();
        o.caCertificates = TestCertificateAuthority::shared().caCertificates();
        o.jitter = [] { return 0; };
        auto client = std::make_shared<GoogleDriveBackupService>(d->authorization, access, *clock, waiter, o);
        // Kept by the fixture as well, so that TearDown decides when the client goes, ahead of its
        // device.
        clients.push_back(client);
        DriveMediaBackupRemote::Parts p;
        p.client = client;
        p.cipher = cipher;
        p.access = &access;
        p.authorization = &d->authorization;
        // The callbacks below capture this pointer and the lease as raw pointers. They are valid
        // while the device lives, which is why TearDown empties the remote before it drops the
        // device.
        LocalDbService* service = d->service.get();
        p.clinicCode = [service] { return service->getSetting(QStringLiteral("clinic_code")).value_or(QString()); };
        ClinicalTransportAuthorization* lease = &d->authorization;
        // Descriptors come from this device's own database, so an indexed object can be restored
        // only after its descriptor has been admitted here.
        p.indexDescriptors = [service, lease](const QString& clinicId, const ClinicalDriveBindingIdentity& binding,
                                              const QString& path) {
            return DriveMediaDescriptorAdmission::driveMediaDescriptorsForRestore(*service, *lease, clinicId, binding, path);
        };
        p.authorizedClinicId = [] { return media_clinic::kTenant; };
        remote->configure(std::move(p));
        return d;
    }
    // The code stored for the path tells how a restore failed: transfer_error when the copy could
    // not be fetched, local_publication_refused when it arrived but was not accepted.
    QString text(Device& d, const QString& path)
    {
        return d.text(QStringLiteral("SELECT last_error_code FROM sync_media_recovery_queue WHERE path = ?"), {path});
    }

    MediaStoreBinding media;
    QTemporaryDir dir;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::shared_ptr<Peers> peers = std::make_shared<Peers>(QSet<QString>{"DEVA1234", "DEVB5678"});
    FakeDriveServer drive;
    OneTokenAccess access;
    NoWait waiter;
    std::shared_ptr<const DriveSyncCipher> cipher = std::make_shared<EpochCipher>();
    std::vector<std::shared_ptr<GoogleDriveBackupService>> clients;
    std::shared_ptr<DriveMediaBackupRemote> remoteA = std::make_shared<DriveMediaBackupRemote>();
    std::shared_ptr<DriveMediaBackupRemote> remoteB = std::make_shared<DriveMediaBackupRemote>();
    std::unique_ptr<Device> a;
    std::unique_ptr<Device> b;
};

// Follows one photo the whole way. A drains its queue and uploads, B applies A's events and so
// learns the path and hash, then B drains its own queue and fetches the file.
TEST_F(DriveMediaRestoreShowTest, APhotoTakenOnARestoresOnBWithItsHashCheckedThroughTheStandIn)
{
    const QByteArray photo = jpegOf(QColor(200, 30, 30));
    QString path;
    a->registerWithPhoto(QStringLiteral("Sunita Patil"), photo, &path);
    a->lease(true);
    const MediaRecoveryDrainReport up = a->recovery->drainMediaRecoveryQueue();
    // The same counter serves both directions: on A it counts the upload, on B the restore.
    EXPECT_EQ(up.recovered, 1);

    // On the stand-in: one object, under the path's locator, holding no byte run of the photo.
    const QList<FakeDriveServer::File> files = drive.files(kAccount);
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files.first().name, DriveObjectNames::driveNameForLogical(MediaBackupLocator::sealed(path, kClinicCode)));
    const QByteArray stored = drive.content(kAccount, files.first().id).value_or(QByteArray());
    // Taken from the middle of the file, since the beginning of a JPEG is header data that many
    // pictures share.
    EXPECT_FALSE(stored.contains(photo.mid(photo.size() / 2, 48)));
    EXPECT_FALSE(stored.contains("Sunita"));

    deliver(*a, *b, peers, clock);
    b->settle();
    // Without this check the test could pass on a file that reached B some other way. Applying the
    // events must bring the record but not the picture.
    ASSERT_FALSE(QFileInfo::exists(b->fileOf(path)));
    b->lease(true);
    const MediaRecoveryDrainReport down = b->recovery->drainMediaRecoveryQueue();
    EXPECT_EQ(down.recovered, 1);
    const std::optional<SecureBuffer> restored = LocalMediaReads::read(b->fileOf(path), path);
    ASSERT_TRUE(restored);
    // Compares content hashes of the picture as read back through the media store, so it holds
    // however the file is kept on disk.
    EXPECT_EQ(clinicalMediaContentHash(restored->view()), clinicalMediaContentHash(photo));
}

// A does not drain here, so the one object on Drive is the wrong copy put there by the test.
// Opening correctly is not enough: the hash B learned from A's events has to match as well.
TEST_F(DriveMediaRestoreShowTest, AWrongCopyOnTheStandInIsNeverPublished)
{
    const QByteArray photo = jpegOf(QColor(10, 200, 10));
    QString path;
    a->registerWithPhoto(QStringLiteral("Asha Rao"), photo, &path);
    deliver(*a, *b, peers, clock);
    b->settle();
    // Another picture sealed for the same path: it opens, but its hash is not the patient's.
    drive.putFile(kAccount, DriveObjectNames::driveNameForLogical(MediaBackupLocator::current(path, kClinicCode)), {},
                  cipher->seal(DriveObjectKind::media, DriveMediaBackupRemote::objectIdFor(path), jpegOf(QColor(1, 2, 3))));
    b->lease(true);
    const MediaRecoveryDrainReport report = b->recovery->drainMediaRecoveryQueue();
    EXPECT_EQ(report.recovered, 0);
    EXPECT_FALSE(QFileInfo::exists(b->fileOf(path)));
    // This code, and not transfer_error, shows that the object was fetched and opened and that the
    // refusal came at the step that would have published it.
    EXPECT_EQ(text(*b, path), QStringLiteral("local_publication_refused"));
}
// The three forms a photo can have on Drive, tried in order: an indexed opaque object (known
// only through its admitted descriptor), the path's current locator, its older locator.
TEST_F(DriveMediaRestoreShowTest, IndexedObjectsComeBeforeTheLocatorsAndTheOlderLocatorStillRestores)
{
    const QByteArray photo = jpegOf(QColor(20, 40, 220));
    QString path;
    a->registerWithPhoto(QStringLiteral("Meera Iyer"), photo, &path);
    deliver(*a, *b, peers, clock);
    b->settle();
    const QString hash = clinicalMediaContentHash(photo);
    const QString current = DriveObjectNames::driveNameForLogical(MediaBackupLocator::current(path, kClinicCode));
    // Records a descriptor on B and, if asked, stores the matching object on Drive. With
    // withObject false the descriptor points to nothing. Hash and length are taken from the
    // content given, so another picture yields a descriptor of another version of the same path.
    const auto putIndexed = [&](const QString& objectId, const QByteArray& content, bool withObject) {
        if (withObject)
            drive.putFile(kAccount, DriveObjectNames::driveNameForLogical(DriveIndexedMediaErasure::mediaObjectName(objectId)), {},
                          cipher->seal(DriveObjectKind::media, QStringLiteral("media/") + objectId, content));
        // The import is made under kBinding, so the lease must hold that same binding when it
        // runs.
        b->authorization.activateStrict(std::chrono::seconds(300), 1, kBinding);
        DriveMediaDescriptorAdmission::importAuthenticatedDescriptor(
            *b->service, b->authorization, media_clinic::kTenant,
            DriveMediaDescriptor{objectId, path, clinicalMediaContentHash(content), qint64(content.size())}, kBinding);
    };
    const auto drain = [&] {
        b->authorization.activateStrict(std::chrono::seconds(300), 1, kBinding);
        return b->recovery->drainMediaRecoveryQueue();
    };
    // An empty string stands for no readable file. It cannot equal a real content hash, so a
    // missing file fails the comparison.
    const auto restoredHash = [&]() -> QString {
        const std::optional<SecureBuffer> restored = LocalMediaReads::read(b->fileOf(path), path);
        return restored ? clinicalMediaContentHash(restored->view()) : QString();
    };

    // A described object whose object is missing on Drive: the locators are not tried, even
    // though the right copy is at the current one.
    drive.putFile(kAccount, current, {}, cipher->seal(DriveObjectKind::media, DriveMediaBackupRemote::objectIdFor(path), photo));
    putIndexed(QStringLiteral("0b7e2c1a-3d4f-4a5b-8c6d-7e8f9a0b1c2d"), photo, false);
    // The descriptor has the wanted hash, so its object is the one to fetch, and its absence ends
    // the attempt. Falling back to the locator would have given 1 here, because the right copy is
    // stored there.
    EXPECT_EQ(drain().recovered, 0);
    EXPECT_FALSE(QFileInfo::exists(b->fileOf(path)));
    EXPECT_EQ(text(*b, path), QStringLiteral("transfer_error"));

    // Indexed objects of another version are passed over; the one of the wanted version is
    // restored, while the current locator holds a wrong copy.
    for (const FakeDriveServer::File& f : drive.files(kAccount))
        if (f.name == current)
            drive.setTrashed(kAccount, f.id, true);
    drive.putFile(kAccount, current, {},
                  cipher->seal(DriveObjectKind::media, DriveMediaBackupRemote::objectIdFor(path), jpegOf(QColor(1, 1, 1))));
    // Its descriptor carries the hash of this other picture, so it has to be skipped by hash
    // before the next one is chosen.
    putIndexed(QStringLiteral("1c8f3d2b-4e5a-4b6c-9d7e-8f9a0b1c2d3e"), jpegOf(QColor(9, 9, 9)), true);
    putIndexed(QStringLiteral("2d9a4e3c-5f6b-4c7d-ae8f-9a0b1c2d3e4f"), photo, true);
    // This descriptor also has the wanted hash but no object behind it, and it already made the
    // first drain fail.
    b->db()->execute(QStringLiteral("DELETE FROM drive_media_index WHERE object_id = '0b7e2c1a-3d4f-4a5b-8c6d-7e8f9a0b1c2d'"));
    // The failed drain left its result on the queue row. Setting the status to pending and the
    // next attempt to a date long past makes the row due again without moving the clock.
    b->db()->execute(QStringLiteral("UPDATE sync_media_recovery_queue SET next_attempt_at = '2000-01-01T00:00:00.000Z', status = 'pending' WHERE path = ?"),
                     {path});
    EXPECT_EQ(drain().recovered, 1);
    // Three different pictures are on Drive for this path. Matching the photo's hash proves that
    // neither the wrong copy at the locator nor the other version was used.
    EXPECT_EQ(restoredHash(), hash);
}

// The object at the older locator is the only file on Drive and no descriptor is admitted, so B
// has to go through the earlier choices, find nothing, and then recognise the older format by
// itself.
TEST_F(DriveMediaRestoreShowTest, AnObjectOfTheOlderCipherAtTheOlderLocatorRestores)
{
    const QByteArray photo = jpegOf(QColor(250, 200, 0));
    QString path;
    a->registerWithPhoto(QStringLiteral("Kavya Nair"), photo, &path);
    deliver(*a, *b, peers, clock);
    b->settle();
    // Sealed with the clinic code and bound to the path, not with the epoch key. B can open it
    // because the remote is given the clinic code as well as the cipher.
    drive.putFile(kAccount, DriveObjectNames::driveNameForLogical(MediaBackupLocator::legacy(path)), {},
                  legacyV1Object(kClinicCode, path, photo));
    b->authorization.activateStrict(std::chrono::seconds(300), 1, kBinding);
    EXPECT_EQ(b->recovery->drainMediaRecoveryQueue().recovered, 1);
    const std::optional<SecureBuffer> restored = LocalMediaReads::read(b->fileOf(path), path);
    ASSERT_TRUE(restored);
    // The older format is held to the same hash check as the newer ones.
    EXPECT_EQ(clinicalMediaContentHash(restored->view()), clinicalMediaContentHash(photo));
}
}  // namespace drive_media_restore_show_test
