// Media descriptors that another device sealed on Drive enter this device's Drive media index
// during a pull: all of the clinic's after a bootstrap scan, the listed ones from the change
// feed; a rejected descriptor fails the pull before its positions move, so the next pull reads
// it again; descriptors of another clinic are never admitted.

#include "drive_sync_devices.h"

#include "services/drive/drive_media_descriptor_reader.h"
#include "services/drive/drive_media_index.h"
#include "services/drive/drive_object_names.h"
#include "services/drive/drive_sync_positions.h"
#include "runtime/state_error.h"
#include "services/media/media_recovery_enqueue_denied.h"
#include "services/media/media_test_environment.h"
#include "services/security/drive_object_rejected.h"

#include <gtest/gtest.h>

#include <QThreadPool>

using namespace drivesync;

namespace {
// Both devices run under generation 2, and the index rows are stored and looked up with the full
// binding. Tests that need another binding change the generation to 3.
const ClinicalDriveBindingIdentity kBinding{QStringLiteral("https://accounts.google.com"), QStringLiteral("104"), 2};
// The leading segment is the clinic's storage key. A descriptor whose path starts with another one
// is denied by the store, as the rejection test shows with OTHERKEY.
const QString kFace = QStringLiteral("CLINIC7/P1/2026-12-15/images/face.jpg");
const QString kXray = QStringLiteral("CLINIC7/P2/2026-12-15/imaging/x.png");

// The hash is one hex digit repeated 64 times, which has the form of a SHA-256 in hex. Changing
// the digit gives another version of the same path.
DriveMediaDescriptor descriptor(const QString& objectId, const QString& path, char hash = 'a')
{
    return DriveMediaDescriptor{objectId, path, QString(64, QLatin1Char(hash)), 4321};
}

class DriveMediaDescriptorAdmissionTest : public ::testing::Test {
protected:
    DriveMediaDescriptorAdmissionTest() : drive(TestCertificateAuthority::shared(), standInOptions(clock.get()))
    {
        clock->set(Instant::fromUtc(2026, 12, 15, 9));
    }
    void TearDown() override
    {
        devices.clear();
        QThreadPool::globalInstance()->waitForDone();
    }
    // Sync is stopped and the lease revoked before the binding is replaced, and start() then
    // brings the device up under kBinding. The returned reference stays valid when a second device
    // is added, because the vector holds pointers and growing it moves those and not the devices.
    Device& device(const QString& id)
    {
        devices.push_back(std::make_unique<Device>(dir.path() + u'/' + id, id, clock, peers, drive));
        Device& d = *devices.back();
        d.sync->dispose();
        d.lease.revoke();
        d.binding = kBinding;
        d.start();
        return d;
    }
    // What another device of the clinic wrote: the sealed descriptor through its Drive client,
    // sealed for `sealedFor` (the object id of its name unless told otherwise).
    void upload(Device& by, const DriveMediaDescriptor& d, const QString& clinicId = kTenant,
                const std::optional<QString>& sealedFor = std::nullopt)
    {
        // The label ties the sealed bytes to an object id. With sealedFor set, the file is named
        // for one id and sealed for another, so opening it under the id in its name fails.
        const QByteArray sealed = by.cipher->seal(DriveObjectKind::mediaDescriptor,
                                                  DriveMediaDescriptorReader::descriptorLabel(sealedFor.value_or(d.objectId)),
                                                  encodeDriveMediaDescriptor(d));
        // The clinic is stated in the file's properties. Passing another clinicId changes that
        // property and nothing in the sealed content, so those uploads test the filter on
        // clinic_id and not the cipher.
        ASSERT_TRUE(by.client->uploadFile(QStringLiteral("media_descriptors/v1/") + d.objectId + QStringLiteral(".json"),
                                          sealed,
                                          {{QStringLiteral("kind"), QStringLiteral("drive_media_descriptor_v1")},
                                           {QStringLiteral("clinic_id"), clinicId}}));
    }
    // The index asks this callback whether its caller is still current. A callback that answers
    // false makes the operation throw StateError.
    static bool always() { return true; }
    // Looks up under kTenant and kBinding, so a row stored for another clinic or generation does
    // not appear here. Tests that must notice such rows count the whole table instead.
    QList<DriveMediaDescriptor> indexed(Device& d, const QString& path)
    {
        return DriveMediaIndex::descriptorsForPath(*d.db(), kTenant, always, kBinding, path);
    }
    // Puts a pull at a later instant than the uploads before it.
    void tick(int seconds = 1) { clock->set(clock->now().plusSeconds(seconds)); }

