// Media recovery between two devices of one clinic on encrypted databases, over a shared Drive
// media backup (a folder of drive-v4 objects): A registers a patient with a photo and its drain
// uploads it; B applies A's events and its drain restores the photo through the path's restore
// authority with the hash check, and B's avatar shows it. Faults on the way (a wrong copy on
// Drive, a failed commit after the file was moved, an erasure during the download, a lease that
// lapses mid-drain, a Drive that was connected only later) publish nothing and charge nothing they
// should not.

#include "support/media_clinic_device.h"

#include "services/media/clinical_media_image.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "services/media/incoming_media_file.h"
#include "services/media/local_media_publication.h"
#include "services/media/local_media_reads.h"
#include "services/media/media_publication_decisions.h"
#include "services/media/media_test_environment.h"
#include "services/sync_bootstrap/media_recovery_drainer.h"
#include "support/wait_until.h"
#include "widgets/clinical/patient_avatar.h"

#include <QBuffer>
#include <QDirIterator>
#include <QImage>
#include <QThreadPool>
#include <gtest/gtest.h>

namespace media_recovery_drain_test {
// Declared here, so that names of other test files built with this one cannot clash.
using media_clinic::deliver;
using media_clinic::Device;
using media_clinic::kTenant;
using media_clinic::Peers;
using media_clinic::testEpochKey;

// A single-colour 64x64 JPEG, encoded in memory. Another colour gives other bytes and so another
// content hash, which is how the tests tell the right photo from a wrong one. The same colour has
// to give the same bytes again: the last drain test compares a restored file with a second call
// for QColor(5, 5, 5).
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

// Collects the files below root that still carry a name of an unfinished write. The tests call it
// after successful and failed drains alike, so a temporary file that is not cleaned up on either
// way out shows as a non-empty list.
QStringList leftovers(const QString& root)
{
    QStringList out;
    // QDir::Hidden matters on Unix, where a name that begins with a dot is left out of a plain
    // QDir::Files listing.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString f = it.next();
        if (f.contains(QStringLiteral(".incoming-")) || f.endsWith(QStringLiteral(".sealing")))
            out.append(f);
    }
    return out;
}

// Two devices with separate root folders that share one clock, one set of peers and one Drive
// folder. A test usually works on a first, carries its events over with deliver, and then grants b
// a lease to let it restore.
class MediaRecoveryDrainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here ends SetUp and skips the test body, but TearDown still runs; it
        // copes, since resetting an empty pointer does nothing.
        ASSERT_TRUE(dir.isValid());
        // Both devices take the time from this clock, so a test can let an hour pass by setting
        // it.
        clock->set(Instant::fromUtc(2024, 5, 1, 10, 0, 0));
        // Both devices get this same object: what a uploads b can download, and the upload counter
        // covers both of them.
        remote = std::make_shared<FolderMediaBackupRemote>(dir.path() + QStringLiteral("/drive"), testEpochKey());
        a = std::make_unique<Device>(dir.path() + QStringLiteral("/a"), QStringLiteral("DEVA1234"), clock, peers, remote);
        b = std::make_unique<Device>(dir.path() + QStringLiteral("/b"), QStringLiteral("DEVB5678"), clock, peers, remote);
    }
    void TearDown() override
    {
        // The environment is shared by all avatars and its callbacks hold raw pointers into b, so
        // it is cleared before b is destroyed.
        PatientAvatar::setEnvironment({});
        // A recovery started by an avatar runs on this pool with a raw pointer to b's recovery
        // object. Waiting here lets it finish while b still exists, so this has to stay ahead of
        // b.reset().
        QThreadPool::globalInstance()->waitForDone();
        b.reset();
        a.reset();
    }

    // A registers a patient with a photo, its drain backs the photo up, B receives A's events.
    QString photoOnA(const QByteArray& photo, QString* number = nullptr)
    {
        QString path;
        const QString n = a->registerWithPhoto(QStringLiteral("Asha Rao"), photo, &path);
        if (number)
            *number = n;
        // The lease comes before the drain, because a drain without one uploads nothing and the
        // count below would be 0.
        a->lease(true);
        const MediaRecoveryDrainReport up = a->recovery->drainMediaRecoveryQueue();
        // EXPECT and not ASSERT, since the fatal gtest macros need a function that returns void
        // and this one returns the path.
        EXPECT_EQ(up.recovered, 1);
        deliver(*a, *b, peers, clock);
        // On return b knows the patient and has the photo queued, but holds no lease from here.
        // Each test decides when b may start to download.
        b->settle();
        return path;
    }
    // Counts the rows of one path in one status whatever their event_id, so backup rows and
    // restore rows are counted alike.
    qint64 rowsFor(Device& d, const QString& path, const QString& status)
    {
        return d.count(QStringLiteral("SELECT COUNT(*) FROM sync_media_recovery_queue WHERE path = ? AND status = ?"),
                       {path, status});
    }

    // C++ destroys members in reverse order of declaration, so the media binding and the temporary
    // folder outlive the remote and the devices declared after them. Keep them first.
    MediaStoreBinding media;
    QTemporaryDir dir;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::shared_ptr<Peers> peers = std::make_shared<Peers>(QSet<QString>{"DEVA1234", "DEVB5678"});
    std::shared_ptr<FolderMediaBackupRemote> remote;
    std::unique_ptr<Device> a;
    std::unique_ptr<Device> b;
};

