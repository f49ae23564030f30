// A media file's sealed copy on Drive: one device uploads, another opens it; the stand-in holds
// only ciphertext under the path's locator; absent, tampered and unauthorised reads are told apart,
// and a copy that opens to more than 15 MiB is handed back for the restore to refuse.
// Older forms open too: an object of the older media cipher at either locator, and the opaque
// indexed object that a media descriptor names by its object id.

#include "drive_sync_devices.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "services/drive/drive_indexed_media_erasure.h"
#include "services/drive/drive_media_backup_remote.h"
#include "services/drive/drive_object_names.h"
#include "services/drive/media_backup_locator.h"
#include "services/perf/clinical_stall_watch.h"
#include "services/security/drive_object_rejected.h"
#include "services/transport/clinical_transport_authorization_required.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

using namespace drivesync;

namespace {

const QString kPhoto = QStringLiteral("CLINIC7/P1/2026-12-15/images/face.jpg");

class DriveMediaBackupRemoteTest : public ::testing::Test {
protected:
    DriveMediaBackupRemoteTest() : drive(TestCertificateAuthority::shared(), standInOptions(clock.get()))
    {
        clock->set(Instant::fromUtc(2026, 12, 15, 9));
    }
    Device& device(const QString& id)
    {
        devices.push_back(std::make_unique<Device>(dir.path() + u'/' + id, id, clock, peers, drive));
        return *devices.back();
    }
    static std::unique_ptr<DriveMediaBackupRemote> remoteOf(Device& d, QString code = kClinicCode)
    {
        auto remote = std::make_unique<DriveMediaBackupRemote>();
        DriveMediaBackupRemote::Parts p;
        p.client = d.client;
        p.cipher = d.cipher;
        p.access = d.auth.get();
        p.authorization = &d.lease;
        p.clinicCode = [code] { return code; };
        remote->configure(std::move(p));
        return remote;
    }

