// A device restoring a photo from the clinic's Drive media backup is killed (SIGKILL) at each
// step of the incoming file's publication: the file written beside its final path, renamed into
// place inside the deciding transaction, and committed. Opened again, the device has settled
// what the kill left: the final path holds no file (as before) with its queue row pending, or
// the photo with its matching publication record; no temporary file is left, and the next drain
// completes the row with the photo in place.

#include "support/media_clinic_device.h"

#include "services/media/clinical_media_content_hash.h"
#include "services/media/incoming_media_file.h"
#include "services/media/local_media_publication.h"
#include "services/media/local_media_reads.h"
#include "services/media/media_test_environment.h"
#include "support/test_child_process.h"

#include <QBuffer>
#include <QDirIterator>
#include <QImage>
#include <gtest/gtest.h>

#include <csignal>

namespace media_incoming_kill_test {
using media_clinic::deliver;
using media_clinic::Device;
using media_clinic::Peers;
using media_clinic::testEpochKey;

// Encodes a real JPG in memory, so the restore handles image data and not arbitrary bytes.
QByteArray photoBytes()
{
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(QColor(200, 30, 30));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 95);
    return bytes;
}

// Searches all subfolders and hidden files, because a temporary file is written beside its final
// path. The name test is the one IncomingMediaFile itself provides.
QStringList incomingLeftovers(const QString& root)
{
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString f = it.next();
        if (IncomingMediaFile::isLeftoverName(QFileInfo(f).fileName()))
            out.append(f);
    }
    return out;
}

QString readText(const QString& file)
{
    return QString::fromLatin1(readAll(file));
}

// The clinic's shared pieces: one clock, the two devices' admission, the Drive folder.
struct Clinic {
    // The Drive folder lies under the same base as the device folders, so copying the base copies
    // the whole clinic: both devices and their backup.
    explicit Clinic(const QString& base)
        : remote(std::make_shared<FolderMediaBackupRemote>(base + QStringLiteral("/drive"), testEpochKey()))
    {
        clock->set(Instant::fromUtc(2024, 5, 1, 10, 0, 0));
    }
    // Opening the same name and id under a copied base gives the device with the data it had in
    // the template. All devices of one Clinic share its clock, peers and remote.
    std::unique_ptr<Device> open(const QString& base, const QString& name, const QString& id)
    {
        return std::make_unique<Device>(base + u'/' + name, id, clock, peers, remote);
    }
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::shared_ptr<Peers> peers = std::make_shared<Peers>(QSet<QString>{"DEVA1234", "DEVB5678"});
    std::shared_ptr<FolderMediaBackupRemote> remote;
};

}  // namespace media_incoming_kill_test

using namespace media_incoming_kill_test;

// The body of the killed process for both tests below. Its role is the name of the step to die at;
// in an ordinary run there is no role and it is skipped.
TEST(MediaIncomingKill, Child)
{
    if (TestChildProcess::role().isEmpty())
        GTEST_SKIP() << "run by the kill test";
    const QString base = qEnvironmentVariable("HALVYRA_MEDIA_KILL_DIR");
    MediaStoreBinding media;
    // Takes over the key text the template was made with, so this process works on the copied
    // media under the same key as the parent.
    media.env->keyText = readText(base + QStringLiteral("/media-key.txt"));
    Clinic clinic(base);
    const auto b = clinic.open(base, QStringLiteral("b"), QStringLiteral("DEVB5678"));
    const QString step = TestChildProcess::role();
    // Set before the start-up work, so a restore that happens that early meets it as well. The
    // kill comes the first time the chosen step is reported.
    IncomingMediaFile::setStepHook([step](const QString& at) {
        if (at == step)
            TestChildProcess::killSelf();
    });
    // The start-up settles what an earlier run left and scans for missing media first; a drain
    // may still end before the restore, and the next one tries again, until the kill comes.
    b->waitForStartupWork();
    // Moving the clock three hours per round lets a postponed retry fall due. The bound of 20
    // makes a step that is never reached end in a failure rather than a hang.
    for (int i = 0; i < 20; ++i) {
        b->settle();
        b->lease(true);
        const MediaRecoveryDrainReport r = b->recovery->drainMediaRecoveryQueue();
        // Goes into the child's output, which the parent prints if its own checks on the child
        // fail.
        std::fprintf(stderr, "drain: attempted %d, retrying %d, stopped early %d\n", r.attempted, r.retrying,
                     int(r.stoppedEarly));
        clinic.clock->set(clinic.clock->now().plusSeconds(3 * 3600));
    }
    IncomingMediaFile::setStepHook({});
    // Getting here means that no kill came. The child then ends normally, and the parent's check
    // that it did not finish fails too.
    FAIL() << "the drains passed " << step.toStdString() << " without reaching it";
}