TEST_F(MediaRecoveryDrainTest, APhotoTakenOnAIsBackedUpRestoredOnBWithItsHashAndShownByTheAvatar)
{
    const QByteArray photo = jpegOf(QColor(200, 30, 30));
    // A: the registration queued one backup row for the photo, offered it, and the drain uploads it.
    QString path;
    const QString number = a->registerWithPhoto(QStringLiteral("Asha Rao"), photo, &path);
    // The prefix 'local-backup:' is 13 characters long, hence substr(event_id, 1, 13). It marks
    // the rows that upload a file, as against those that fetch one.
    EXPECT_EQ(a->count(QStringLiteral("SELECT COUNT(*) FROM sync_media_recovery_queue WHERE path = ? "
                                      "AND substr(event_id, 1, 13) = 'local-backup:'"),
                       {path}),
              1);
    EXPECT_EQ(a->offers, QStringList{path});
    // Without a lease nothing is attempted or charged.
    const MediaRecoveryDrainReport idle = a->recovery->drainMediaRecoveryQueue();
    EXPECT_TRUE(idle.stoppedEarly);
    // The waiting row is reported as retrying although it was not tried, so this number alone does
    // not mean that an attempt failed.
    EXPECT_EQ(idle.retrying, 1);
    // The maximum over the whole queue is 0, so no row at all was charged for the missing lease.
    EXPECT_EQ(a->count(QStringLiteral("SELECT MAX(attempt_count) FROM sync_media_recovery_queue")), 0);
    a->lease(true);
    const MediaRecoveryDrainReport up = a->recovery->drainMediaRecoveryQueue();
    EXPECT_EQ(up.attempted, 1);
    EXPECT_EQ(up.recovered, 1);
    EXPECT_EQ(remote->uploads.load(), 1);
    EXPECT_EQ(rowsFor(*a, path, QStringLiteral("completed")), 1);

    // B applies A's events: the photo is missing there and queued under the patient's event.
    deliver(*a, *b, peers, clock);
    b->settle();
    // The restore below proves something only if the file is not there yet, so the test stops here
    // if it is.
    ASSERT_FALSE(QFileInfo::exists(b->fileOf(path)));
    // The queue row carries the hash of the plain photo, which came over with A's events. It is
    // what a downloaded copy is measured against, so B does not have to take Drive's word for the
    // content.
    EXPECT_EQ(b->count(QStringLiteral("SELECT COUNT(*) FROM sync_media_recovery_queue WHERE path = ? "
                                      "AND expected_content_hash = ?"),
                       {path, clinicalMediaContentHash(photo)}),
              1);
    b->lease(true);
    const MediaRecoveryDrainReport down = b->recovery->drainMediaRecoveryQueue();
    EXPECT_EQ(down.recovered, 1);
    EXPECT_FALSE(down.stoppedEarly);
    EXPECT_EQ(b->peerRequests, QStringList{path}) << "the LAN peers are asked before Drive";
    // The file is looked at in two ways: LocalMediaReads returns the plain photo, whose hash must
    // equal the original's, while readAll further down returns the bytes on disk, which must be
    // sealed.
    const auto restored = LocalMediaReads::read(b->fileOf(path), path);
    ASSERT_TRUE(restored);
    EXPECT_EQ(clinicalMediaContentHash(restored->view()), clinicalMediaContentHash(photo));
    EXPECT_TRUE(ClinicalMediaStore::looksEncrypted(readAll(b->fileOf(path)))) << "sealed at rest on B too";
    // A publication ties together the path, the hash of the plain content and the hash of the
    // sealed file on disk. All three have to agree, so a file that is sealed again or swapped no
    // longer matches.
    EXPECT_TRUE(LocalMediaPublication::matches(*b->db(), path, clinicalMediaContentHash(photo),
                                               *LocalMediaPublication::captureSealedHash(b->fileOf(path))));
    EXPECT_EQ(rowsFor(*b, path, QStringLiteral("completed")), 1);
    EXPECT_TRUE(leftovers(b->root()).isEmpty());

    // B's avatar of the patient, drawn offscreen, shows the photo.
    PatientAvatar::Environment env;
    // A raw pointer is enough for the callbacks below, because TearDown clears the environment
    // before it destroys b.
    LocalDbService* service = b->service.get();
    env.toLocalPath = [service](const QString& p) { return service->toLocalPathSync(p); };
    env.clinicalDataRoot = [service] { return service->dataRootPath().value_or(QString()); };
    env.loadImage = [](const QString& path, const QString& storagePath, int size) { return ClinicalMediaImage(path, storagePath).load(size); };
    PatientAvatar::setEnvironment(env);
    PatientAvatar::Options options;
    options.patientNumber = number;
    options.patientName = QStringLiteral("Asha Rao");
    options.profilePhotoPath = path;
    // A radius of 32 makes a circle 64 pixels wide, the size the widget is given below, so its
    // centre lies well inside the photo.
    options.radius = 32;
    PatientAvatar avatar(options);
    avatar.resize(64, 64);
    avatar.show();
    // The picture is not there as soon as the widget is shown, so the test waits for it before it
    // grabs the pixels.
    ASSERT_TRUE(waitUntil([&] { return avatar.hasImage(); }));
    const QImage grabbed = avatar.grab().toImage();
    // The centre is taken from the size of the grabbed image, not from the widget's 64 pixels: on
    // a screen with a pixel ratio of 2 the grab is 128 pixels wide and its centre is at 64.
    const QColor centre = grabbed.pixelColor(grabbed.width() / 2, grabbed.height() / 2);
    // The photo is (200, 30, 30). The bounds leave room for JPEG loss and scaling, yet an avatar
    // that is not clearly red in the middle fails.
    EXPECT_GT(centre.red(), 150);
    EXPECT_LT(centre.green(), 80);
    EXPECT_FALSE(avatar.showsInitials());
}