    QTemporaryDir dir;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::shared_ptr<Peers> peers = std::make_shared<Peers>(QSet<QString>{"DEVA0001", "DEVB0002"});
    FakeDriveServer drive;
    std::vector<std::unique_ptr<Device>> devices;
};

TEST_F(DriveMediaBackupRemoteTest, APhotoSealedOnOneDeviceOpensOnAnother)
{
    Device& a = device(QStringLiteral("DEVA0001"));
    Device& b = device(QStringLiteral("DEVB0002"));
    const auto onA = remoteOf(a);
    // The clinic code is trimmed for the locator, as every device writes it.
    const auto onB = remoteOf(b, QStringLiteral(" CLINIC7 "));
    QByteArray photo(300'000, '\0');
    for (int i = 0; i < photo.size(); ++i)
        photo[i] = char((i * 31) % 251);
    photo.replace(0, 12, "Sunita Patil");

    EXPECT_TRUE(onA->connected());
    ASSERT_TRUE(onA->upload(kPhoto, photo));
    const QList<FakeDriveServer::File> files = drive.files(kAccount);
    ASSERT_EQ(files.size(), 1);
    // Under its sealed name: neither the Drive name, nor the logical name inside it, nor its
    // properties carry the storage key, the chart number or the file's name; the clinic opens it.
    EXPECT_EQ(files.first().name, DriveObjectNames::driveNameForLogical(MediaBackupLocator::sealed(kPhoto, kClinicCode)));
    const QString logical = DriveObjectNames::logicalNameFromDriveName(files.first().name).value_or(QString());
    QString listed = files.first().name + logical;
    for (const auto& [key, value] : files.first().appProperties)
        listed += key + value;
    for (const char* secret : {"CLINIC7", "P1", "face", "2026-12-15"})
        EXPECT_FALSE(listed.contains(QLatin1String(secret))) << secret;
    EXPECT_EQ(MediaBackupLocator::relativePathFromSealed(logical, QStringLiteral(" CLINIC7 ")), kPhoto);
    EXPECT_FALSE(MediaBackupLocator::relativePathFromSealed(logical, QStringLiteral("CLINIC8")));
    EXPECT_FALSE(MediaBackupLocator::relativePathFromLocator(logical)) << "no path in the clear";
    const QByteArray stored = drive.content(kAccount, files.first().id).value_or(QByteArray());
    EXPECT_FALSE(stored.contains("Sunita Patil"));
    EXPECT_FALSE(stored.contains(photo.mid(1000, 64)));

    const std::optional<SecureBuffer> opened = onB->download(kPhoto);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->toByteArray(), photo);
    EXPECT_FALSE(onB->download(QStringLiteral("CLINIC7/P1/2026-12-15/images/other.jpg"))) << "no object: none";

    // The sealing and the opening each ran under its stall-watch section.
    const auto sectionsOf = [](const Device& d, bool seal) {
        QList<std::optional<QString>> sections;
        for (const TestCipher::Use& use : d.cipher->uses())
            if (use.seal == seal && use.kind == DriveObjectKind::media)
                sections.append(use.section);
        return sections;
    };
    EXPECT_EQ(sectionsOf(a, true), QList<std::optional<QString>>{QStringLiteral("media-backup-encrypt")});
    EXPECT_EQ(sectionsOf(b, false), QList<std::optional<QString>>{QStringLiteral("media-backup-decrypt")});
    EXPECT_EQ(ClinicalStallWatch::currentSection(), std::nullopt);
}

TEST_F(DriveMediaBackupRemoteTest, BoundsTamperingAndTheLease)
{
    Device& a = device(QStringLiteral("DEVA0001"));
    const auto remote = remoteOf(a);
    EXPECT_FALSE(remote->upload(kPhoto, QByteArray(DriveMediaBackupRemote::kMaximumPlainBytes + 1, 'x')));
    EXPECT_FALSE(remote->upload(kPhoto, QByteArray()));
    EXPECT_EQ(drive.requestCount(), 0);

    // An object stored under one path does not open as another's (the object id is the path's).
    ASSERT_TRUE(remote->upload(kPhoto, QByteArray("photo bytes")));
    const QString other = QStringLiteral("CLINIC7/P2/2026-12-15/images/face.jpg");
    drive.putFile(kAccount, DriveObjectNames::driveNameForLogical(MediaBackupLocator::current(other, kClinicCode)), {},
                  drive.content(kAccount, drive.files(kAccount).first().id).value_or(QByteArray()));
    EXPECT_THROW(remote->download(other), DriveObjectRejected);

    // An object that opens to more than 15 MiB is returned as it is: the restore refuses its
    // publication rather than counting a failed transfer.
    const QString big = QStringLiteral("CLINIC7/P3/2026-12-15/images/scan.png");
    const QByteArray oversized(DriveMediaBackupRemote::kMaximumPlainBytes + 1, 's');
    drive.putFile(kAccount, DriveObjectNames::driveNameForLogical(MediaBackupLocator::current(big, kClinicCode)), {},
                  a.cipher->seal(DriveObjectKind::media, DriveMediaBackupRemote::objectIdFor(big), oversized));
    std::optional<SecureBuffer> opened;
    ASSERT_NO_THROW(opened = remote->download(big));
    ASSERT_TRUE(opened);
    EXPECT_EQ(qsizetype(opened->size()), DriveMediaBackupRemote::kMaximumPlainBytes + 1);

    // Without a clinic code nothing is named; without a lease nothing is fetched.
    EXPECT_ANY_THROW(remoteOf(a, QStringLiteral("  "))->download(kPhoto));
    a.lease.revoke();
    EXPECT_FALSE(remote->connected());
    EXPECT_THROW(remote->download(kPhoto), ClinicalTransportAuthorizationRequired);
    EXPECT_THROW(remote->upload(kPhoto, QByteArray("x")), ClinicalTransportAuthorizationRequired);

    // Not configured: not connected, nothing stored.
    DriveMediaBackupRemote bare;
    EXPECT_FALSE(bare.connected());
    EXPECT_FALSE(bare.upload(kPhoto, QByteArray("x")));
    EXPECT_FALSE(bare.download(kPhoto));
}

// The fixture object of the older media cipher with this name (made by make_legacy_media.py).
JsonObject legacyMedia(const QString& name)
{
    QFile file(QStringLiteral(HALVYRA_SOURCE_DIR "/tests/services/drive/fixtures/legacy_media.json"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const JsonReader::Result parsed = JsonReader::read(file.readAll());
    for (const JsonValue& item : parsed.value.toArray())
        if (item.toObject().value(QStringLiteral("name")).toString() == name)
            return item.toObject();
    ADD_FAILURE() << "no fixture " << name.toStdString();
    return {};
}

TEST_F(DriveMediaBackupRemoteTest, OlderObjectsOpenAtEitherLocatorTheCurrentOneFirst)
{
    Device& b = device(QStringLiteral("DEVB0002"));
    const auto remote = remoteOf(b);
    const JsonObject v1 = legacyMedia(QStringLiteral("v1"));
    const JsonObject v2 = legacyMedia(QStringLiteral("v2"));
    ASSERT_EQ(v1.value(QStringLiteral("path")).toString(), kPhoto);
    const QByteArray plain = ByteCodecs::base64Decode(v1.value(QStringLiteral("plain")).toString()).value();

    // Only at the older locator: found there and opened with the older cipher.
    drive.putFile(kAccount, DriveObjectNames::driveNameForLogical(MediaBackupLocator::legacy(kPhoto)), {},
                  JsonWriter::write(v1.value(QStringLiteral("object"))));
    std::optional<SecureBuffer> opened = remote->download(kPhoto);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->toByteArray(), plain);

    // A newer copy at the current locator wins; a drive-v4 object there is opened as before.
    drive.putFile(kAccount, DriveObjectNames::driveNameForLogical(MediaBackupLocator::current(kPhoto, kClinicCode)), {},
                  JsonWriter::write(v2.value(QStringLiteral("object"))));
    opened = remote->download(kPhoto);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->toByteArray(), ByteCodecs::base64Decode(v2.value(QStringLiteral("plain")).toString()).value());

    // An older object that does not open is a failure, not an absent copy.
    const QString other = QStringLiteral("CLINIC7/P2/2026-12-15/images/x-ray.png");
    drive.putFile(kAccount, DriveObjectNames::driveNameForLogical(MediaBackupLocator::legacy(other)), {},
                  JsonWriter::write(legacyMedia(QStringLiteral("v3 opened as another path")).value(QStringLiteral("object"))));
    EXPECT_THROW(remote->download(other), FormatError);
}

TEST_F(DriveMediaBackupRemoteTest, AnIndexedObjectOpensOnlyUnderItsOwnObjectId)
{
    Device& a = device(QStringLiteral("DEVA0001"));
    const auto remote = remoteOf(a);
    const QString id = QStringLiteral("1b4e28ba-2fa1-4d2b-883f-0016d3cca427");
    const QString otherId = QStringLiteral("6fa459ea-ee8a-4ca4-894e-db77e160355e");
    const QByteArray photo("indexed photo bytes");
    drive.putFile(kAccount, DriveObjectNames::driveNameForLogical(DriveIndexedMediaErasure::mediaObjectName(id)), {},
                  a.cipher->seal(DriveObjectKind::media, QStringLiteral("media/") + id, photo));
    const std::optional<SecureBuffer> opened = remote->downloadObject(id);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->toByteArray(), photo);

