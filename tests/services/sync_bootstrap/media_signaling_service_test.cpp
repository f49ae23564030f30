// Media signalling with the clinic's other devices: an incoming "MEDIA_SYNC" is stored only
// when the path's owners expect exactly that content; a "MEDIA_REQUEST" is answered only for a
// file a live record owns; recovery of a missing file is throttled, and the throttles forget
// the oldest paths beyond 4,096.

#include "support/media_clinic_device.h"

#include "services/media/clinical_media_content_hash.h"
#include "services/media/local_media_reads.h"
#include "services/media/media_test_environment.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <gtest/gtest.h>

namespace media_signaling_service_test {
// Declared here, so that names of other test files built with this one cannot clash.
using media_clinic::deliver;
using media_clinic::Device;
using media_clinic::kTenant;
using media_clinic::Peers;
using media_clinic::testEpochKey;

// Builds an incoming file message with its bytes as base64. It checks neither the path nor the
// content, so the tests can use it for bad messages as well.
JsonObject mediaSync(const QString& path, const QByteArray& bytes)
{
    return JsonObject{{QStringLiteral("type"), JsonValue(QStringLiteral("MEDIA_SYNC"))},
                      {QStringLiteral("path"), JsonValue(path)},
                      {QStringLiteral("data"), JsonValue(QString::fromLatin1(bytes.toBase64()))}};
}

// One device with one patient and one document record that owns path and expects the hash of
// bytes. The file itself is not on disk, so each test starts with it missing.
class MediaSignalingServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock->set(Instant::fromUtc(2024, 5, 1, 10, 0, 0));
        remote = std::make_shared<FolderMediaBackupRemote>(dir.path() + QStringLiteral("/drive"), testEpochKey());
        device = std::make_unique<Device>(dir.path() + QStringLiteral("/a"), QStringLiteral("DEVA1234"), clock, peers,
                                          remote);
        number = device->service->patients().createPatient(SyncStoredRow{{QStringLiteral("patient_name"), QStringLiteral("Ravi")}});
        // The patient number is part of the path and also the document's patient_id, so an erasure
        // barrier for that number applies to this file.
        path = QStringLiteral("CLINIC7/%1/2024-05-01/documents/scan.jpg").arg(number);
        // media_content_hash is the content the owner expects. Incoming bytes with any other hash
        // have to be refused for this path.
        device->db()->execute(QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, media_content_hash, "
                                             "file_name, doc_type, created_at) VALUES ('d1', ?, ?, ?, 'scan.jpg', "
                                             "'document', '2024-05-01T10:00:00.000Z')"),
                              {number, path, clinicalMediaContentHash(bytes)});
        // The document's sync state with is_tombstone 0 makes it a live record, which a path needs
        // before its file is served.
        device->db()->execute(QStringLiteral("INSERT INTO sync_entity_state (entity_type, entity_id, version, "
                                             "is_tombstone, last_event_id, updated_at) VALUES ('document', 'd1', 'v', 0, "
                                             "'ev-d1', 'now')"));
    }
    void TearDown() override { device.reset(); }

    MediaSignalingService& signaling() { return device->recovery->signaling(); }
    // True only for a readable file with the expected content; a file that merely exists under
    // this path is not enough.
    bool stored() { return LocalMediaReads::has(device->fileOf(path), path, clinicalMediaContentHash(bytes)); }

    MediaStoreBinding media;
    QTemporaryDir dir;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::shared_ptr<Peers> peers = std::make_shared<Peers>(QSet<QString>{"DEVA1234"});
    std::shared_ptr<FolderMediaBackupRemote> remote;
    std::unique_ptr<Device> device;
    QString number;
    QString path;
    QByteArray bytes = QByteArray("a scanned page of the patient's report");
};