TEST_F(MediaRecoveryDrainTest, AnAvatarWhosePhotoIsMissingAsksForItAndShowsItOnceItArrives)
{
    const QByteArray photo = jpegOf(QColor(20, 40, 210));
    QString number;
    const QString path = photoOnA(photo, &number);
    // The lease has to be there before the avatar asks, since its request ends in a Drive download
    // on b.
    b->lease(true);
    PatientAvatar::Environment env;
    LocalDbService* service = b->service.get();
    LocalDbMediaRecovery* recovery = b->recovery.get();
    env.toLocalPath = [service](const QString& p) { return service->toLocalPathSync(p); };
    env.clinicalDataRoot = [service] { return service->dataRootPath().value_or(QString()); };
    env.loadImage = [](const QString& path, const QString& storagePath, int size) { return ClinicalMediaImage(path, storagePath).load(size); };
    // The recovery may go to the peers and to Drive, so it runs on a pool thread and the avatar's
    // own thread stays free. Its result is not used here: the avatar hears of the file through the
    // event below.
    env.recoverMedia = [recovery](const QString& p) {
        QThreadPool::globalInstance()->start([recovery, p] { recovery->signaling().recoverMedia(p); });
    };
    // Passes on just the path from the event's payload. This event is what makes the avatar try
    // again; without it the photo would be on disk and the initials would stay.
    env.subscribeMediaArrived = [service](QObject* context, std::function<void(const QString&)> arrived) {
        return service->eventBus()->on(
            QStringLiteral("file_downloaded"),
            [arrived](const JsonObject& payload) { arrived(payload.value(QStringLiteral("path")).toString()); }, context);
    };
    PatientAvatar::setEnvironment(env);
    PatientAvatar::Options options;
    options.patientNumber = number;
    options.patientName = QStringLiteral("Asha Rao");
    options.profilePhotoPath = path;
    options.recoverMissing = true;
    PatientAvatar avatar(options);
    // Nothing has been restored yet, so the avatar starts with the initials.
    EXPECT_TRUE(avatar.showsInitials());
    // This waits for the whole chain: the avatar finds no file and asks for it, the pool task
    // restores it from Drive, the event names the path, and the avatar loads the picture.
    ASSERT_TRUE(waitUntil([&] { return avatar.hasImage(); }));
    EXPECT_FALSE(avatar.showsInitials());
    EXPECT_TRUE(QFileInfo::exists(b->fileOf(path)));
}

