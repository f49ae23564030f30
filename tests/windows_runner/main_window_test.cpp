// The program's window with the real application library: built at 1280x720 logical
// pixels, filled by the library's entry, and closing it ends the event loop with 0.
#include "app_library_loader.h"
#include "main_window.h"
#include "support/qt_printers.h"
#include "support/test_child_process.h"

#include <QApplication>
#include <QCloseEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <gtest/gtest.h>

namespace {

const QString kProgramDir = QStringLiteral(HALVYRA_BINARY_DIR "/bin");

TEST(MainWindow, ApplicationLibraryFillsTheWindowAndClosingItEndsTheProgram)
{
    AppLibraryLoader loader(kProgramDir);
    ASSERT_TRUE(loader.load()) << loader.errorString().toStdString();

    MainWindow window;
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Halvyra"));
    EXPECT_EQ(window.size(), QSize(1280, 720));
    char arg0[] = "halvyra";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(loader.entry()(1, argv, &window), 0);
    ASSERT_NE(window.centralWidget(), nullptr);
    EXPECT_EQ(window.centralWidget()->objectName(), QStringLiteral("AppRootView"));

    window.show();
    ASSERT_TRUE(window.isVisible());
    EXPECT_EQ(window.size(), QSize(1280, 720));

    // What a click on the window's close button does: a close event to the top-level
    // window; the last window closing quits the event loop with 0.
    bool closeAccepted = false;
    QTimer::singleShot(0, &window, [&] { closeAccepted = window.close(); });
    EXPECT_TRUE(QApplication::quitOnLastWindowClosed());
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(closeAccepted);
    EXPECT_FALSE(window.isVisible());
}

TEST(MainWindow, RefusesToStartWithoutAWindow)
{
    AppLibraryLoader loader(kProgramDir);
    ASSERT_TRUE(loader.load()) << loader.errorString().toStdString();
    char arg0[] = "halvyra";
    char* argv[] = {arg0, nullptr};
    EXPECT_NE(loader.entry()(1, argv, nullptr), 0);
}

TEST(MainWindow, MissingApplicationLibraryIsReported)
{
    AppLibraryLoader loader(QStringLiteral(HALVYRA_BINARY_DIR "/no-such-folder"));
    EXPECT_FALSE(loader.load());
    EXPECT_EQ(loader.entry(), nullptr);
}

TEST(MainWindow, LogicalSizeIsScaledByTheScreen)
{
    const auto result = TestChildProcess::run(QStringLiteral("MainWindowChild.ScaledScreen"), QStringLiteral("scaled"),
                                              {{QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2")}});
    EXPECT_TRUE(result.passed()) << result.output.toStdString();
}

TEST(MainWindowChild, ScaledScreen)
{
    if (TestChildProcess::role() != QLatin1String("scaled"))
        GTEST_SKIP() << "runs in a child process of MainWindow.LogicalSizeIsScaledByTheScreen";
    MainWindow window;
    window.show();
    ASSERT_NE(window.windowHandle(), nullptr);
    EXPECT_DOUBLE_EQ(window.windowHandle()->devicePixelRatio(), 2.0);
    EXPECT_EQ(window.size(), QSize(1280, 720));  // logical pixels
    EXPECT_EQ(window.grab().size(), QSize(2560, 1440));  // device pixels
}

}  // namespace