TEST_F(MediaSignalingServiceTest, AnIncomingFileIsStoredOnlyWithTheContentItsOwnersExpect)
{
    // The handler holds its own share of the list, so the list lives as long as the handler does.
    auto downloaded = std::make_shared<QStringList>();
    const auto subscription = device->bus.on(QStringLiteral("file_downloaded"), [downloaded](const JsonObject& p) {
        downloaded->append(p.value(QStringLiteral("path")).toString());
    });
    struct Case {
        const char* what;
        JsonObject message;
    };
    JsonObject notBase64 = mediaSync(path, bytes);
    // Replaces just the data of a valid message, so the path is right and the encoding alone is
    // wrong.
    notBase64.insert(QStringLiteral("data"), JsonValue(QStringLiteral("not base64 %%%")));
    // Each case spoils one thing in a message that would otherwise be stored, so a check that goes
    // missing shows under its own name.
    const Case refused[] = {
        {"the wrong content", mediaSync(path, QByteArray("another page"))},
        {"data that is not base64", notBase64},
        {"a path with ..", mediaSync(QStringLiteral("CLINIC7/../x.jpg"), bytes)},
        {"a database file", mediaSync(QStringLiteral("clinic_local.db"), bytes)},
        {"a path nobody owns", mediaSync(QStringLiteral("CLINIC7/P9/2024-05-01/documents/x.jpg"), bytes)},
        {"no data", JsonObject{{QStringLiteral("type"), JsonValue(QStringLiteral("MEDIA_SYNC"))},
                               {QStringLiteral("path"), JsonValue(path)}}},
    };
    for (const Case& c : refused) {
        // A bad message is dropped quietly: an exception that got out of this call would fail the
        // test too.
        signaling().handlePeerMedia(c.message);
        EXPECT_FALSE(QFileInfo::exists(device->fileOf(path))) << c.what;
    }
    // Handled before the call returns: the file is there as soon as handlePeerMedia is back.
    signaling().handlePeerMedia(mediaSync(path, bytes));
    EXPECT_TRUE(stored());
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM sync_media_recovery_queue WHERE path = ? "
                                           "AND substr(event_id, 1, 13) = 'local-backup:'"),
                            {path}),
              1)
        << "queued for the Drive backup";
    // The same content again renames nothing and is still announced.
    const QByteArray before = readAll(device->fileOf(path));
    // True although there is nothing to write, so a repeated delivery counts as a success for the
    // sender.
    EXPECT_TRUE(signaling().processIncomingMedia(mediaSync(path, bytes)));
    // The sealed bytes are the same, so the file was not sealed anew and the hash recorded for it
    // still fits.
    EXPECT_EQ(readAll(device->fileOf(path)), before);
    QDirIterator it(device->root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        EXPECT_FALSE(it.next().contains(QStringLiteral(".incoming-")));
    // Both announcements were posted before processIncomingMedia returned.
    waitUntil([&] { return downloaded->size() >= 2; });
    // Exactly two announcements: one for the first store and one for the repeat. The six refused
    // messages announced nothing, or the list would be longer.
    EXPECT_EQ(*downloaded, (QStringList{path, path}));
}

TEST_F(MediaSignalingServiceTest, ARequestIsAnsweredOnlyForAFileALiveUnerasedRecordOwns)
{
    // A database file, a name that starts like one, a path that climbs out with "..", one with
    // backslashes, and a well-formed path that no record owns.
    const QStringList ignored = {QStringLiteral("clinic_local.db"), QStringLiteral("clinic_local.db.restore-original-1"),
                                 QStringLiteral("CLINIC7/../secret.jpg"), QStringLiteral("CLINIC7\\P1\\x.jpg"),
                                 QStringLiteral("CLINIC7/P9/2024-05-01/documents/other.jpg")};
    for (const QString& p : ignored)
        signaling().handlePeerMedia(JsonObject{{QStringLiteral("type"), JsonValue(QStringLiteral("MEDIA_REQUEST"))},
                                               {QStringLiteral("path"), JsonValue(p)}});
    EXPECT_TRUE(device->served.isEmpty());
    const JsonObject request{{QStringLiteral("type"), JsonValue(QStringLiteral("MEDIA_REQUEST"))},
                             {QStringLiteral("path"), JsonValue(path)}};
    signaling().handlePeerMedia(request);
    // This test stores no file, so the list shows which requests were accepted for answering, not
    // bytes that were sent.
    EXPECT_EQ(device->served, QStringList{path});
    // The document row stays as it was. The barrier by itself has to stop the answer.
    device->db()->execute(QStringLiteral("INSERT INTO patient_erasure_barriers (tenant_namespace, patient_id, erased_at, "
                                         "version, source_device_id, event_id) VALUES (?, ?, "
                                         "'2024-05-01T10:00:00.000000Z', 'v', 'DEVB', 'erase-1')"),
                          {kTenant, number});
    // The same request as before: the list keeps its single entry, so the decision is made anew
    // for each request and not remembered from the first.
    signaling().handlePeerMedia(request);
    EXPECT_EQ(device->served, QStringList{path}) << "an erased patient's file is not served";
}

