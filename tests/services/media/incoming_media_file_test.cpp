// An incoming media file on its way to its final path: written to its ".incoming-" sibling,
// moved only by the publication's callback, put back when the transaction does not commit, and
// what a crash leaves (a kept original, a marker, a sibling) settled at the next start.

#include "services/media/incoming_media_file.h"

#include "services/media/clinical_media_store.h"
#include "services/media/media_test_environment.h"

#include "runtime/state_error.h"

#include "support/wait_until.h"

#include <QDirIterator>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <unistd.h>

namespace incoming_media_file_test {

QStringList namesIn(const QString& folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden);
    while (it.hasNext())
        out.append(QFileInfo(it.next()).fileName());
    out.sort();
    return out;
}

class IncomingMediaFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = dir.path() + QStringLiteral("/CLINIC7/P1/2024-05-01/images");
        relative = QStringLiteral("CLINIC7/P1/2024-05-01/images/p.jpg");
        finalFile = dir.path() + u'/' + relative;
    }
    QByteArray plain(const QString& file) { return ClinicalMediaStore::open(relative, readAll(file)).toByteArray(); }

    MediaStoreBinding media;
    QTemporaryDir dir;
    QString folder;
    QString relative;
    QString finalFile;
};

TEST_F(IncomingMediaFileTest, TheFileMovesOnlyThroughItsPublicationAndGoesBackWhenNotCommitted)
{
    writeRaw(finalFile, ClinicalMediaStore::seal(relative, QByteArray("old")));
    {
        IncomingMediaFile incoming(finalFile, relative, QByteArray("new"));
        EXPECT_TRUE(QFileInfo::exists(incoming.temporaryFile()));
        EXPECT_TRUE(incoming.sealedHash());
        EXPECT_EQ(plain(finalFile), QByteArray("old"));
        MediaRestorePublication p = incoming.publication(incoming.sealedHash(), {});
        p();
        EXPECT_EQ(plain(finalFile), QByteArray("new"));
        p.undo();
        EXPECT_EQ(plain(finalFile), QByteArray("old")) << "not committed: the old file is back";
    }
    EXPECT_EQ(namesIn(folder), QStringList{QStringLiteral("p.jpg")}) << "the sibling goes with the object";
    {
        IncomingMediaFile incoming(finalFile, relative, QByteArray("new"));
        MediaRestorePublication p = incoming.publication(incoming.sealedHash(), {});
        p();
        p.settle();
    }
    EXPECT_EQ(plain(finalFile), QByteArray("new"));
    EXPECT_EQ(namesIn(folder), QStringList{QStringLiteral("p.jpg")});
}

TEST_F(IncomingMediaFileTest, LeftoversOfACrashAreSettledByWhetherTheReplacementCommitted)
{
    const QByteArray oldSealed = ClinicalMediaStore::seal(relative, QByteArray("old"));
    const QByteArray newSealed = ClinicalMediaStore::seal(relative, QByteArray("new"));
    struct Case {
        const char* what;
        bool hadOriginal;
        bool committed;
        std::optional<QByteArray> expected;  // the final file afterwards, none: no file
    };
    const Case cases[] = {
        {"replaced, not committed", true, false, oldSealed},
        {"replaced, committed", true, true, newSealed},
        {"new file, not committed", false, false, std::nullopt},
        {"new file, committed", false, true, newSealed},
    };
    for (const Case& c : cases) {
        QDir(folder).removeRecursively();
        writeRaw(finalFile, newSealed);
        writeRaw(finalFile + QStringLiteral(".incoming-9-1") + (c.hadOriginal ? QStringLiteral(".kept") : QStringLiteral(".absent")),
                 c.hadOriginal ? oldSealed : QByteArray());
        writeRaw(finalFile + QStringLiteral(".incoming-9-2"), QByteArray("half written"));
        EXPECT_EQ(IncomingMediaFile::resolveLeftovers(dir.path(), [&](const QString& f) {
            EXPECT_EQ(f, finalFile);
            return c.committed;
        }),
                  2)
            << c.what;
        if (c.expected) {
            EXPECT_EQ(readAll(finalFile), *c.expected) << c.what;
            EXPECT_EQ(namesIn(folder), QStringList{QStringLiteral("p.jpg")}) << c.what;
        } else {
            EXPECT_TRUE(namesIn(folder).isEmpty()) << c.what;
        }
    }
}

