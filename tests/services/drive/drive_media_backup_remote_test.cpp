// A media file's sealed copy on Drive: one device uploads, another opens it; the stand-in holds
// only ciphertext under the path's locator; absent, tampered and unauthorised reads are told apart.

#include "drive_sync_devices.h"

#include "services/drive/drive_media_backup_remote.h"
#include "services/drive/drive_object_names.h"
#include "services/drive/media_backup_locator.h"
#include "services/security/drive_object_rejected.h"
#include "services/transport/clinical_transport_authorization_required.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(files.first().name, DriveObjectNames::driveNameForLogical(MediaBackupLocator::current(kPhoto, kClinicCode)));
    const QByteArray stored = drive.content(kAccount, files.first().id).value_or(QByteArray());
    EXPECT_FALSE(stored.contains("Sunita Patil"));
    EXPECT_FALSE(stored.contains(photo.mid(1000, 64)));

    const std::optional<SecureBuffer> opened = onB->download(kPhoto);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->toByteArray(), photo);
    EXPECT_FALSE(onB->download(QStringLiteral("CLINIC7/P1/2026-12-15/images/other.jpg"))) << "no object: none";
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
}  // namespace
