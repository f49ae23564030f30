#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>
#include <QThreadPool>

#include "runtime/ui_task.h"
#include <gtest/gtest.h>

#include <cstdio>

// Every test executable runs with a QApplication (offscreen platform in tests), so
// that widget, timer and queued-delivery tests share one set-up.
int main(int argc, char** argv)
{
    // The user's folders are a private temporary home for each test program: a test that
    // reaches the default application folders (the clinic database, the preferences, the drug
    // list, documents) must never touch the files of a clinic on this machine, nor those of
    // another test program running beside it. The session's keyring is already running and
    // keeps its own folders.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/halvyra-test-home-XXXXXX"));
    if (!home.isValid()) {
        std::fprintf(stderr, "test_main: no private home folder could be made\n");
        return 2;
    }
    const QByteArray root = QFile::encodeName(home.path());
    qputenv("HOME", root);
    qputenv("XDG_DATA_HOME", root + "/.local/share");
    qputenv("XDG_CONFIG_HOME", root + "/.config");
    qputenv("XDG_CACHE_HOME", root + "/.cache");
    qputenv("XDG_STATE_HOME", root + "/.local/state");
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // As the program does when it quits: background work still running (a tile's count, a
    // page's read) ends before the process-wide services it reads go with the statics.
    UiTask::closing() = true;
    QThreadPool::globalInstance()->waitForDone(60000);
    return result;
}
