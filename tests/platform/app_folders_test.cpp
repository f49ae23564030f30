#include "platform/app_folders.h"
#include "runtime/state_error.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include "support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QString& value) : _name(name), _had(qEnvironmentVariableIsSet(name)), _old(qgetenv(name))
    {
        qputenv(name, value.toLocal8Bit());
    }
    ~ScopedEnv()
    {
        if (_had)
            qputenv(_name, _old);
        else
            qunsetenv(_name);
    }

private:
    const char* _name;
    bool _had;
    QByteArray _old;
};

TEST(AppFolders, FollowTheUsersFoldersWhateverTheApplicationIsCalled)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString home = dir.filePath(QStringLiteral("home"));
    ScopedEnv h("HOME", home);
    ScopedEnv data("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")));
    ScopedEnv config("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")));
    ScopedEnv tmp("TMPDIR", dir.filePath(QStringLiteral("tmp")));
    const QString oldName = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(QStringLiteral("some_test_program"));

    EXPECT_EQ(AppFolders::applicationSupport(), dir.filePath(QStringLiteral("data/Halvyra")));
    EXPECT_EQ(AppFolders::configuration(), dir.filePath(QStringLiteral("config/Halvyra")));
    EXPECT_EQ(AppFolders::documents(), QDir(home).filePath(QStringLiteral("Documents")));
    // A temporary folder that does not exist gives no path: an error, not an empty name
    // that would put files in the working folder.
    try {
        (void)AppFolders::temporary();
        ADD_FAILURE() << "a missing temporary folder was named";
    } catch (const StateError& e) {
        EXPECT_EQ(e.code(), QStringLiteral("app_folder_unavailable"));
    }
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("tmp"))));
    EXPECT_EQ(AppFolders::temporary(), dir.filePath(QStringLiteral("tmp")));
    // Named, not made: creating the data root is its owner's job.
    EXPECT_FALSE(QFileInfo::exists(AppFolders::applicationSupport()));
    QCoreApplication::setApplicationName(oldName);
}

TEST(AppFolders, RootOverrideMovesEveryFolderAndCanBeLifted)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString before = AppFolders::applicationSupport();
    AppFolders::setRootOverride(dir.path() + QStringLiteral("/./root/"));
    const QString root = QDir::cleanPath(dir.filePath(QStringLiteral("root")));
    EXPECT_EQ(AppFolders::rootOverride(), root);
    EXPECT_EQ(AppFolders::applicationSupport(), root + QStringLiteral("/application-support"));
    EXPECT_EQ(AppFolders::documents(), root + QStringLiteral("/documents"));
    EXPECT_EQ(AppFolders::temporary(), root + QStringLiteral("/temporary"));
    EXPECT_EQ(AppFolders::configuration(), root + QStringLiteral("/configuration"));
    AppFolders::setRootOverride(QString());
    EXPECT_TRUE(AppFolders::rootOverride().isEmpty());
    EXPECT_EQ(AppFolders::applicationSupport(), before);
}

}  // namespace

// A test program's default folders are a private home of its own, never the folders of the
// user running the tests, where a clinic's database and preferences may live.
TEST(AppFolders, ATestProgramsDefaultFoldersAreAPrivateHomeOfItsOwn)
{
    ASSERT_TRUE(AppFolders::rootOverride().isEmpty());
    const QString home = QDir::cleanPath(QDir::homePath());
    EXPECT_TRUE(QFileInfo(home).fileName().startsWith(QStringLiteral("halvyra-test-home-"))) << home.toStdString();
    EXPECT_TRUE(home.startsWith(QDir::cleanPath(QDir::tempPath()) + u'/')) << home.toStdString();
    for (const QString& folder : {AppFolders::applicationSupport(), AppFolders::configuration(), AppFolders::documents()})
        EXPECT_TRUE(folder.startsWith(home + u'/')) << folder.toStdString();
}
