/*
 * Drives a real BackgroundImageProcessor on a private thread pool, with stub callbacks standing in
 * for text recognition, peer broadcast and record filing. Each test builds the processor through
 * the fixture, queues generated scans, waits for idle and then compares the recorded events,
 * filings and broadcasts with the files left in a temporary directory. Worker threads write those
 * recordings under the fixture's mutex, while the tests read some of them directly once
 * waitUntilIdle() has returned. Where a test needs tasks to stay queued, it limits the pool to one
 * thread and blocks that thread with a gate.
 */
#include "media_test_environment.h"

#include "runtime/state_error.h"
#include "services/media/background_image_processor.h"

#include <QBuffer>
#include <QDirIterator>
#include <QImage>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <gtest/gtest.h>

namespace {
class BackgroundImageProcessorTest : public ::testing::Test {
protected:
    MediaStoreBinding binding;
    QTemporaryDir dir;
    QThreadPool pool;
    std::mutex mutex;
    std::vector<ProcessingEvent> events;
    std::vector<PrescriptionScanFiling> filings;
    std::vector<QString> broadcasts;
    std::atomic<bool> refuseFiling{false};
    std::atomic<bool> failBroadcast{false};
    QString recognized = QStringLiteral("Rx: amoxicillin");
    Qt::HANDLE uiThread = QThread::currentThreadId();
    std::atomic<bool> ranOnCaller{false};

    // The callbacks capture the fixture and run on pool threads, so a test has to drain the
    // processor before the fixture goes away. Switches such as refuseFiling are read at call time
    // and can therefore be flipped between two tasks of one processor.
    std::unique_ptr<BackgroundImageProcessor> make()
    {
        BackgroundImageProcessor::Dependencies d;
        d.relativePath = [](const QString& name, const QString& patient, const QString& kind) {
            return QStringLiteral("CLINIC1/") + patient + "/2026-12-15/" + kind + "/" + name;
        };
        d.toLocalPath = [this](const QString& rel) { return dir.filePath(rel); };
        d.recognizeText = [this](const QString&) {
            // Sticky: one recognition on the constructing thread sets it for the rest of the test,
            // whatever later calls do.
            ranOnCaller = ranOnCaller || QThread::currentThreadId() == uiThread;
            return recognized;
        };
        d.broadcastMedia = [this](const QString& rel, const QByteArray&) {
            // Throws ahead of the push, so a failed offer leaves no entry in broadcasts.
            if (failBroadcast)
                throw StateError("lan_unavailable");
            std::lock_guard lock(mutex);
            // Offered only once its record is written.
            EXPECT_TRUE(std::any_of(filings.begin(), filings.end(),
                                    [&](const PrescriptionScanFiling& f) { return f.relativePath == rel; }));
            broadcasts.push_back(rel);
        };
        // The filing is recorded even when it is refused, which lets a test inspect what was
        // offered for filing and still make the processor see a failure.
        d.saveLocalDocument = [this](const PrescriptionScanFiling& f) {
            std::lock_guard lock(mutex);
            filings.push_back(f);
            return !refuseFiling;
        };
        d.pool = &pool;
        auto p = std::make_unique<BackgroundImageProcessor>(std::move(d));
        p->subscribe([this](const ProcessingEvent& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
        });
        return p;
    }

    // Writes an import file and returns its path. With valid set to false the file keeps its .png
    // name but holds plain text, so the task is accepted into the queue and fails only when the
    // image is processed.
    QString scan(const QString& name, bool valid = true)
    {
        QByteArray bytes = "not an image";
        if (valid) {
            QImage image(1200, 900, QImage::Format_RGB32);
            image.fill(Qt::white);
            QBuffer b(&bytes);
            bytes.clear();
            b.open(QIODevice::WriteOnly);
            image.save(&b, "PNG");
        }
        writeRaw(dir.filePath("import/" + name), bytes);
        return dir.filePath("import/" + name);
    }