TEST_F(IncomingMediaFileTest, FilesPlacedTogetherAreFlushedFirstAndEachUndoPutsBackItsOwn)
{
    const QString otherRelative = QStringLiteral("CLINIC7/P2/2024-05-01/images/q.jpg");
    const QString otherFolder = dir.path() + QStringLiteral("/CLINIC7/P2/2024-05-01/images");
    const QString otherFinal = dir.path() + u'/' + otherRelative;
    writeRaw(finalFile, ClinicalMediaStore::seal(relative, QByteArray("old")));
    {
        IncomingMediaFile replacing(finalFile, relative, QByteArray("new"), IncomingMediaFile::Flush::later);
        IncomingMediaFile adding(otherFinal, otherRelative, QByteArray("second"), IncomingMediaFile::Flush::later);
        MediaRestorePublication pr = replacing.publication(replacing.sealedHash(), {});
        MediaRestorePublication pa = adding.publication(adding.sealedHash(), {});
        EXPECT_THROW(IncomingMediaFile::placeTogether({&replacing, &adding}), StateError) << "not flushed yet";
        EXPECT_EQ(plain(finalFile), QByteArray("old"));
        EXPECT_EQ(IncomingMediaFile::flushTogether({&replacing, &adding}), (std::vector<bool>{true, true}));
        IncomingMediaFile::placeTogether({&replacing, &adding});
        EXPECT_EQ(plain(finalFile), QByteArray("new"));
        EXPECT_EQ(ClinicalMediaStore::open(otherRelative, readAll(otherFinal)).toByteArray(), QByteArray("second"));
        pr.undo();
        pa.undo();
        EXPECT_EQ(plain(finalFile), QByteArray("old"));
        EXPECT_FALSE(QFileInfo::exists(otherFinal));
    }
    EXPECT_EQ(namesIn(folder), QStringList{QStringLiteral("p.jpg")});
    EXPECT_TRUE(namesIn(otherFolder).isEmpty());

    // A rename that fails after others were made: every undo leaves its path as it was, with no
    // kept link or marker behind.
    {
        IncomingMediaFile replacing(finalFile, relative, QByteArray("newer"), IncomingMediaFile::Flush::later);
        IncomingMediaFile adding(otherFinal, otherRelative, QByteArray("third"), IncomingMediaFile::Flush::later);
        MediaRestorePublication pr = replacing.publication(replacing.sealedHash(), {});
        MediaRestorePublication pa = adding.publication(adding.sealedHash(), {});
        IncomingMediaFile::flushTogether({&replacing, &adding});
        QFile::remove(adding.temporaryFile());
        EXPECT_THROW(IncomingMediaFile::placeTogether({&replacing, &adding}), StateError);
        pr.undo();
        pa.undo();
    }
    EXPECT_EQ(plain(finalFile), QByteArray("old"));
    EXPECT_EQ(namesIn(folder), QStringList{QStringLiteral("p.jpg")});
    EXPECT_TRUE(namesIn(otherFolder).isEmpty());

    // A kill between the kept link and the rename leaves the link naming the final file itself.
    const QString kept = finalFile + QStringLiteral(".incoming-9-3.kept");
    ASSERT_EQ(::link(QFile::encodeName(finalFile).constData(), QFile::encodeName(kept).constData()), 0);
    EXPECT_EQ(IncomingMediaFile::resolveLeftovers(dir.path(), [](const QString&) { return false; }), 1);
    EXPECT_EQ(plain(finalFile), QByteArray("old"));
    EXPECT_EQ(namesIn(folder), QStringList{QStringLiteral("p.jpg")});
}

