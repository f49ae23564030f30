#include "app_entry.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "screens/app_root_view.h"
#include "theme/app_theme_scope.h"
#include "theme/clinical_frame_watch.h"
#include "theme/clinical_theme_mode.h"
#include "theme/tier_scope.h"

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
    // The stored theme mode and performance tier are in force before the first frame; the
    // frame watch then measures the first frames and may lower the tier once.
    ClinicalThemeMode::restore();
    try {
        TierScope::initialize();
    } catch (const HalvyraError& e) {
        // An unreadable preferences store leaves the automatic tier (gem) in force.
        HV_DEBUG("[Tier] ", QStringLiteral("initialize_failed ") + QString::fromLatin1(e.typeName()));
    }
    new AppThemeScope(window, 400, true);
    TierScope::install(window);
    ClinicalFrameWatch::start(TierScope::current());
    window->setCentralWidget(new AppRootView(window));
    return 0;
}