    // Hidden files are listed too, so a leftover temporary would be counted. Imports lie outside
    // CLINIC1 and are not. If nothing was ever written the folder does not exist and the list is
    // empty.
    QStringList mediaFiles() const
    {
        QStringList out;
        QDirIterator it(dir.filePath("CLINIC1"), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << it.next();
        return out;
    }

    // Copies the events under the lock, in order of arrival. A missing message becomes an empty
    // string, so {"completed", ""} means that no message was given.
    std::vector<std::pair<QString, QString>> statuses()
    {
        std::lock_guard lock(mutex);
        std::vector<std::pair<QString, QString>> out;
        for (const auto& e : events)
            out.emplace_back(e.status, e.message.value_or(QString()));
        return out;
    }
};

TEST_F(BackgroundImageProcessorTest, TasksRunInOrderOffTheCallingThreadAndFileSealedDocuments)
{
    auto processor = make();
    // With a single worker the gate task occupies the whole pool, and the two scans can then only
    // run one after the other.
    pool.setMaxThreadCount(1);
    std::promise<void> release;
    auto gate = release.get_future().share();
    pool.start([gate] { gate.wait(); });  // both are queued before either runs
    const QString first = processor->enqueuePrescription(scan("bad.png", false), "P1");
    const QString second = processor->enqueuePrescription(scan("good.png"), "P1");
    EXPECT_EQ(processor->pendingPrescriptionTaskIds("P1"), (QSet<QString>{first, second}));
    release.set_value();
    processor->waitUntilIdle();
    EXPECT_FALSE(ranOnCaller);
    using S = std::pair<QString, QString>;
    // Both tasks report "processing" before either one ends: with the first task held at the gate,
    // the second is announced already. Were the status sent when a task starts running, the order
    // would be processing, failed, processing, completed.
    EXPECT_EQ(statuses(), (std::vector<S>{{"processing", ""}, {"processing", ""}, {"failed", "Compression failed"}, {"completed", ""}}));
    EXPECT_EQ(events[2].taskId, first);
    EXPECT_EQ(events[3].taskId, second);
    EXPECT_TRUE(processor->pendingPrescriptionTaskIds("P1").isEmpty());

    // The undecodable scan never reached filing, so the single record belongs to the second task.
    ASSERT_EQ(filings.size(), 1u);
    const PrescriptionScanFiling& f = filings[0];
    // The stored name comes from the record's id and ends in .jpg although the import was a PNG
    // called good.png.
    EXPECT_EQ(f.fileName, f.id + ".jpg");
    EXPECT_EQ(f.docType, "prescription");
    EXPECT_EQ(f.searchTags, "prescription handwritten document");
    EXPECT_EQ(f.fileContent, recognized);
    const auto plain = ClinicalMediaStore::readFile(dir.filePath(f.relativePath), f.relativePath);
    ASSERT_TRUE(plain);
    // The recorded hash covers the plaintext that readFile returns, not the sealed bytes on disk.
    // Hashing the stored file directly would give another value.
    EXPECT_EQ(hex(plain->view()), f.mediaContentHash);
    EXPECT_TRUE(readAll(dir.filePath(f.relativePath)).startsWith("HVMEDIA1"));
    EXPECT_EQ(broadcasts, std::vector<QString>{f.relativePath});
    EXPECT_TRUE(QFile::exists(dir.filePath("import/good.png")));  // the import is never touched
}

TEST_F(BackgroundImageProcessorTest, FailuresAfterTheWriteLeaveNoOrphanFile)
{
    // Set before the task is queued, because the worker reads this string without a lock.
    recognized.clear();
    refuseFiling = true;
    auto processor = make();
    processor->enqueuePrescription(scan("a.png"), "P1");
    processor->waitUntilIdle();
    EXPECT_EQ(statuses().back(), std::make_pair(QStringLiteral("failed"), BackgroundImageProcessor::kGenericFailure));
    ASSERT_EQ(filings.size(), 1u);
    // Empty recognition is filed as no content at all rather than as an empty string.
    EXPECT_EQ(filings[0].fileContent, std::nullopt);
    EXPECT_TRUE(mediaFiles().isEmpty()) << mediaFiles().join(",").toStdString();

    // A refused record was never offered to peers.
    EXPECT_TRUE(broadcasts.empty());

    // An offer that fails after the record was written leaves the document filed with its file.
    refuseFiling = false;
    // The two switches hit opposite sides of the filing step: a refusal there undoes the media
    // file, while a failed offer comes too late to undo anything and the task still completes.
    failBroadcast = true;
    processor->enqueuePrescription(scan("b.png"), "P1");
    processor->waitUntilIdle();
    EXPECT_EQ(statuses().back().first, QStringLiteral("completed"));
    // One refused and one accepted filing make two records, but only the accepted one still has a
    // file, hence the count of one below.
    EXPECT_EQ(filings.size(), 2u);
    EXPECT_EQ(mediaFiles().size(), 1) << mediaFiles().join(",").toStdString();
}

TEST_F(BackgroundImageProcessorTest, ATaskQueuedBeforeARebindFailsAndWritesNothing)
{
    auto processor = make();
    pool.setMaxThreadCount(1);
    // Occupy the pool so the task waits, then swap the database under it.
    std::promise<void> release;
    auto gate = release.get_future().share();
    pool.start([gate] { gate.wait(); });
    const QString id = processor->enqueuePrescription(scan("a.png"), "P2");
    EXPECT_EQ(processor->pendingPrescriptionTaskIds("P2"), QSet<QString>{id});
    // Raising the generation stands for a different database being bound. The task was queued
    // under the previous value and must notice the difference once the gate opens.
    binding.env->generation += 1;
    release.set_value();
    processor->waitUntilIdle();
    EXPECT_EQ(statuses().back(), std::make_pair(QStringLiteral("failed"), BackgroundImageProcessor::kGenericFailure));
    // An empty list shows that the task stopped before filing, unlike a refused filing, which
    // would leave an entry here.
    EXPECT_TRUE(filings.empty());
    EXPECT_TRUE(mediaFiles().isEmpty());
}
} // namespace