TEST_F(MediaRecoveryDrainTest, AWrongCopyOnDriveIsNeverPublished)
{
    const QByteArray photo = jpegOf(QColor(10, 200, 10));
    const QString path = photoOnA(photo);
    // Replaces A's upload with another decodable JPEG under the same path. The format gives
    // nothing away, so it takes the content hash to notice the difference.
    remote->plant(path, jpegOf(QColor(1, 2, 3)));
    b->lease(true);
    const MediaRecoveryDrainReport report = b->recovery->drainMediaRecoveryQueue();
    EXPECT_EQ(report.attempted, 1);
    EXPECT_EQ(report.recovered, 0);
    // The row is kept for another try and not given up, so a right copy that reaches Drive later
    // can still be restored.
    EXPECT_EQ(report.retrying, 1);
    EXPECT_FALSE(QFileInfo::exists(b->fileOf(path)));
    // The refusal comes at publication, when the download is already complete, and the row records
    // that and not a download error.
    EXPECT_EQ(b->text(QStringLiteral("SELECT last_error_code FROM sync_media_recovery_queue WHERE path = ?"), {path}),
              QStringLiteral("local_publication_refused"));
    EXPECT_TRUE(leftovers(b->root()).isEmpty());
}

TEST_F(MediaRecoveryDrainTest, ACommitThatFailsAfterTheFileWasMovedPutsEverythingBackAndReportsFalse)
{
    const QByteArray photo = jpegOf(QColor(90, 90, 200));
    const QString path = photoOnA(photo);
    b->lease(true);
    // Throws at the step just before the commit, when the new file already has its final name.
    // Undoing the database work alone would leave a file that no publication row vouches for.
    b->fault = [](const QString& step) {
        if (step == QLatin1String("publication_before_commit"))
            throw StateError(QStringLiteral("test_commit_failed"));
    };
    const MediaRecoveryDrainReport refused = b->recovery->drainMediaRecoveryQueue();
    EXPECT_EQ(refused.recovered, 0);
    EXPECT_FALSE(QFileInfo::exists(b->fileOf(path))) << "the new file is removed when its transaction fails";
    EXPECT_TRUE(leftovers(b->root()).isEmpty());
    // The publication row went with the transaction, so the file and its row are absent together.
    EXPECT_EQ(b->count(QStringLiteral("SELECT COUNT(*) FROM clinical_media_local_publications")), 0);

    // A file that was there before a failed replacement is put back as it was.
    b->fault = nullptr;
    clock->set(clock->now().plusSeconds(3600));
    b->lease(true);  // the earlier lease has run out meanwhile
    ASSERT_EQ(b->recovery->drainMediaRecoveryQueue().recovered, 1);
    const QByteArray before = readAll(b->fileOf(path));
    // A MEDIA_SYNC message carries its file as base64 text. It is decoded again in the next line
    // because the hash is taken over the raw bytes.
    const QString newer = QString::fromLatin1(jpegOf(QColor(250, 250, 0)).toBase64());
    const QByteArray newerBytes = QByteArray::fromBase64(newer.toLatin1());
    // Makes the patient's record expect the newer photo. Otherwise the message would be refused
    // for its hash and would not get as far as the failing commit.
    b->db()->execute(QStringLiteral("UPDATE patients SET profile_photo_content_hash = ? WHERE profile_photo_path = ?"),
                     {clinicalMediaContentHash(newerBytes), path});
    const JsonObject message{{QStringLiteral("type"), JsonValue(QStringLiteral("MEDIA_SYNC"))},
                             {QStringLiteral("path"), JsonValue(path)},
                             {QStringLiteral("data"), JsonValue(newer)}};
    b->fault = [](const QString& step) {
        if (step == QLatin1String("publication_before_commit"))
            throw StateError(QStringLiteral("test_commit_failed"));
    };
    // The injected exception does not reach the caller; a failed commit comes back as false.
    EXPECT_FALSE(b->recovery->signaling().processIncomingMedia(message));
    // Compares the sealed bytes and not just the photo. The publication row names the hash of the
    // sealed file, so the old file has to return byte for byte to go on matching it.
    EXPECT_EQ(readAll(b->fileOf(path)), before);
    EXPECT_TRUE(leftovers(b->root()).isEmpty());
    b->fault = nullptr;
    // The same message succeeds once the fault is gone, which shows that the fault, not the
    // message, caused the refusal.
    EXPECT_TRUE(b->recovery->signaling().processIncomingMedia(message));
    const auto now = LocalMediaReads::read(b->fileOf(path), path);
    ASSERT_TRUE(now);
    EXPECT_EQ(clinicalMediaContentHash(now->view()), clinicalMediaContentHash(newerBytes));
    EXPECT_TRUE(LocalMediaPublication::matches(*b->db(), path, clinicalMediaContentHash(newerBytes),
                                               *LocalMediaPublication::captureSealedHash(b->fileOf(path))));
    EXPECT_TRUE(leftovers(b->root()).isEmpty());
}