    EXPECT_FALSE(remote->downloadObject(otherId)) << "no object: none";
    // The same sealed bytes under another object's name, a sealed descriptor, and an object of
    // the older cipher are all refused.
    drive.putFile(kAccount, DriveObjectNames::driveNameForLogical(DriveIndexedMediaErasure::mediaObjectName(otherId)), {},
                  a.cipher->seal(DriveObjectKind::media, QStringLiteral("media/") + id, photo));
    EXPECT_THROW(remote->downloadObject(otherId), DriveObjectRejected);
    const QString third = QStringLiteral("9b2d8c4e-1f3a-4b5c-8d7e-6f5a4b3c2d1e");
    drive.putFile(kAccount, DriveObjectNames::driveNameForLogical(DriveIndexedMediaErasure::mediaObjectName(third)), {},
                  a.cipher->seal(DriveObjectKind::mediaDescriptor, QStringLiteral("media-descriptor/") + third, photo));
    EXPECT_THROW(remote->downloadObject(third), DriveObjectRejected);
    const QString fourth = QStringLiteral("0e1d2c3b-4a59-4687-a6b5-c4d3e2f1a0b9");
    drive.putFile(kAccount, DriveObjectNames::driveNameForLogical(DriveIndexedMediaErasure::mediaObjectName(fourth)), {},
                  JsonWriter::write(legacyMedia(QStringLiteral("v1")).value(QStringLiteral("object"))));
    EXPECT_THROW(remote->downloadObject(fourth), DriveObjectRejected);

    // Ids other than lower-case version-4 UUIDs name nothing and are refused before any request.
    const int before = drive.requestCount();
    for (const QString& bad : {id.toUpper(), QStringLiteral("1b4e28ba-2fa1-1d2b-883f-0016d3cca427"), QStringLiteral("../x"),
                               QString()})
        EXPECT_THROW(remote->downloadObject(bad), DriveObjectRejected) << bad.toStdString();
    EXPECT_EQ(drive.requestCount(), before);
}
}  // namespace