TEST_F(MediaSignalingServiceTest, RecoveryIsThrottledUntilRemoteMediaChangesAndTheThrottlesStayBounded)
{
    device->lease(true);
    // Nothing is on Drive yet, so this fails, but both the peers and Drive were asked, and that
    // starts the throttle for this path.
    EXPECT_FALSE(signaling().recoverMedia(path));
    EXPECT_EQ(device->peerRequests.size(), 1);
    EXPECT_EQ(remote->downloads.load(), 1);
    // Within 600 s: not asked again.
    EXPECT_FALSE(signaling().recoverMedia(path));
    EXPECT_EQ(device->peerRequests.size(), 1);
    // Once remote media changed, asked again at once; the Drive copy now there is restored.
    remote->plant(path, bytes);
    // The clock has not moved, so the 600 s are still running. Without this call the next attempt
    // would be held back although Drive now has the file.
    signaling().noteRemoteMediaChanged();
    EXPECT_TRUE(signaling().recoverMedia(path));
    EXPECT_EQ(device->peerRequests.size(), 2);
    EXPECT_TRUE(stored());
    EXPECT_TRUE(signaling().recoverMedia(path)) << "a readable local copy answers at once";
    // Still 2: with the file on disk no peer is asked, whatever the throttle says.
    EXPECT_EQ(device->peerRequests.size(), 2);

    // With a capacity of 4,096 this asks for 4,196 different paths. The count ends at the
    // capacity, so new paths push out old ones and a long run of missing files cannot grow the
    // memory without end.
    for (int i = 0; i < MediaSignalingService::kThrottleCapacity + 100; ++i)
        signaling().recoverMedia(QStringLiteral("CLINIC7/P9/2024-05-01/documents/%1.jpg").arg(i));
    EXPECT_EQ(signaling().throttledPaths(), MediaSignalingService::kThrottleCapacity);
}

TEST_F(MediaSignalingServiceTest, APeersFileIsWantedServedAndStoredOnlyForAKnownPathWithItsRecordedContent)
{
    const QString hash = clinicalMediaContentHash(bytes);
    const QString unknown = QStringLiteral("CLINIC7/P9/2024-05-01/documents/x.jpg");
    // Missing here: wanted only with the content its record names.
    EXPECT_TRUE(signaling().wantsPeerFile(path, hash));
    EXPECT_FALSE(signaling().wantsPeerFile(path, clinicalMediaContentHash(QByteArray("another page"))));
    // The hash is the right one in these calls, so it is the path that gets them refused: one has
    // no owner, one is a database file and one contains "..".
    for (const QString& p : {unknown, QStringLiteral("clinic_local.db"), QStringLiteral("CLINIC7/../x.jpg")}) {
        EXPECT_FALSE(signaling().wantsPeerFile(p, hash)) << p.toStdString();
        EXPECT_FALSE(signaling().readServableMedia(p)) << p.toStdString();
    }
    // The record owns the path, but with no file on disk the answer is an empty optional and not
    // an error.
    EXPECT_FALSE(signaling().readServableMedia(path)) << "nothing to serve yet";
    // This entry point takes raw bytes where MEDIA_SYNC takes base64, and it holds them to the
    // same recorded hash.
    EXPECT_FALSE(signaling().storeIncomingMedia(path, SecureBuffer(QByteArrayView("another page"))));
    EXPECT_FALSE(QFileInfo::exists(device->fileOf(path)));

    ASSERT_TRUE(signaling().storeIncomingMedia(path, SecureBuffer(QByteArrayView(bytes))));
    EXPECT_TRUE(stored());
    EXPECT_TRUE(signaling().hasLocalFile(path));
    // The same call returned true before the store, so the answer depends on what is on disk and a
    // peer is not asked to send the file twice.
    EXPECT_FALSE(signaling().wantsPeerFile(path, hash)) << "already here with that content";
    // The buffer is kept in a variable because view() points into it and does not copy.
    const std::optional<SecureBuffer> served = signaling().readServableMedia(path);
    ASSERT_TRUE(served);
    // A peer gets the plain content, not the sealed bytes that lie on this device's disk.
    EXPECT_EQ(served->view(), QByteArrayView(bytes));
}

}  // namespace