TEST_F(MediaRecoveryDrainTest, ARestoredPhotoFinishesItsRowWithItsPublicationAndAFailedCheckReadChargesItAgain)
{
    const QString first = photoOnA(jpegOf(QColor(90, 10, 10)));
    b->lease(true);
    // When the publication has committed, the row is completed already: the file and the
    // finished row are one commit.
    Device* device = b.get();
    QString statusAtCommit;
    // The hook runs in the middle of the drain, so it reads the row as it stands right after the
    // commit. Looking after the drain could not tell one commit from two.
    IncomingMediaFile::setStepHook([&](const QString& step) {
        if (step == QLatin1String("incoming_committed"))
            statusAtCommit = device->text(QStringLiteral("SELECT status FROM sync_media_recovery_queue WHERE path = ?"), {first});
    });
    MediaRecoveryDrainReport report = b->recovery->drainMediaRecoveryQueue();
    EXPECT_EQ(report.recovered, 1);
    EXPECT_EQ(statusAtCommit, QStringLiteral("completed"));
    // A success is not charged: the row goes from pending to completed with attempt_count still at
    // 0.
    EXPECT_EQ(b->text(QStringLiteral("SELECT status || ' ' || attempt_count FROM sync_media_recovery_queue WHERE path = ?"),
                      {first}),
              QStringLiteral("completed 0"));

    // A file that another writer replaces right after the commit fails the check read: the row
    // is charged one attempt and retried.
    // (No lease while B receives it: the drain woken by the new row waits for the test's.)
    b->lease(false);
    // A uploads one photo this time too, as the first one's backup row is finished already.
    const QString second = photoOnA(jpegOf(QColor(10, 90, 10)));
    // A pending row shows that no earlier drain has taken it, so the failure below falls into the
    // drain this test starts.
    ASSERT_EQ(rowsFor(*b, second, QStringLiteral("pending")), 1);
    b->lease(true);
    const QString file = b->fileOf(second);
    IncomingMediaFile::setStepHook([file](const QString& step) {
        if (step == QLatin1String("incoming_committed")) {
            // Truncating and writing plain text leaves a file that is neither sealed nor the
            // photo, although the database has just committed it as published.
            QFile out(file);
            if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
                out.write("not the photo");
        }
    });
    report = b->recovery->drainMediaRecoveryQueue();
    // The hook is static and would otherwise go on running in later tests.
    IncomingMediaFile::setStepHook({});
    EXPECT_EQ(report.attempted, 1);
    EXPECT_EQ(report.recovered, 0);
    EXPECT_EQ(report.retrying, 1);
    // The row goes back from completed to pending with one attempt charged, so a later drain
    // fetches the photo again. The commit by itself does not settle the matter; the read after it
    // does.
    EXPECT_EQ(b->text(QStringLiteral("SELECT status || ' ' || attempt_count || ' ' || last_error_code FROM "
                                     "sync_media_recovery_queue WHERE path = ?"),
                      {second}),
              QStringLiteral("pending 1 content_version_changed"));
}

