#include "app/app_entry.h"

#include "app/compose.h"

#include "runtime/debug_log.h"
#include "app/halvyra_main.h"

#include <QMainWindow>

#include <cstring>

extern "C" int halvyra_app_entry(int argc, char** argv, void* mainWindow)
{
    // The arguments are the program's command line. The one the application reads is
    // "--design-gallery": the component gallery opens over the first route (it shows sample
    // data only, so it needs no access check).
    HalvyraMain::Options options;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] && std::strcmp(argv[i], "--design-gallery") == 0)
            options.openRoute = QStringLiteral("/design-gallery");
    }
    DebugLog::setEnabled(false);
    auto* window = static_cast<QMainWindow*>(mainWindow);
    if (!window)
        return 2;
    // The splash is in the window when the program shows it; the services are composed over
    // the desktop's platform parts and the window's channels, and the start-up runs on from there.
    auto* main = new HalvyraMain(window, std::move(options));
    main->showSplash();
    Platform platform;
    platform.window = window;
    platform.processWide = true;
    main->start(compose(platform));
    return 0;
}
