#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/backup/clinic_composite_backup_file_output.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <vector>

// The no-replace output, with its flush at commit or left to the caller: either way the name
// appears only whole, never over an existing file, and nothing of the hidden folder stays.
namespace {
using Output = ClinicCompositeBackupFileOutput;
using Step = Output::Step;

QByteArray bytesOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<absent>");
}

QStringList hiddenFolders(const QString& folder)
{
    return QDir(folder).entryList({Output::kFolderPrefix + u'*'}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
}

struct Mode {
    const char* name;
    Output::Flush flush;
    std::vector<Step> steps;  // what an observer sees from the commit on
    Output::Writes writes = Output::Writes::buffered;
};

const std::vector<Step> kFlushedSteps{Step::flushed, Step::beforeLink, Step::afterLink, Step::beforeFolderSync,
                                      Step::published};
// Deferred: no flush is claimed, neither of the file nor of the folder.
const std::vector<Step> kDeferredSteps{Step::beforeLink, Step::afterLink, Step::published};
const Mode kModes[] = {
    {"now", Output::Flush::now, kFlushedSteps},
    {"deferred", Output::Flush::deferred, kDeferredSteps},
    {"direct, now", Output::Flush::now, kFlushedSteps, Output::Writes::direct},
    {"direct, deferred", Output::Flush::deferred, kDeferredSteps, Output::Writes::direct},
};

// A temporary folder on the build's own volume (one that takes direct writes, where /tmp may not).
QString scratchTemplate() { return QDir::currentPath() + QStringLiteral("/file-output-XXXXXX"); }

TEST(CompositeBackupFileOutput, PublishesWholeFilesAndNeverReplacesInEitherFlushMode)
{
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        QTemporaryDir dir(scratchTemplate());
        ASSERT_TRUE(dir.isValid());
        // Larger than the write-back stretch, in uneven pieces.
        QByteArray expected;
        std::vector<Step> seen;
        {
            const QString destination = dir.filePath(QStringLiteral("published.bin"));
            auto out = Output::create(
                destination,
                [&](Step s) {
                    if (s != Step::written)
                        seen.push_back(s);
                },
                mode.writes);
            for (int i = 0; i < 20; ++i) {
                const QByteArray piece(700 * 1024 + i, char('a' + i));
                out->write(piece);
                expected += piece;
            }
            bool checked = false;
            out->commit([&] { checked = true; }, mode.flush);
            EXPECT_TRUE(checked);
            EXPECT_EQ(bytesOf(destination), expected);
            EXPECT_EQ(seen, mode.steps);
            EXPECT_TRUE(hiddenFolders(dir.path()).isEmpty());
            EXPECT_THROW(out->write("more"), StateError);
        }
        // An existing destination keeps its bytes; the refused output leaves nothing behind.
        const QString taken = dir.filePath(QStringLiteral("taken.bin"));
        {
            QFile f(taken);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("the earlier file");
        }
        auto out = Output::create(taken, {}, mode.writes);
        out->write(QByteArray(9 << 20, 'z'));
        try {
            out->commit({}, mode.flush);
            ADD_FAILURE() << "an existing destination was accepted";
        } catch (const StateError& e) {
            EXPECT_EQ(e.code(), QStringLiteral("backup_publication_failed"));
        }
        out.reset();
        EXPECT_EQ(bytesOf(taken), QByteArray("the earlier file"));
        EXPECT_TRUE(hiddenFolders(dir.path()).isEmpty());
        // A check that refuses before publication publishes nothing.
        const QString refused = dir.filePath(QStringLiteral("refused.bin"));
        auto checkedOut = Output::create(refused, {}, mode.writes);
        checkedOut->write("bytes");
        EXPECT_THROW(checkedOut->commit([] { throw StateError(QStringLiteral("check_refused")); }, mode.flush),
                     StateError);
        checkedOut.reset();
        EXPECT_FALSE(QFile::exists(refused));
        EXPECT_TRUE(hiddenFolders(dir.path()).isEmpty());
        // A path holding U+0000 is refused before anything is made: cut at the zero it would
        // publish the backup under a shorter name.
        QString cut = dir.filePath(QStringLiteral("cut.bin"));
        cut.insert(cut.size() - 4, QChar(u'\0'));
        try {
            (void)Output::create(cut, {}, mode.writes);
            ADD_FAILURE() << "a path with U+0000 was accepted";
        } catch (const FormatError& e) {
            EXPECT_EQ(e.code(), QStringLiteral("backup_path_invalid"));
        }
        EXPECT_TRUE(hiddenFolders(dir.path()).isEmpty());
        EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("cut"))));
    }
}
// Direct writes go in whole aligned blocks and the tail through the page cache: every length
// around a block's edge comes back byte for byte, and so does a file of more blocks than the
// output holds; an output dropped with a block still being written leaves nothing.
TEST(CompositeBackupFileOutput, DirectWritesKeepEveryLengthAroundTheBlockEdges)
{
    QTemporaryDir dir(scratchTemplate());
    ASSERT_TRUE(dir.isValid());
    constexpr qsizetype kBlock = qsizetype(4) << 20;
    // The last is more blocks than the output keeps in memory: whichever way each goes (direct,
    // or through the page cache while the disk is busy), the file comes back whole.
    const qsizetype lengths[] = {0,          1,      4095,      4096,       kBlock - 1,
                                 kBlock,     kBlock + 1, 2 * kBlock, 2 * kBlock + 4097, 12 * kBlock + 3};
    for (const qsizetype length : lengths) {
        SCOPED_TRACE(length);
        QByteArray expected(length, Qt::Uninitialized);
        for (qsizetype i = 0; i < length; ++i)
            expected[i] = char((i * 131 + i / 4096) & 0xff);
        const QString destination = dir.filePath(QStringLiteral("direct-%1.bin").arg(length));
        auto out = Output::create(destination, {}, Output::Writes::direct);
        // Pieces of uneven sizes, some larger than a block.
        qsizetype at = 0;
        for (qsizetype step = 1; at < length; step = step * 7 % 9'000'011 + 1) {
            const qsizetype take = std::min(step, length - at);
            out->write(QByteArrayView(expected).sliced(at, take));
            at += take;
        }
        EXPECT_EQ(out->bytesWritten(), length);
        out->commit();
        EXPECT_EQ(bytesOf(destination), expected);
    }
    const QString dropped = dir.filePath(QStringLiteral("dropped.bin"));
    {
        auto out = Output::create(dropped, {}, Output::Writes::direct);
        out->write(QByteArray(kBlock + 10, 'q'));
    }
    EXPECT_FALSE(QFile::exists(dropped));
    EXPECT_TRUE(hiddenFolders(dir.path()).isEmpty());
}
}  // namespace