TEST_F(MediaRecoveryDrainTest, AnErasureDuringTheDownloadRetiresTheRowAndPublishesNothing)
{
    QString number;
    const QString path = photoOnA(jpegOf(QColor(1, 100, 1)), &number);
    b->lease(true);
    Device* device = b.get();
    // The barrier appears after the drain picked the row and before it publishes. A check made
    // just at the start of the drain would miss it.
    remote->duringDownload = [device, number](const QString&) {
        device->db()->execute(QStringLiteral("INSERT INTO patient_erasure_barriers (tenant_namespace, patient_id, erased_at, "
                                             "version, source_device_id, event_id) VALUES (?, ?, "
                                             "'2024-05-01T10:00:00.000000Z', 'v', 'DEVA1234', 'erase-1')"),
                              {kTenant, number});
    };
    const MediaRecoveryDrainReport report = b->recovery->drainMediaRecoveryQueue();
    EXPECT_EQ(report.erased, 1);
    // The download did run, but an erased row is counted under erased and left out of attempted.
    EXPECT_EQ(report.attempted, 0);
    EXPECT_FALSE(QFileInfo::exists(b->fileOf(path)));
    // The row is deleted and not marked completed, so nothing about the path is left to retry.
    EXPECT_EQ(b->count(QStringLiteral("SELECT COUNT(*) FROM sync_media_recovery_queue WHERE path = ?"), {path}), 0);
    EXPECT_TRUE(leftovers(b->root()).isEmpty());
    // A photo of an erased patient is never put back, uploaded or offered.
    EXPECT_EQ(b->recovery->decisions().mediaPublicationDecision(path), MediaPublicationDecision::erased);
    EXPECT_FALSE(b->recovery->signaling().recoverMedia(path));
    EXPECT_FALSE(QFileInfo::exists(b->fileOf(path)));
}

