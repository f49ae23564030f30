/*
 * Exercises Preferences on ini files in a temporary folder and checks the results both through its
 * getters and, where durability matters, through the raw bytes of the file. The raw read goes
 * around the per-process cache of QSettings, which could otherwise answer for a write that never
 * landed. Some tests copy the file to another name before reopening it, because the cache goes by
 * path and a copy has to be parsed anew. The last test stands outside the fixture: it works on
 * process-wide state, the folder override and the single instance, so the override must be in
 * place before the instance is asked for.
 */
#include "platform/app_folders.h"
#include "platform/preferences.h"
#include "runtime/argument_error.h"
#include "runtime/state_error.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <limits>
#include <sys/stat.h>
#include <utility>
#include <thread>
#include <vector>

namespace {

class PreferencesTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with paths into a
    // folder that was never made.
    void SetUp() override { ASSERT_TRUE(_dir.isValid()); }
    QString path(const QString& name = QStringLiteral("preferences.ini")) const { return _dir.filePath(name); }
    // The file as a fresh process would read it (QSettings keeps a per-process cache
    // that would hide a write that never reached the disk).
    QByteArray onDisk() const
    {
        // A file that is missing or cannot be opened reads as empty bytes. A check that something
        // is not in the file therefore proves little unless another check finds something that is.
        QFile f(path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // GoogleTest builds a new fixture object for each test, so each one starts in an empty folder,
    // which is deleted with the object.
    QTemporaryDir _dir;
};

TEST_F(PreferencesTest, TypedValuesSurviveReopeningAndReachTheDiskAtOnce)
{
    {
        Preferences p(path());
        p.setString(QStringLiteral("clinical_theme_mode"), QStringLiteral("dark"));
        p.setBool(QStringLiteral("has_seen_tutorial_device_d1"), true);
        p.setInt(QStringLiteral("halvyra.patient_origin_witness_seq"), 9999999);
        p.setString(QStringLiteral("tutorial_language"), QStringLiteral("hi"));
        // Every write is on disk before the call returns, not when the object goes away.
        const QByteArray disk = onDisk();
        // Substring checks, so neither the order of the keys nor a section header in the file
        // matters.
        EXPECT_TRUE(disk.contains("clinical_theme_mode=dark")) << disk.toStdString();
        EXPECT_TRUE(disk.contains("has_seen_tutorial_device_d1=true"));
        EXPECT_TRUE(disk.contains("halvyra.patient_origin_witness_seq=9999999"));
    }
    // This object has the same path as the first, so the cache may serve it. The byte checks above
    // prove the disk; this part proves that a new object gives back the same typed values.
    Preferences p(path());
    EXPECT_EQ(p.getString(QStringLiteral("clinical_theme_mode")), QStringLiteral("dark"));
    EXPECT_EQ(p.getBool(QStringLiteral("has_seen_tutorial_device_d1")), true);
    EXPECT_EQ(p.getInt(QStringLiteral("halvyra.patient_origin_witness_seq")), 9999999);
    EXPECT_EQ(p.getString(QStringLiteral("tutorial_language")), QStringLiteral("hi"));
    // A key never set has no value at all, not an empty text.
    EXPECT_FALSE(p.getString(QStringLiteral("device_tier_override_v2")).has_value());
    EXPECT_FALSE(p.contains(QStringLiteral("device_tier_override_v2")));
}

TEST_F(PreferencesTest, TextsComeBackExactly)
{
    // Each text strains the ini format: a comma separates list items in QSettings, a leading @
    // marks an encoded type, a semicolon can start a comment, and outer spaces or quotes are
    // easily trimmed. The null QString compares equal to an empty one, so what counts for it is
    // that the entry is present.
    const QString values[] = {QString(), QStringLiteral("  spaced  "), QStringLiteral("a, b"), QStringLiteral("@x"),
                              QStringLiteral("k=v; #not a comment"), QStringLiteral("line\nbreak\\back"),
                              QStringLiteral("\"quoted\""), QStringLiteral("हिन्दी 😀")};
    {
        Preferences p(path());
        int i = 0;
        for (const QString& v : values)
            p.setString(QStringLiteral("text_%1").arg(i++), v);
    }
    // A separate QSettings on a copy of the file reads it the way the next run will.
    QFile::copy(path(), path(QStringLiteral("copy.ini")));
    Preferences reopened(path(QStringLiteral("copy.ini")));
    int i = 0;
    for (const QString& v : values) {
        // The index moves on here, before the checks, so a failure on text_0 is reported as 1.
        const auto back = reopened.getString(QStringLiteral("text_%1").arg(i++));
        ASSERT_TRUE(back.has_value()) << i;
        EXPECT_EQ(*back, v) << i;
    }
}

TEST_F(PreferencesTest, TypedReadsAnswerOnlyTheirOwnForm)
{
    Preferences p(path());
    // Both ends of the 64-bit range must survive. The table below adds the first number past the
    // upper end, which must not be read as an integer.
    p.setInt(QStringLiteral("min"), std::numeric_limits<std::int64_t>::min());
    p.setInt(QStringLiteral("max"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(p.getInt(QStringLiteral("min")), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(p.getInt(QStringLiteral("max")), std::numeric_limits<std::int64_t>::max());

    // One stored text and what the typed getters make of it; nullopt means the getter has no
    // answer, which is not an error.
    struct Case {
        const char* stored;
        std::optional<bool> asBool;
        std::optional<std::int64_t> asInt;
    };
    // Only the exact lower-case words are booleans, so "1" is an integer and not true. An integer
    // must be in its plain form: "-12" reads as -12, while "+5", "007" and " 5" are refused though
    // a lenient parser would take them.
    const Case cases[] = {{"true", true, std::nullopt},  {"false", false, std::nullopt}, {"True", std::nullopt, std::nullopt},
                          {"1", std::nullopt, 1},        {"-12", std::nullopt, -12},     {"+5", std::nullopt, std::nullopt},
                          {"007", std::nullopt, std::nullopt}, {" 5", std::nullopt, std::nullopt},
                          {"12abc", std::nullopt, std::nullopt}, {"9223372036854775808", std::nullopt, std::nullopt},
                          {"", std::nullopt, std::nullopt}};
    for (const Case& c : cases) {
        // The one key is overwritten in every round, so an answer left over from the previous text
        // would show up as a mismatch.
        p.setString(QStringLiteral("v"), QString::fromLatin1(c.stored));
        EXPECT_EQ(p.getBool(QStringLiteral("v")), c.asBool) << c.stored;
        EXPECT_EQ(p.getInt(QStringLiteral("v")), c.asInt) << c.stored;
        EXPECT_EQ(p.getString(QStringLiteral("v")), QString::fromLatin1(c.stored));
    }
    // Typed values are held as text: what setBool stores, getString returns as the word.
    p.setBool(QStringLiteral("b"), false);
    EXPECT_EQ(p.getString(QStringLiteral("b")), QStringLiteral("false"));
}

TEST_F(PreferencesTest, RemoveDeletesFromTheFile)
{
    Preferences p(path());
    p.setString(QStringLiteral("_sqlite_db_key"), QStringLiteral("legacy"));
    p.setString(QStringLiteral("setting_device_secret"), QStringLiteral("legacy2"));
    p.remove(QStringLiteral("_sqlite_db_key"));
    // Removing a key that is not there must pass quietly; an exception would end the test here.
    p.remove(QStringLiteral("never_there"));
    EXPECT_FALSE(p.contains(QStringLiteral("_sqlite_db_key")));
    EXPECT_TRUE(p.contains(QStringLiteral("setting_device_secret")));
    EXPECT_FALSE(onDisk().contains("_sqlite_db_key"));
    // Shows that the neighbour survived, and also that the file was readable, without which the
    // check above would pass on empty bytes.
    EXPECT_TRUE(onDisk().contains("setting_device_secret=legacy2"));
}

// A write of the value the file already holds, and a removal of an absent key, leave the file as
// it is (no rewrite, nothing made durable again): the file keeps its identity on disk.
TEST_F(PreferencesTest, AWriteOfTheHeldValueLeavesTheFileAlone)
{
    Preferences p(path());
    p.setString(QStringLiteral("halvyra.patient_origin_witness_tag"), QStringLiteral("K7QM2XPA"));
    p.setInt(QStringLiteral("halvyra.patient_origin_witness_seq"), 41);
    // Inode and size together. A save that writes a new file and renames it over the old one
    // changes the inode even when the content is the same. A failed stat yields size -1, which no
    // real file has.
    const auto identity = [this] {
        struct stat st {};
        return ::stat(QFile::encodeName(path()).constData(), &st) == 0 ? std::pair(st.st_ino, st.st_size)
                                                                         : std::pair(ino_t(0), off_t(-1));
    };
    const auto before = identity();
    const QByteArray bytes = onDisk();
    p.setString(QStringLiteral("halvyra.patient_origin_witness_tag"), QStringLiteral("K7QM2XPA"));
    p.setInt(QStringLiteral("halvyra.patient_origin_witness_seq"), 41);
    p.remove(QStringLiteral("halvyra.patient_origin_witness_deferred"));
    EXPECT_EQ(identity(), before);
    EXPECT_EQ(onDisk(), bytes);

    // A changed value is written as before, and a held text of another type is no match.
    p.setInt(QStringLiteral("halvyra.patient_origin_witness_seq"), 42);
    EXPECT_TRUE(onDisk().contains("halvyra.patient_origin_witness_seq=42"));
    p.setBool(QStringLiteral("flag"), true);
    p.setString(QStringLiteral("flag"), QStringLiteral("true"));
    // Typed reads go by the text, so a new object still answers true although setString stored it
    // last.
    EXPECT_EQ(Preferences(path()).getBool(QStringLiteral("flag")), true);
}

TEST_F(PreferencesTest, UnusableKeysAreArgumentErrors)
{
    Preferences p(path());
    // A slash splits a QSettings key into group and name, so such a key could not be stored flat
    // under its own name.
    for (const QString& k : {QString(), QStringLiteral("group/key"), QStringLiteral("back\\slash")}) {
        // Reads refuse the key as well; answering "no value" would hide the caller's mistake.
        EXPECT_THROW(p.getString(k), ArgumentError);
        EXPECT_THROW(p.setString(k, QStringLiteral("v")), ArgumentError);
        EXPECT_THROW(p.remove(k), ArgumentError);
        EXPECT_THROW(p.contains(k), ArgumentError);
    }
    // Holds whether the file is empty or was never created: no refused write left anything behind.
    EXPECT_TRUE(onDisk().isEmpty());
}

TEST_F(PreferencesTest, FailedWriteIsAnErrorAndLeavesNoPhantomValue)
{
    // The folder the file belongs in is a plain file, so nothing can be written there.
    const QString blocker = _dir.filePath(QStringLiteral("blocked"));
    {
        // A plain file in the folder's place stops even a privileged user, whom a read-only folder
        // would not.
        QFile f(blocker);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QString file = QDir(blocker).filePath(QStringLiteral("preferences.ini"));
    // Built outside the try block: an unusable path must not make construction fail, only the
    // write.
    Preferences p(file);
    try {
        p.setString(QStringLiteral("clinical_theme_mode"), QStringLiteral("dark"));
        ADD_FAILURE() << "a write that never reached the disk succeeded";
    } catch (const StateError& e) {
        EXPECT_EQ(e.code(), QStringLiteral("preferences_write_failed"));
    }
    // The value was not stored, and reads say so (QSettings alone would keep answering it).
    EXPECT_FALSE(p.getString(QStringLiteral("clinical_theme_mode")).has_value());
    // A second object on the same path would reveal a value that lingers in the shared cache and
    // not in the first object.
    EXPECT_FALSE(Preferences(file).contains(QStringLiteral("clinical_theme_mode")));

    // Once the folder can be made, the same instance writes again.
    ASSERT_TRUE(QFile::remove(blocker));
    ASSERT_TRUE(QDir().mkpath(blocker));
    EXPECT_NO_THROW(p.setString(QStringLiteral("clinical_theme_mode"), QStringLiteral("light")));
    EXPECT_EQ(p.getString(QStringLiteral("clinical_theme_mode")), QStringLiteral("light"));
    // Plain QSettings reads the key here, so the result does not rest on the getters of
    // Preferences.
    QSettings check(file, QSettings::IniFormat);
    EXPECT_EQ(check.value(QStringLiteral("clinical_theme_mode")).toString(), QStringLiteral("light"));
}

TEST_F(PreferencesTest, CreatesItsFolderOnFirstWrite)
{
    // Two folder levels are missing, so the first write has to create the whole path and not just
    // the last folder.
    const QString file = _dir.filePath(QStringLiteral("a/b/preferences.ini"));
    Preferences p(file);
    EXPECT_FALSE(p.getString(QStringLiteral("x")).has_value());
    EXPECT_FALSE(QFile::exists(file));  // reading creates nothing
    p.setBool(QStringLiteral("x"), true);
    EXPECT_TRUE(QFile::exists(file));
}

TEST_F(PreferencesTest, OneInstanceServesManyThreads)
{
    constexpr int kThreads = 8;
    constexpr int kKeys = 40;
    {
        Preferences p(path());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop changes it. p is captured by reference,
            // which is sound because the threads are joined before p leaves the block.
            threads.emplace_back([&p, t] {
                for (int k = 0; k < kKeys; ++k) {
                    const QString key = QStringLiteral("t%1_k%2").arg(t).arg(k);
                    // Keys and values are unique to thread and round: thread 3, round 7 stores
                    // 3007 under t3_k7. A lost write among the 320 shows up as a missing key.
                    p.setInt(key, t * 1000 + k);
                    (void)p.getInt(key);
                }
            });
        }
        for (auto& th : threads)
            th.join();
    }
    QFile::copy(path(), path(QStringLiteral("copy.ini")));
    Preferences reopened(path(QStringLiteral("copy.ini")));
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kKeys; ++k)
            ASSERT_EQ(reopened.getInt(QStringLiteral("t%1_k%2").arg(t).arg(k)), t * 1000 + k);
    }
}

TEST(PreferencesInstance, LivesInTheConfigurationFolder)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    AppFolders::setRootOverride(root.path());
    // Worked out while the override holds, since configuration() depends on it.
    const QString expected = QDir(AppFolders::configuration()).filePath(QStringLiteral("preferences.ini"));
    Preferences& p = Preferences::instance();
    // The override is set anew before the path is read, so the match below shows that the instance
    // keeps the path it was created with.
    AppFolders::setRootOverride(QString());
    EXPECT_EQ(p.filePath(), expected);
    EXPECT_EQ(&p, &Preferences::instance());
}

}  // namespace
