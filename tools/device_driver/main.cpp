// halvyra-device-driver: the program (windows_runner/main.cpp and the application library's
// entry, app/app_entry.cpp) with its window and its composition, driven by commands on standard
// input instead of by a person (device_driver.h). The system tests start it once per device.
//
//   halvyra-device-driver      (QT_QPA_PLATFORM=offscreen in the tests)

#include "device_driver.h"

#include "app/compose.h"
#include "app/halvyra_main.h"
#include "app/platform.h"
#include "main_window.h"
#include "runtime/debug_log.h"
#include "runtime/process_hardening.h"

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv)
{
    ProcessHardening::disableCoreDumps();
    ::setenv("TSS2_LOG", "all+NONE", 0);
    ::setenv("OMP_THREAD_LIMIT", "1", 0);

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halvyra"));
    QApplication::setOrganizationName(QStringLiteral("Halvyra"));

    MainWindow window;
    // As the application's entry does: the splash at once, then the program's composition over
    // the desktop's platform parts and the window's channels.
    DebugLog::setEnabled(false);
    auto* main = new HalvyraMain(&window, HalvyraMain::Options{});
    main->showSplash();
    Platform platform;
    platform.window = &window;
    main->start(compose(platform));
    DeviceDriver driver(main, &window);
    window.show();
    return application.exec();
}