TEST_F(MediaRecoveryDrainTest, ADrainPublishesItsRestoresInOneCommitAndARefusedRowLeavesTheOthers)
{
    // The test assumes no download order. It records the order as it happens and looks up here
    // whose photo came first.
    QMap<QString, QString> patientOf;  // path -> patient number
    for (int i = 0; i < 3; ++i) {
        QString path;
        // The red values are 0, 60 and 120, so the three photos have different content hashes.
        const QString number = a->registerWithPhoto(QStringLiteral("Patient %1").arg(i), jpegOf(QColor(60 * i, 200, 10)), &path);
        patientOf.insert(path, number);
    }
    a->lease(true);
    ASSERT_EQ(a->recovery->drainMediaRecoveryQueue().recovered, 3);
    deliver(*a, *b, peers, clock);
    b->settle();
    b->lease(true);
    // The patient of the first photo downloaded is erased while the last one is downloaded: its
    // file was written already, and only its own publication is refused.
    Device* device = b.get();
    QStringList downloaded;
    remote->duringDownload = [&downloaded, &patientOf, device](const QString& path) {
        downloaded.append(path);
        // At the third download the first two files are already written, so this erasure meets a
        // restore that is waiting to be published.
        if (downloaded.size() == 3)
            device->db()->execute(QStringLiteral("INSERT INTO patient_erasure_barriers (tenant_namespace, patient_id, "
                                                 "erased_at, version, source_device_id, event_id) VALUES (?, ?, "
                                                 "'2024-05-01T10:00:00.000000Z', 'v', 'DEVA1234', 'erase-1')"),
                                  {kTenant, patientOf.value(downloaded.first())});
    };
    // A count cannot be negative, so -1 means that no commit was seen yet. The hook can run once
    // per file, and only its first run is kept.
    qint64 completedAtFirstSettle = -1;
    IncomingMediaFile::setStepHook([&](const QString& step) {
        if (step == QLatin1String("incoming_committed") && completedAtFirstSettle < 0)
            completedAtFirstSettle =
                device->count(QStringLiteral("SELECT COUNT(*) FROM sync_media_recovery_queue WHERE status = 'completed' "
                                             "AND substr(event_id, 1, 13) <> 'local-backup:'"));
    });
    const MediaRecoveryDrainReport report = b->recovery->drainMediaRecoveryQueue();
    IncomingMediaFile::setStepHook({});
    remote->duringDownload = nullptr;
    // The code below takes the first path and the rest from this list, so the test stops unless
    // all three downloads happened.
    ASSERT_EQ(downloaded.size(), 3);
    EXPECT_EQ(report.recovered, 2);
    EXPECT_EQ(report.erased, 1);
    // Of the three rows two are recovered and one is erased, and attempted counts just the two.
    EXPECT_EQ(report.attempted, 2);
    EXPECT_EQ(completedAtFirstSettle, 2) << "both rows completed in the one commit";
    EXPECT_FALSE(QFileInfo::exists(b->fileOf(downloaded.first())));
    EXPECT_EQ(b->count(QStringLiteral("SELECT COUNT(*) FROM sync_media_recovery_queue WHERE path = ?"), {downloaded.first()}), 0);
    for (const QString& path : downloaded.mid(1)) {
        const auto now = LocalMediaReads::read(b->fileOf(path), path);
        ASSERT_TRUE(now);
        EXPECT_TRUE(LocalMediaPublication::matches(*b->db(), path, clinicalMediaContentHash(now->view()),
                                                   *LocalMediaPublication::captureSealedHash(b->fileOf(path))));
    }
    // Two rows for three downloads: the erased patient's photo left no publication behind.
    EXPECT_EQ(b->count(QStringLiteral("SELECT COUNT(*) FROM clinical_media_local_publications")), 2);
    EXPECT_TRUE(leftovers(b->root()).isEmpty());
}

