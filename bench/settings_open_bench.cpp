// Opening the Settings page to a painted page, everything local (no registry, no Drive), beside
// the same settings reads done bare through the settings store, in the same run. The page's
// load reads the clinic group, the device name, the device id, the administrator flag twice and
// the pending account move; the bare pass makes exactly those calls.
//
//   settings_open_bench [rounds]     (offscreen: QT_QPA_PLATFORM=offscreen)
//
// Prints the median of each and their ratio. The goal: the page within 2x of the bare reads
// and under 150 ms. Beside them, the floor of any painted page of that size: a plain page of as
// many labels as the Settings page has widgets, built, shown and painted the same way, in the
// themed window (the program's style sheet) and in a window without one.

#include "bench_device.h"

#include "screens/settings/settings_screen.h"
#include "screens/settings/settings_wiring.h"
#include "services/drive/pending_drive_rebind.h"
#include "theme/app_theme_scope.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QScrollArea>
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

// Notes the time of the first paint of the page after its load.
struct FirstPaint : QObject {
    explicit FirstPaint(const QElapsedTimer& t) : timer(t) {}
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (armed && ms < 0 && event->type() == QEvent::Paint)
            ms = double(timer.nsecsElapsed()) / 1e6;
        return QObject::eventFilter(watched, event);
    }
    const QElapsedTimer& timer;
    bool armed = false;
    double ms = -1;
};

// A page of `widgets` widgets (a scroll area, its content and labels), shown in `layout`'s
// window and painted; returns the milliseconds it took.
double plainPage(QWidget& window, QVBoxLayout* layout, int widgets)
{
    QElapsedTimer timer;
    timer.start();
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    for (int i = 0; i < std::max(0, widgets - 2); ++i)
        column->addWidget(new QLabel(QStringLiteral("Setting %1").arg(i)));
    scroll->setWidget(content);
    layout->addWidget(scroll);
    scroll->show();
    QCoreApplication::processEvents();
    scroll->repaint();
    (void)window.grab();
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    delete scroll;
    QCoreApplication::processEvents();
    return ms;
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

    // The floor's window without the program's style sheet.
    QWidget plainWindow;
    plainWindow.resize(1280, 900);
    auto* plainLayout = new QVBoxLayout(&plainWindow);
    plainLayout->setContentsMargins(0, 0, 0, 0);
    plainWindow.show();
    QCoreApplication::processEvents();

    std::vector<double> page;
    std::vector<double> floorThemed;
    std::vector<double> floorPlain;
    int widgets = 0;
    std::vector<double> loaded;  // built and loaded, before the paint
    std::vector<double> whole;   // every section made and painted
    std::vector<double> bare;
    for (int round = 0; round < rounds + 2; ++round) {
        QElapsedTimer timer;
        timer.start();
        SettingsScreen::Options options;
        options.environment = env;
        auto* screen = new SettingsScreen(std::move(options));
        // The first paint of the page once loaded: the page as the person first sees it.
        FirstPaint firstPaint(timer);
        screen->installEventFilter(&firstPaint);
        int builds = 0;
        QObject::connect(screen, &SettingsScreen::rebuilt, screen, [&builds] { ++builds; });
        QObject::connect(screen, &SettingsScreen::loadFinished, screen, [&firstPaint] { firstPaint.armed = true; });
        layout->addWidget(screen);
        screen->show();
        QEventLoop loop;
        QObject::connect(screen, &SettingsScreen::loadFinished, &loop, &QEventLoop::quit);
        if (!screen->state().loaded)
            loop.exec();
        const double loadedMs = double(timer.nsecsElapsed()) / 1e6;
        while (firstPaint.ms < 0)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        const double pageMs = firstPaint.ms;
        // Every section made (the page says so with `rebuilt`), then painted.
        while (builds == 0)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        screen->repaint();
        (void)window.grab();
        const double wholeMs = double(timer.nsecsElapsed()) / 1e6;
        widgets = int(screen->findChildren<QWidget*>().size()) + 1;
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
        const double themedMs = plainPage(window, layout, widgets);
        const double plainMs = plainPage(plainWindow, plainLayout, widgets);
        if (round >= 2) {  // two warm-up rounds
            page.push_back(pageMs);
            loaded.push_back(loadedMs);
            whole.push_back(wholeMs);
            bare.push_back(bareMs);
            floorThemed.push_back(themedMs);
            floorPlain.push_back(plainMs);
        }
    }
    const double p = median(page);
    const double b = median(bare);
    std::printf("settings page open to painted: median %.2f ms over %d rounds (its first paint once loaded)\n", p, rounds);
    std::printf("  of which built and loaded:   median %.2f ms (the paint is the rest)\n", median(loaded));
    std::printf("  every section made, painted: median %.2f ms\n", median(whole));
    std::printf("bare settings reads:           median %.3f ms\n", b);
    std::printf("ratio page / bare:             %.1fx\n", b > 0 ? p / b : 0.0);
    std::printf("floor, %d plain widgets painted: median %.2f ms in the themed window, %.2f ms without a style "
                "sheet (%.1fx and %.1fx the bare reads)\n",
                widgets, median(floorThemed), median(floorPlain), b > 0 ? median(floorThemed) / b : 0.0,
                b > 0 ? median(floorPlain) / b : 0.0);
    return 0;
}
