/*
 * Checks the startup trace, a text file with a header and one "<ms>ms  <stage>" line per mark,
 * written to the folder that TEMP or TMP names. The fixture clears both variables and resets the
 * trace's static state before each case, and the cases set a variable before marking. They read
 * the file back and compare it with what BootTrace reports about its path and last stage.
 */
#include "app/boot_trace.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Each case starts as a fresh process would and puts TEMP and TMP back afterwards.
class BootTraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedTemp = qgetenv("TEMP");
        savedTmp = qgetenv("TMP");
        // qgetenv gives an empty array both for an unset variable and for an empty one. The flags
        // keep the two apart, so TearDown can restore either state.
        hadTemp = qEnvironmentVariableIsSet("TEMP");
        hadTmp = qEnvironmentVariableIsSet("TMP");
        qunsetenv("TEMP");
        qunsetenv("TMP");
        BootTrace::resetForTesting();
    }
    void TearDown() override
    {
        // Reset first, so the static trace keeps nothing of this case's folder once the variables
        // are back.
        BootTrace::resetForTesting();
        if (hadTemp)
            qputenv("TEMP", savedTemp);
        else
            qunsetenv("TEMP");
        if (hadTmp)
            qputenv("TMP", savedTmp);
        else
            qunsetenv("TMP");
    }

    QStringList lines(const QString& folder) const
    {
        QFile file(folder + QStringLiteral("/halvyra-startup-log.txt"));
        // A missing file gives a marker line instead of an empty list, so a failed comparison
        // shows the reason.
        if (!file.open(QIODevice::ReadOnly))
            return {QStringLiteral("<no file>")};
        const QString text = QString::fromUtf8(file.readAll());
        EXPECT_TRUE(text.endsWith(QLatin1Char('\n')));
        return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The stage names after "<ms>ms  ", and every line checked for that shape.
    QStringList stages(const QString& folder) const
    {
        QStringList all = lines(folder);
        EXPECT_EQ(all.value(0), QStringLiteral("Halvyra startup"));
        QStringList out;
        for (qsizetype i = 1; i < all.size(); ++i) {
            // For "12ms  theme" the split is at 2: the left part "12" must be a number, and the
            // name starts at 2 + 4, the length of "ms  ". A line without the separator gives -1
            // and fails the check.
            const qsizetype split = all[i].indexOf(QStringLiteral("ms  "));
            bool numeric = false;
            all[i].left(split).toLongLong(&numeric);
            EXPECT_TRUE(split > 0 && numeric) << all[i].toStdString();
            out.append(all[i].mid(split + 4));
        }
        return out;
    }

    QTemporaryDir temp;
    QTemporaryDir tmp;
    QByteArray savedTemp, savedTmp;
    bool hadTemp = false, hadTmp = false;
};

TEST_F(BootTraceTest, FirstMarkStartsTheFileAtZeroAndLaterMarksAppendInOrder)
{
    qputenv("TEMP", temp.path().toUtf8());
    BootTrace::mark(QStringLiteral("binding"));
    BootTrace::mark(QStringLiteral("theme"));
    BootTrace::mark(QStringLiteral("splash"));
    const QStringList all = lines(temp.path());
    // The header and three marks.
    ASSERT_EQ(all.size(), 4);
    // Time runs from the first mark, so only this line has a predictable number. The later ones
    // are compared by name alone.
    EXPECT_EQ(all[1], QStringLiteral("0ms  binding"));
    EXPECT_EQ(stages(temp.path()), (QStringList{"binding", "theme", "splash"}));
    EXPECT_EQ(BootTrace::path(), QDir::toNativeSeparators(QDir::cleanPath(temp.path())) + QDir::separator()
                                     + QStringLiteral("halvyra-startup-log.txt"));
    EXPECT_EQ(BootTrace::lastStage(), QStringLiteral("splash"));
}

TEST_F(BootTraceTest, TmpIsReadOnlyWhenTempIsAbsent)
{
    qputenv("TMP", tmp.path().toUtf8());
    BootTrace::mark(QStringLiteral("binding"));
    EXPECT_EQ(stages(tmp.path()), QStringList{"binding"});

    // Forgets the folder found through TMP, so the next mark has to look it up again.
    BootTrace::resetForTesting();
    qputenv("TEMP", "");
    BootTrace::mark(QStringLiteral("theme"));
    EXPECT_FALSE(BootTrace::path().has_value()) << "an empty TEMP leaves the run without a trace, TMP or not";
    // The last stage is kept in memory and is known even when no file could be written.
    EXPECT_EQ(BootTrace::lastStage(), QStringLiteral("theme"));
}

TEST_F(BootTraceTest, WithoutAFolderEveryMarkLooksAgainAndANewRunRewritesTheFile)
{
    BootTrace::mark(QStringLiteral("binding"));
    EXPECT_FALSE(BootTrace::path().has_value());
    qputenv("TEMP", temp.path().toUtf8());
    BootTrace::mark(QStringLiteral("theme"));
    // The file starts with the first mark that finds a folder, at zero. The earlier "binding" is
    // not added afterwards.
    EXPECT_EQ(lines(temp.path()).value(1), QStringLiteral("0ms  theme"));

    BootTrace::resetForTesting();  // the next run
    BootTrace::mark(QStringLiteral("binding"));
    // An exact match: had the new run appended, "theme" would still be in the list.
    EXPECT_EQ(stages(temp.path()), QStringList{"binding"});
}

TEST_F(BootTraceTest, AnUnwritableFolderNeverFailsTheMark)
{
    // The folder does not exist, so the file cannot be opened. Both marks must still return
    // normally and record their stage.
    qputenv("TEMP", QByteArrayLiteral("/nonexistent-folder-of-halvyra"));
    BootTrace::mark(QStringLiteral("binding"));
    BootTrace::mark(QStringLiteral("theme"));
    EXPECT_EQ(BootTrace::lastStage(), QStringLiteral("theme"));
}

}  // namespace