TEST(MediaIncomingKill, AKillAtEachStepOfAnIncomingPublishLeavesTheOldOrTheRecordedNewFileAndNoTemporary)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    MediaStoreBinding media;
    const QByteArray photo = photoBytes();
    const QString hash = clinicalMediaContentHash(photo);
    const QString tmpl = dir.path() + QStringLiteral("/template");
    // Declared outside the block because each step below needs the photo's path after both
    // template devices have closed.
    QString path;
    {
        // A takes the photo and backs it up; B has A's events and owes itself the photo.
        Clinic clinic(tmpl);
        const auto a = clinic.open(tmpl, QStringLiteral("a"), QStringLiteral("DEVA1234"));
        const auto b = clinic.open(tmpl, QStringLiteral("b"), QStringLiteral("DEVB5678"));
        a->registerWithPhoto(QStringLiteral("Asha Rao"), photo, &path);
        a->lease(true);
        // The photo must be in the Drive folder before B can restore it.
        ASSERT_EQ(a->recovery->drainMediaRecoveryQueue().recovered, 1);
        deliver(*a, *b, clinic.peers, clinic.clock);
        b->settle();
        // B must still lack the file; otherwise the child would have nothing to publish and would
        // reach no step.
        ASSERT_FALSE(QFileInfo::exists(b->fileOf(path)));
    }
    // The key text lives only in this process's environment object. Writing it into the template
    // puts it in each copy, where the child reads it.
    ASSERT_TRUE(media.env->keyText);
    QFile key(tmpl + QStringLiteral("/media-key.txt"));
    ASSERT_TRUE(key.open(QIODevice::WriteOnly));
    key.write(media.env->keyText->toLatin1());
    key.close();

    // Each step works on its own copy, so what one kill leaves cannot affect the next.
    for (const QString step : {QStringLiteral("incoming_written"), QStringLiteral("incoming_renamed"),
                               QStringLiteral("incoming_committed")}) {
        SCOPED_TRACE(step.toStdString());
        const QString base = dir.path() + u'/' + step;
        TestChildProcess::copyFolder(tmpl, base);
        const TestChildProcess::Result killed = TestChildProcess::run(
            QStringLiteral("MediaIncomingKill.Child"), step, {{QStringLiteral("HALVYRA_MEDIA_KILL_DIR"), base}});
        // A process ended by a signal counts as not finished. If the child did finish, the step
        // was not reached and the checks below would prove nothing.
        ASSERT_FALSE(killed.finished) << killed.output.toStdString();

        // Opens the folder just as the dead child left it. The new clock starts again at 1 May
        // 10:00.
        Clinic clinic(base);
        const auto b = clinic.open(base, QStringLiteral("b"), QStringLiteral("DEVB5678"));
        // The start-up settles the leftovers once the bootstrap has completed.
        b->waitForStartupWork();
        EXPECT_TRUE(incomingLeftovers(b->root()).isEmpty());
        const QString file = b->fileOf(path);
        const qint64 publications = b->count(QStringLiteral("SELECT COUNT(*) FROM clinical_media_local_publications"));
        // The prefix 'local-backup:' is 13 characters long. Leaving those rows out gives the
        // status of the restore and not that of a backup row for the same path.
        const QString rowStatus = b->text(QStringLiteral("SELECT status FROM sync_media_recovery_queue WHERE path = ? "
                                                         "AND substr(event_id, 1, 13) <> 'local-backup:'"),
                                          {path});
        if (step == QLatin1String("incoming_committed")) {
            // ASSERT, because the reads below need the file, and the captured hash is dereferenced
            // without a check of its own.
            ASSERT_TRUE(QFileInfo::exists(file));
            const auto restored = LocalMediaReads::read(file, path);
            ASSERT_TRUE(restored);
            EXPECT_EQ(clinicalMediaContentHash(restored->view()), hash);
            // The record has to agree with both the photo's content hash and the hash captured
            // from the file on disk.
            EXPECT_TRUE(LocalMediaPublication::matches(*b->db(), path, hash, *LocalMediaPublication::captureSealedHash(file)));
            // Both are accepted here: the file and its record are already committed, and the
            // drains below bring a pending row to completed.
            EXPECT_TRUE(rowStatus == QLatin1String("pending") || rowStatus == QLatin1String("completed")) << rowStatus.toStdString();
        } else {
            // At incoming_renamed the file was already at its final path when the kill came, but
            // its transaction was still open. Start-up therefore has to take it away again.
            EXPECT_FALSE(QFileInfo::exists(file)) << "the replacement never committed: the path is as before";
            EXPECT_EQ(publications, 0);
            EXPECT_EQ(rowStatus, QStringLiteral("pending"));
        }

        // The next drain finishes the row, with the photo in place (later than any back-off the
        // child's drains may have charged).
        clinic.clock->set(Instant::fromUtc(2024, 5, 10, 10, 0, 0));
        const auto status = [&] {
            return b->text(QStringLiteral("SELECT status FROM sync_media_recovery_queue WHERE path = ? "
                                          "AND substr(event_id, 1, 13) <> 'local-backup:'"),
                           {path});
        };
        // Stops as soon as the row is completed, and does not drain at all if it already was. If
        // the bound runs out, the status check below fails.
        for (int i = 0; i < 20 && status() != QLatin1String("completed"); ++i) {
            b->settle();
            b->lease(true);
            b->recovery->drainMediaRecoveryQueue();
            clinic.clock->set(clinic.clock->now().plusSeconds(3 * 3600));
        }
        b->settle();
        // Read again from disk, since for the two earlier steps the photo has only now been put in
        // place.
        const auto now = LocalMediaReads::read(file, path);
        ASSERT_TRUE(now);
        EXPECT_EQ(clinicalMediaContentHash(now->view()), hash);
        EXPECT_EQ(status(), QStringLiteral("completed"));
        EXPECT_TRUE(incomingLeftovers(b->root()).isEmpty());
    }
}