TEST_F(MediaRecoveryDrainTest, ALeaseThatLapsesMidDrainStopsWithoutChargingAnyRow)
{
    QStringList paths;
    for (int i = 0; i < 3; ++i) {
        QString path;
        a->registerWithPhoto(QStringLiteral("Patient %1").arg(i), jpegOf(QColor(10 * i, 50, 50)), &path);
        paths.append(path);
    }
    a->lease(true);
    ASSERT_EQ(a->recovery->drainMediaRecoveryQueue().recovered, 3);
    deliver(*a, *b, peers, clock);
    b->settle();
    b->lease(true);
    Device* device = b.get();
    // The count is shared through a pointer, so copies of the callback go on with the same number.
    auto downloads = std::make_shared<int>(0);
    remote->duringDownload = [device, downloads](const QString&) {
        // The lease goes while the second download is running, when the first photo has been
        // fetched and the third has not been started.
        if (++*downloads == 2)
            device->lease(false);
    };
    const MediaRecoveryDrainReport report = b->recovery->drainMediaRecoveryQueue();
    EXPECT_TRUE(report.stoppedEarly);
    // The interrupted download is not counted as an attempt. Of three rows one is recovered and
    // two are reported as retrying, one cut off and one not begun.
    EXPECT_EQ(report.attempted, 1);
    EXPECT_EQ(report.recovered, 1);
    EXPECT_EQ(report.retrying, 2);
    EXPECT_EQ(b->count(QStringLiteral("SELECT MAX(attempt_count) FROM sync_media_recovery_queue")), 0);
    // Both remaining rows stay pending with no attempt charged, so a later drain with a lease can
    // take them up.
    EXPECT_EQ(b->count(QStringLiteral("SELECT COUNT(*) FROM sync_media_recovery_queue WHERE status = 'pending'")), 2);
    EXPECT_TRUE(leftovers(b->root()).isEmpty());
}

TEST_F(MediaRecoveryDrainTest, AClinicThatNeverConnectedDriveFinishesItsBackupRowsAsNotNeeded)
{
    remote->isConnected = false;
    QString path;
    a->registerWithPhoto(QStringLiteral("Asha Rao"), jpegOf(QColor(5, 5, 5)), &path);
    a->lease(true);
    const MediaRecoveryDrainReport report = a->recovery->drainMediaRecoveryQueue();
    // With no Drive to upload to, the row counts as recovered and not as given up, although
    // nothing was uploaded.
    EXPECT_EQ(report.recovered, 1);
    EXPECT_EQ(report.gaveUp, 0);
    EXPECT_EQ(remote->uploads.load(), 0);
    // The code kept on the completed row sets it apart from a row that was really uploaded, whose
    // code is NULL further down.
    EXPECT_EQ(a->text(QStringLiteral("SELECT status || ' ' || last_error_code FROM sync_media_recovery_queue WHERE path = ?"),
                      {path}),
              QStringLiteral("completed ") + MediaRecoveryDrainer::kDriveNotConnected);

    // Drive is connected later: the next drain (the one "Sync now" runs) uploads the photo that
    // never reached it, and B restores it from there.
    EXPECT_EQ(a->recovery->drainMediaRecoveryQueue().attempted, 0);  // still not connected: nothing to do
    remote->isConnected = true;
    // Drive is connected now but the lease is gone, so the next drain shows that a connection
    // alone does not reopen the row.
    a->lease(false);
    EXPECT_EQ(a->recovery->drainMediaRecoveryQueue().attempted, 0);  // no lease: nothing reopened
    EXPECT_EQ(rowsFor(*a, path, QStringLiteral("completed")), 1);
    a->lease(true);
    const MediaRecoveryDrainReport later = a->recovery->drainMediaRecoveryQueue();
    EXPECT_EQ(later.attempted, 1);
    EXPECT_EQ(later.recovered, 1);
    EXPECT_EQ(remote->uploads.load(), 1);
    // After the upload the row looks like any other finished one: the code is cleared and the
    // detour was not charged as an attempt.
    EXPECT_EQ(a->count(QStringLiteral("SELECT COUNT(*) FROM sync_media_recovery_queue WHERE path = ? AND "
                                      "status = 'completed' AND last_error_code IS NULL AND attempt_count = 0"),
                       {path}),
              1);
    EXPECT_EQ(a->recovery->drainMediaRecoveryQueue().attempted, 0);  // uploaded once, not again

    deliver(*a, *b, peers, clock);
    b->settle();
    b->lease(true);
    EXPECT_EQ(b->recovery->drainMediaRecoveryQueue().recovered, 1);
    // Compares the whole file with a fresh encoding of the same colour.
    EXPECT_EQ(LocalMediaReads::read(b->fileOf(path), path)->toByteArray(), jpegOf(QColor(5, 5, 5)));
}

}  // namespace
