#include <QApplication>
#include <QThreadPool>

#include "runtime/ui_task.h"
#include <gtest/gtest.h>

// Every test executable runs with a QApplication (offscreen platform in tests), so
// that widget, timer and queued-delivery tests share one set-up.
int main(int argc, char** argv)
{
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