// Three photos restored by one drain are published in one transaction: a kill at any step leaves
// all three as they were (no file, rows pending) or all three in place with their publication
// records; no temporary file is left, and the next drain completes every row.
TEST(MediaIncomingKill, AKillDuringABatchOfRestoresLeavesAllOrNoneOfItsPhotos)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    MediaStoreBinding media;
    QList<QByteArray> photos;
    // Three colours give three different contents, so a photo published under the wrong path fails
    // its hash check.
    for (const QColor colour : {QColor(200, 30, 30), QColor(30, 200, 30), QColor(30, 30, 200)}) {
        QImage image(64, 64, QImage::Format_RGB32);
        image.fill(colour);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPG", 95);
        photos.append(bytes);
    }
    const QString tmpl = dir.path() + QStringLiteral("/template");
    QStringList paths;
    {
        Clinic clinic(tmpl);
        const auto a = clinic.open(tmpl, QStringLiteral("a"), QStringLiteral("DEVA1234"));
        const auto b = clinic.open(tmpl, QStringLiteral("b"), QStringLiteral("DEVB5678"));
        for (int i = 0; i < photos.size(); ++i) {
            QString path;
            a->registerWithPhoto(QStringLiteral("Patient %1").arg(i), photos.at(i), &path);
            paths.append(path);
        }
        a->lease(true);
        // All three must be backed up, or B could not restore them in one drain.
        ASSERT_EQ(a->recovery->drainMediaRecoveryQueue().recovered, 3);
        deliver(*a, *b, clinic.peers, clinic.clock);
        b->settle();
        for (const QString& path : paths)
            ASSERT_FALSE(QFileInfo::exists(b->fileOf(path)));
    }
    QFile key(tmpl + QStringLiteral("/media-key.txt"));
    ASSERT_TRUE(key.open(QIODevice::WriteOnly));
    key.write(media.env->keyText->toLatin1());
    key.close();

    // The device is a parameter because each step opens a new one.
    const auto rowStatus = [](Device& b, const QString& path) {
        return b.text(QStringLiteral("SELECT status FROM sync_media_recovery_queue WHERE path = ? "
                                     "AND substr(event_id, 1, 13) <> 'local-backup:'"),
                      {path});
    };
    for (const QString step : {QStringLiteral("incoming_written"), QStringLiteral("incoming_renamed"),
                               QStringLiteral("incoming_committed")}) {
        SCOPED_TRACE(step.toStdString());
        const QString base = dir.path() + u'/' + step;
        TestChildProcess::copyFolder(tmpl, base);
        // Runs the same child body as the single-photo test; only the folder it is given differs.
        const TestChildProcess::Result killed = TestChildProcess::run(
            QStringLiteral("MediaIncomingKill.Child"), step, {{QStringLiteral("HALVYRA_MEDIA_KILL_DIR"), base}});
        ASSERT_FALSE(killed.finished) << killed.output.toStdString();

        Clinic clinic(base);
        const auto b = clinic.open(base, QStringLiteral("b"), QStringLiteral("DEVB5678"));
        b->waitForStartupWork();
        EXPECT_TRUE(incomingLeftovers(b->root()).isEmpty());
        int present = 0;
        for (int i = 0; i < paths.size(); ++i) {
            const QString file = b->fileOf(paths.at(i));
            // A path without a file must still have its row pending, so that a later drain
            // restores it.
            if (!QFileInfo::exists(file)) {
                EXPECT_EQ(rowStatus(*b, paths.at(i)), QStringLiteral("pending"));
                continue;
            }
            // Counts the photos in place, so the checks after the loop can tell all, none and a
            // part of the batch from one another.
            ++present;
            const auto restored = LocalMediaReads::read(file, paths.at(i));
            ASSERT_TRUE(restored);
            const QString hash = clinicalMediaContentHash(photos.at(i));
            EXPECT_EQ(clinicalMediaContentHash(restored->view()), hash);
            EXPECT_TRUE(LocalMediaPublication::matches(*b->db(), paths.at(i), hash,
                                                       *LocalMediaPublication::captureSealedHash(file)));
            // The row is completed together with the file and its record, so a photo in place with
            // a pending row would mean the batch was split.
            EXPECT_EQ(rowStatus(*b, paths.at(i)), QStringLiteral("completed"));
        }
        const qint64 publications = b->count(QStringLiteral("SELECT COUNT(*) FROM clinical_media_local_publications"));
        // Catches a publication record left without its file, which the loop above cannot see
        // because it skips absent files.
        EXPECT_EQ(publications, present);
        // Only 3 or 0 may pass. One or two photos in place would mean that part of the batch
        // became visible alone.
        if (step == QLatin1String("incoming_committed"))
            EXPECT_EQ(present, 3) << "the batch committed before the kill";
        else
            EXPECT_EQ(present, 0) << "the batch never committed";

        clinic.clock->set(Instant::fromUtc(2024, 5, 10, 10, 0, 0));
        // Reads the rows again on each call, so the loop below sees what the last drain changed.
        const auto allCompleted = [&] {
            for (const QString& path : paths)
                if (rowStatus(*b, path) != QLatin1String("completed"))
                    return false;
            return true;
        };
        for (int i = 0; i < 20 && !allCompleted(); ++i) {
            b->settle();
            b->lease(true);
            b->recovery->drainMediaRecoveryQueue();
            clinic.clock->set(clinic.clock->now().plusSeconds(3 * 3600));
        }
        b->settle();
        EXPECT_TRUE(allCompleted());
        // Compares each path with the photo registered for it; paths and photos share their index.
        for (int i = 0; i < paths.size(); ++i) {
            const auto now = LocalMediaReads::read(b->fileOf(paths.at(i)), paths.at(i));
            ASSERT_TRUE(now);
            EXPECT_EQ(clinicalMediaContentHash(now->view()), clinicalMediaContentHash(photos.at(i)));
        }
        // Checked a second time because the drains above published files of their own after the
        // first check.
        EXPECT_TRUE(incomingLeftovers(b->root()).isEmpty());
    }
}
