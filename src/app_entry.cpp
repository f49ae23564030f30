#include "app_entry.h"

#include "runtime/debug_log.h"
#include "screens/halvyra_main.h"

#include <QMainWindow>

extern "C" int halvyra_app_entry(int argc, char** argv, void* mainWindow)
{
    // The arguments are the program's command line; the application does not use them.
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    DebugLog::setEnabled(false);
    auto* window = static_cast<QMainWindow*>(mainWindow);
    if (!window)
        return 2;
    // The splash is in the window when the program shows it; the start-up runs on from there.
    auto* main = new HalvyraMain(window, HalvyraMain::Options{});
    main->start();
    return 0;
}
