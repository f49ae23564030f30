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
};

const Mode kModes[] = {
    {"now", Output::Flush::now, {Step::flushed, Step::beforeLink, Step::afterLink, Step::beforeFolderSync, Step::published}},
    // Deferred: no flush is claimed, neither of the file nor of the folder.
    {"deferred", Output::Flush::deferred, {Step::beforeLink, Step::afterLink, Step::published}},
};

TEST(CompositeBackupFileOutput, PublishesWholeFilesAndNeverReplacesInEitherFlushMode)
{
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        // Larger than the write-back stretch, in uneven pieces.
        QByteArray expected;
        std::vector<Step> seen;
        {
            const QString destination = dir.filePath(QStringLiteral("published.bin"));
            auto out = Output::create(destination, [&](Step s) {
                if (s != Step::written)
                    seen.push_back(s);
            });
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
        auto out = Output::create(taken);
        out->write(QByteArray(3 << 20, 'z'));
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
        auto checkedOut = Output::create(refused);
        checkedOut->write("bytes");
        EXPECT_THROW(checkedOut->commit([] { throw StateError(QStringLiteral("check_refused")); }, mode.flush),
                     StateError);
        checkedOut.reset();
        EXPECT_FALSE(QFile::exists(refused));
        EXPECT_TRUE(hiddenFolders(dir.path()).isEmpty());
    }
}
}  // namespace