// The start-up settles a crash's leftovers while this process may already be restoring media:
// the files of a publication still under way (a sibling written but not yet flushed, a kept
// link and a marker of files placed in a transaction not yet committed) are no leftovers.
TEST_F(IncomingMediaFileTest, SettlingLeftoversLeavesThePublicationsStillUnderWayAlone)
{
    const QString addedRelative = QStringLiteral("CLINIC7/P2/2024-05-01/images/q.jpg");
    const QString addedFinal = dir.path() + u'/' + addedRelative;
    const QString stagedRelative = QStringLiteral("CLINIC7/P3/2024-05-01/images/r.jpg");
    const QString stagedFinal = dir.path() + u'/' + stagedRelative;
    writeRaw(finalFile, ClinicalMediaStore::seal(relative, QByteArray("old")));
    const QString crashLeftover = finalFile + QStringLiteral(".incoming-9-2");
    writeRaw(crashLeftover, QByteArray("half written"));

    IncomingMediaFile replacing(finalFile, relative, QByteArray("new"), IncomingMediaFile::Flush::later);
    IncomingMediaFile adding(addedFinal, addedRelative, QByteArray("second"), IncomingMediaFile::Flush::later);
    IncomingMediaFile staged(stagedFinal, stagedRelative, QByteArray("third"), IncomingMediaFile::Flush::later);
    MediaRestorePublication pr = replacing.publication(replacing.sealedHash(), {});
    MediaRestorePublication pa = adding.publication(adding.sealedHash(), {});
    ASSERT_EQ(IncomingMediaFile::flushTogether({&replacing, &adding}), (std::vector<bool>{true, true}));
    IncomingMediaFile::placeTogether({&replacing, &adding});

    EXPECT_EQ(IncomingMediaFile::resolveLeftovers(dir.path(), [](const QString&) { return false; }), 1)
        << "only the crash's sibling is a leftover";
    EXPECT_FALSE(QFileInfo::exists(crashLeftover));
    EXPECT_EQ(plain(finalFile), QByteArray("new")) << "the kept original stays kept until the commit decides";
    EXPECT_EQ(ClinicalMediaStore::open(addedRelative, readAll(addedFinal)).toByteArray(), QByteArray("second"));
    EXPECT_EQ(IncomingMediaFile::flushTogether({&staged}), std::vector<bool>{true}) << "the staged sibling is still there";

    // The transaction commits: each file stays, and nothing is left beside them.
    pr.settle();
    pa.settle();
    EXPECT_EQ(plain(finalFile), QByteArray("new"));
    EXPECT_EQ(namesIn(folder), QStringList{QStringLiteral("p.jpg")});
    EXPECT_EQ(namesIn(QFileInfo(addedFinal).absolutePath()), QStringList{QStringLiteral("q.jpg")});
}

// A crash left a marker beside a path that had no file; the start-up settles it while a new
// publication of the same path is under way on another thread. The marker's decision waits for
// that publication's lock: once the publication has committed, its file stays and only the
// crash's marker goes.
TEST_F(IncomingMediaFileTest, ACrashsMarkerIsSettledOnlyOnceAPublicationOfItsPathUnderWayHasEnded)
{
    const QString staleMarker = finalFile + QStringLiteral(".incoming-9-1.absent");
    writeRaw(staleMarker, QByteArray());
    std::atomic<bool> committedNow{false};
    std::atomic<bool> resolverEnded{false};
    std::thread resolver;
    ClinicalMediaStore::withFilePublication(finalFile, [&] {
        IncomingMediaFile incoming(finalFile, relative, QByteArray("new"));
        MediaRestorePublication p = incoming.publication(incoming.sealedHash(), {});
        p();
        resolver = std::thread([&] {
            IncomingMediaFile::resolveLeftovers(dir.path(), [&](const QString&) { return committedNow.load(); });
            resolverEnded = true;
        });
        // The start-up's settling either queues behind this publication (the one holding the
        // lock counts as the first) or, wrongly, acts now.
        waitUntil([&] { return resolverEnded.load() || ClinicalMediaStore::queuedPublications(finalFile) > 1; });
        EXPECT_FALSE(resolverEnded.load()) << "the marker was decided while its path's publication was under way";
        committedNow = true;
        p.settle();
    });
    resolver.join();
    EXPECT_EQ(plain(finalFile), QByteArray("new")) << "the committed file stays";
    EXPECT_EQ(namesIn(folder), QStringList{QStringLiteral("p.jpg")});
}

}  // namespace incoming_media_file_test