    // The media store's locks, as the program binds them.
    MediaStoreBinding media;
    QTemporaryDir dir;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    // The ids are the same ones the tests pass to device().
    std::shared_ptr<Peers> peers = std::make_shared<Peers>(QSet<QString>{"DEVA0001", "DEVB0002"});
    FakeDriveServer drive;
    std::vector<std::unique_ptr<Device>> devices;
};

// kD1 and kD3 describe two versions of the same path under different object ids, while kD2 belongs
// to another path. A lookup for kFace must therefore be able to return more than one descriptor.
const DriveMediaDescriptor kD1 = descriptor(QStringLiteral("1b4e28ba-2fa1-4d2b-883f-0016d3cca427"), kFace);
const DriveMediaDescriptor kD2 = descriptor(QStringLiteral("6fa459ea-ee8a-4ca4-894e-db77e160355e"), kXray, 'b');
const DriveMediaDescriptor kD3 = descriptor(QStringLiteral("9b2d8c4e-1f3a-4b5c-8d7e-6f5a4b3c2d1e"), kFace, 'c');
const QString kOtherClinic = QStringLiteral("0e1d2c3b-4a59-4687-a6b5-c4d3e2f1a0b9");

// Covers both ways into the index. B's first pull has no saved position and scans what is on
// Drive; its second pull reads the change feed and must add the new descriptors to those already
// held.
TEST_F(DriveMediaDescriptorAdmissionTest, ABootstrapAdmitsTheClinicsDescriptorsAndTheChangeFeedTheNewOnes)
{
    Device& a = device(QStringLiteral("DEVA0001"));
    Device& b = device(QStringLiteral("DEVB0002"));
    // Gives the pull an ordinary event to carry too, so the patient count below shows that
    // admitting descriptors does not displace the events.
    a.registerPatient(QStringLiteral("Asha Verma"));
    ASSERT_EQ(a.sync->flushPendingEvents(), std::nullopt);
    upload(a, kD1);
    // It names kFace as well, so if it were admitted for this clinic it would turn up in the
    // lookup for that path.
    upload(a, descriptor(QStringLiteral("2c5ea4c0-4067-4fb3-8f21-7a1e1d4c5b6a"), kFace, 'd'), kOtherClinic);

    tick();
    b.sync->pullRemoteEvents();
    EXPECT_EQ(indexed(b, kFace), QList<DriveMediaDescriptor>{kD1}) << "another clinic's descriptor is not visited";
    EXPECT_EQ(b.patients(), 1);

    // The change feed lists the next ones; another clinic's is skipped, a repeat changes nothing.
    upload(a, kD2);
    upload(a, kD3);
    upload(a, descriptor(QStringLiteral("3d6fb5d1-5178-4ac4-9032-8b2f2e5d6c7b"), kXray, 'e'), kOtherClinic);
    tick();
    b.sync->pullRemoteEvents();
    // kD1 came with the first pull and is still there, so the second pull adds to the index and
    // does not replace it.
    EXPECT_EQ(indexed(b, kFace), (QList<DriveMediaDescriptor>{kD1, kD3}));
    EXPECT_EQ(indexed(b, kXray), QList<DriveMediaDescriptor>{kD2});
    // Counts the table without a filter: kD1, kD2 and kD3 make 3. A descriptor of the other clinic
    // stored under any key would make it more.
    EXPECT_EQ(b.count(QStringLiteral("SELECT COUNT(*) FROM drive_media_index")), 3);

    // Under another binding of the clinic's Drive account none of these rows is seen.
    EXPECT_TRUE(DriveMediaIndex::descriptorsForPath(*b.db(), kTenant, always,
                                                    ClinicalDriveBindingIdentity{kBinding.issuer, kBinding.subject, 3}, kFace)
                    .isEmpty());
}

// For each case the pull fails twice at the same position, then passes once the file is deleted.
// Moving the position before the descriptor is admitted would lose it, because the change feed
// would not list it again.
TEST_F(DriveMediaDescriptorAdmissionTest, ARejectedDescriptorHoldsThePullUntilItIsGone)
{
    Device& a = device(QStringLiteral("DEVA0001"));
    Device& b = device(QStringLiteral("DEVB0002"));
    a.registerPatient(QStringLiteral("Asha Verma"));
    ASSERT_EQ(a.sync->flushPendingEvents(), std::nullopt);
    tick();
    // This first pull meets no bad descriptor and leaves B with a saved page token. The cases need
    // one to compare against, and they assert that it is not empty.
    b.sync->pullRemoteEvents();

    struct Case {
        const char* name;
        DriveMediaDescriptor d;
        std::optional<QString> sealedFor;
        bool denied;  // refused by the store rather than by the reader
    };
    // The two cases fail at different stages. The first does not open, since the file is named for
    // kD1 and sealed for kD2, so the reader throws DriveObjectRejected. The second opens
    // correctly, but its path starts with OTHERKEY, so the store throws
    // MediaRecoveryEnqueueDenied.
    const QList<Case> cases{
        {"sealed for another object id", kD1, kD2.objectId, false},
        {"a path outside the clinic's storage keys",
         descriptor(kD2.objectId, QStringLiteral("OTHERKEY/P1/2026-12-15/images/face.jpg")), std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read afresh for each case, because the previous case ended with a pull that moved it.
        const QString token = DriveSyncPositions(*b.service).loadPageToken();
        ASSERT_FALSE(token.isEmpty());
        upload(a, c.d, kTenant, c.sealedFor);
        tick();
        if (c.denied)
            EXPECT_THROW(b.sync->pullRemoteEvents(), MediaRecoveryEnqueueDenied);
        else
            EXPECT_THROW(b.sync->pullRemoteEvents(), DriveObjectRejected);
        EXPECT_EQ(DriveSyncPositions(*b.service).loadPageToken(), token) << "the positions did not move";
        EXPECT_EQ(b.count(QStringLiteral("SELECT COUNT(*) FROM drive_media_index")), 0);
        // Read again by the next pull: still refused.
        EXPECT_ANY_THROW(b.sync->pullRemoteEvents());
        // The name is built the same way as in upload(). With the file gone, the next pull has
        // nothing to refuse and the token moves on, which also leaves the next case an index
        // without rows.
        ASSERT_EQ(a.client->deleteFile(QStringLiteral("media_descriptors/v1/") + c.d.objectId + QStringLiteral(".json")),
                  GoogleDriveDeleteOutcome::deletedOrAbsent);
        b.sync->pullRemoteEvents();
        EXPECT_NE(DriveSyncPositions(*b.service).loadPageToken(), token);
    }
}

// Calls the index directly, without Drive or a pull. An object id is bound to the clinic, binding,
// path, hash and length it was first stored with; a repeat of the same values is accepted, and a
// differing one is refused without changing the row.
TEST_F(DriveMediaDescriptorAdmissionTest, TheIndexKeepsWhatAnObjectIdWasFirstRecordedWith)
{
    Device& b = device(QStringLiteral("DEVB0002"));
    Database& db = *b.db();
    DriveMediaIndex::importAuthenticatedDescriptor(db, kTenant, kD1, always, kBinding);
    // The second import is the case of a descriptor listed twice by the change feed: no error and
    // still one row.
    DriveMediaIndex::importAuthenticatedDescriptor(db, kTenant, kD1, always, kBinding);
    EXPECT_EQ(b.count(QStringLiteral("SELECT COUNT(*) FROM drive_media_index")), 1);
    // Only the hash differs, so the object id matches an existing row whose content is described
    // otherwise.
    DriveMediaDescriptor changed = kD1;
    changed.contentHash = QString(64, u'f');
    EXPECT_THROW(DriveMediaIndex::importAuthenticatedDescriptor(db, kTenant, changed, always, kBinding), DriveObjectRejected);
    EXPECT_THROW(DriveMediaIndex::importAuthenticatedDescriptor(db, kOtherClinic, kD1, always, kBinding), DriveObjectRejected);
    EXPECT_EQ(indexed(b, kFace), QList<DriveMediaDescriptor>{kD1});

    // Refused before the database: a clinic id, issuer, subject or generation out of form.
    const QList<std::pair<QString, ClinicalDriveBindingIdentity>> refused{
        {kTenant.toUpper(), kBinding},
        {kTenant, ClinicalDriveBindingIdentity{QStringLiteral("https://example.com"), kBinding.subject, 2}},
        {kTenant, ClinicalDriveBindingIdentity{kBinding.issuer, QStringLiteral(" 104"), 2}},
        {kTenant, ClinicalDriveBindingIdentity{kBinding.issuer, kBinding.subject, 0}},
    };
    // kD2 is not in the index yet, so no existing row can cause these refusals. Each entry alters
    // one part: an upper-case clinic id, another issuer, a subject with a leading blank, and
    // generation 0.
    for (const auto& [clinic, binding] : refused)
        EXPECT_THROW(DriveMediaIndex::importAuthenticatedDescriptor(db, clinic, kD2, always, binding), DriveObjectRejected);

    // Forgetting takes exactly the row named, and refuses anything else without deleting.
    EXPECT_THROW(DriveMediaIndex::forgetDeletedDescriptor(db, kTenant, changed, always, kBinding), DriveObjectRejected);
    // The descriptor is the stored one, but no row exists for it under generation 3. The binding
    // is part of what names a row.
    EXPECT_THROW(DriveMediaIndex::forgetDeletedDescriptor(db, kTenant, kD1, always,
                                                          ClinicalDriveBindingIdentity{kBinding.issuer, kBinding.subject, 3}),
                 DriveObjectRejected);
    EXPECT_EQ(b.count(QStringLiteral("SELECT COUNT(*) FROM drive_media_index")), 1);
    DriveMediaIndex::forgetDeletedDescriptor(db, kTenant, kD1, always, kBinding);
    EXPECT_EQ(b.count(QStringLiteral("SELECT COUNT(*) FROM drive_media_index")), 0);

    // A stale caller stops every operation.
    EXPECT_THROW(DriveMediaIndex::descriptorsForPath(db, kTenant, [] { return false; }, kBinding, kFace), StateError);
    // Throws StateError and not DriveObjectRejected, so a stale caller can be told from a bad
    // descriptor. kD1 was forgotten above and is valid, so the zero count below shows that the
    // import stopped before writing.
    EXPECT_THROW(DriveMediaIndex::importAuthenticatedDescriptor(db, kTenant, kD1, [] { return false; }, kBinding), StateError);
    EXPECT_EQ(b.count(QStringLiteral("SELECT COUNT(*) FROM drive_media_index")), 0);
}

// Starts from one descriptor that reads correctly and changes a single property of the listed file
// at a time. Name, clinic, kind and file id each have to be right by themselves.
TEST_F(DriveMediaDescriptorAdmissionTest, TheReaderRefusesNamesAndObjectsThatAreNotDescriptors)
{
    Device& a = device(QStringLiteral("DEVA0001"));
    DriveMediaDescriptorReader reader(*a.cipher, *a.client, a.lease);
    upload(a, kD1);
    const QList<FakeDriveServer::File> files = drive.files(kAccount);
    ASSERT_EQ(files.size(), 1);
    GoogleDriveAppDataFile observed;
    observed.id = files.first().id;
    observed.name = files.first().name;
    observed.appProperties = files.first().appProperties;
    // Shows that the unchanged file is accepted. Without this, the refusals below could come from
    // a mistake in how it was built.
    EXPECT_EQ(reader.readObservedFile(kTenant, observed), kD1);

    struct Case {
        const char* name;
        std::function<void(GoogleDriveAppDataFile&)> change;
    };
    const QList<Case> cases{
        {"upper-case uuid", [](GoogleDriveAppDataFile& f) {
             // The object id comes from the name, and the upper-case spelling is refused and not
             // folded to lower case. Folding would let two names stand for one object.
             f.name = DriveObjectNames::driveNameForLogical(QStringLiteral("media_descriptors/v1/") + kD1.objectId.toUpper() +
                                                            QStringLiteral(".json"));
         }},
        {"version-1 uuid", [](GoogleDriveAppDataFile& f) {
             // Differs from kD1's id in the third group: 1d2b in place of 4d2b. The first digit of
             // that group is the UUID's version, so this is version 1 where the accepted id has
             // version 4.
             f.name = DriveObjectNames::driveNameForLogical(
                 QStringLiteral("media_descriptors/v1/1b4e28ba-2fa1-1d2b-883f-0016d3cca427.json"));
         }},
        {"another clinic", [](GoogleDriveAppDataFile& f) { f.appProperties = {{QStringLiteral("kind"), QStringLiteral("drive_media_descriptor_v1")}, {QStringLiteral("clinic_id"), kOtherClinic}}; }},
        {"another kind", [](GoogleDriveAppDataFile& f) { f.appProperties = {{QStringLiteral("kind"), QStringLiteral("drive_sync_segment")}, {QStringLiteral("clinic_id"), kTenant}}; }},
        {"a file id out of form", [](GoogleDriveAppDataFile& f) { f.id = QStringLiteral("../x"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy per case, so that changes do not add up.
        GoogleDriveAppDataFile f = observed;
        c.change(f);
        EXPECT_THROW(reader.readObservedFile(kTenant, f), DriveObjectRejected);
    }

    // An object above 15,020 bytes is not read, and a media object in its place does not open.
    const QString big = drive.putFile(kAccount, QStringLiteral("big"), {}, QByteArray(15'021, 'x'));
    EXPECT_THROW(reader.read(big, kD2.objectId), DriveObjectRejected);
    // The key, label and plaintext are those of a valid descriptor for kD2; the object kind alone
    // differs. The refusal shows that the kind is bound into the seal and cannot be swapped.
    const QString media = drive.putFile(
        kAccount, QStringLiteral("media"), {},
        a.cipher->seal(DriveObjectKind::media, DriveMediaDescriptorReader::descriptorLabel(kD2.objectId), encodeDriveMediaDescriptor(kD2)));
    EXPECT_THROW(reader.read(media, kD2.objectId), DriveObjectRejected);
}
}  // namespace
