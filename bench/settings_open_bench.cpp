// Opening the Settings page to a painted page, everything local (no registry, no Drive), beside
// the same settings reads done bare through the settings store, in the same run. The page's
// load reads the clinic group, the device name, the device id, the administrator flag twice and
// the pending account move; the bare pass makes exactly those calls.
//
//   settings_open_bench [rounds]     (offscreen: QT_QPA_PLATFORM=offscreen)
//
// Prints the median of each and their ratio. The goal: the page within 2x of the bare reads
// and under 150 ms.

#include "bench_device.h"

#include "screens/settings/settings_screen.h"
#include "screens/settings/settings_wiring.h"
#include "services/drive/pending_drive_rebind.h"
#include "theme/app_theme_scope.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(3, atoi(argv[1])) : 15;

    bench_device::Device device;
    std::unique_ptr<LocalDbService> db = device.service();
    db->init();
    db->saveSetting(QStringLiteral("clinic_group_id"), QStringLiteral("grp-sunrise"));
    db->saveSetting(QStringLiteral("device_name"), QStringLiteral("Front desk"));
    db->saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
    (void)db->getDeviceId();
    const SettingsEnvironment env = SettingsWiring::forLocalDb(*db);

    QWidget window;
    window.resize(1280, 900);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    new AppThemeScope(&window, 0, false);
    window.show();
    QCoreApplication::processEvents();

    std::vector<double> page;
    std::vector<double> loaded;  // built and loaded, before the paint
    std::vector<double> bare;
    for (int round = 0; round < rounds + 2; ++round) {
        QElapsedTimer timer;
        timer.start();
        SettingsScreen::Options options;
        options.environment = env;
        auto* screen = new SettingsScreen(std::move(options));
        layout->addWidget(screen);
        screen->show();
        QEventLoop loop;
        QObject::connect(screen, &SettingsScreen::loadFinished, &loop, &QEventLoop::quit);
        if (!screen->state().loaded)
            loop.exec();
        const double loadedMs = double(timer.nsecsElapsed()) / 1e6;
        screen->repaint();
        (void)window.grab();  // the painted page
        const double pageMs = double(timer.nsecsElapsed()) / 1e6;
        delete screen;
        QCoreApplication::processEvents();

        timer.restart();
        (void)env.getSetting(QStringLiteral("clinic_group_id"));
        (void)env.getSetting(QStringLiteral("device_name"));
        (void)env.deviceId();
        (void)env.isAdmin();
        (void)PendingDriveRebind::decode(env.getSetting(PendingDriveRebind::kSettingKey));
        (void)env.isAdmin();
        const double bareMs = double(timer.nsecsElapsed()) / 1e6;
        if (round >= 2) {  // two warm-up rounds
            page.push_back(pageMs);
            loaded.push_back(loadedMs);
            bare.push_back(bareMs);
        }
    }
    const double p = median(page);
    const double b = median(bare);
    std::printf("settings page open to painted: median %.2f ms over %d rounds\n", p, rounds);
    std::printf("  of which built and loaded:   median %.2f ms (the paint is the rest)\n", median(loaded));
    std::printf("bare settings reads:           median %.3f ms\n", b);
    std::printf("ratio page / bare:             %.1fx\n", b > 0 ? p / b : 0.0);
    return 0;
}
