// Opening the Settings page to a painted page, everything local (no registry, no Drive), beside
// the same settings reads done bare through the settings store, in the same run. The page's
// load reads the clinic group, the device name, the device id, the administrator flag twice and
// the pending account move; the bare pass makes exactly those calls.
//
//   settings_open_bench [rounds]     (offscreen: QT_QPA_PLATFORM=offscreen)
//
// Four figures, each the median over the rounds (three passes a round for (b) and (c)),
// measured in the same run:
//   (a) the page: from its construction to the end of the first frame painted once its load
//       is in (the frame that shows every tile);
//   (b) the bare reads, one after another on the UI thread;
//   (c) the reads as the page makes them: from the request on the UI thread to the values back
//       on the UI thread, the hand-off to the workers and back included;
//   (d) the floor: a plain page of as many labels as the Settings page has widgets, built,
//       shown and painted to its first frame the same way, in the themed window (the
//       program's style sheet), and beside it in a window without one.
// Then (a)/(b), (c)/(b) and (a)/(d), and where the page's time goes: the build of its
// widgets (the load's answer) and of it their style polish, the layout requests, the paint,
// and the rest (the page constructed and shown, the reads awaited).

#include "bench_device.h"

#include "screens/settings/settings_screen.h"
#include "app/settings_wiring.h"
#include "services/drive/pending_drive_rebind.h"
#include "theme/app_theme_scope.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double msSince(const QElapsedTimer& timer) { return double(timer.nsecsElapsed()) / 1e6; }

// The application, timing the events the UI thread handles at the top level (not the ones
// sent from inside another) by kind, and noting the end of each frame painted.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;

    struct Spent {
        double build = 0;   // queued calls: the load's answer builds the page
        double polish = 0;  // of which: the style's polish of the widgets
        double layout = 0;  // layout requests
        double paint = 0;   // frames (update requests) and paint events
        double other = 0;
        void clear() { *this = Spent(); }
    };

    bool notify(QObject* receiver, QEvent* event) override
    {
        // The style's polish of each widget (the style sheet's rules found and applied), wherever
        // it is asked for inside an event the loop handles (mostly the build).
        if (event->type() == QEvent::Polish && !_polishing && _depth > 0) {
            QElapsedTimer timer;
            timer.start();
            _polishing = true;
            const bool handled = QApplication::notify(receiver, event);
            _polishing = false;
            spent.polish += msSince(timer);
            return handled;
        }
        if (_depth > 0)
            return QApplication::notify(receiver, event);
        const QEvent::Type type = event->type();
        QElapsedTimer timer;
        timer.start();
        ++_depth;
        const bool handled = QApplication::notify(receiver, event);
        --_depth;
        const double ms = msSince(timer);
        switch (type) {
        case QEvent::MetaCall:
            spent.build += ms;
            break;
        case QEvent::LayoutRequest:
            spent.layout += ms;
            break;
        case QEvent::UpdateRequest:
        case QEvent::Paint:
            spent.paint += ms;
            break;
        default:
            spent.other += ms;
            break;
        }
        if (type == QEvent::UpdateRequest)
            ++frames;
        return handled;
    }

    Spent spent;
    int frames = 0;

private:
    int _depth = 0;
    bool _polishing = false;
};

TimedApplication* timedApp() { return static_cast<TimedApplication*>(QCoreApplication::instance()); }

// Turns the event loop until a frame has been painted since `framesBefore`.
void untilPainted(int framesBefore)
{
    while (timedApp()->frames == framesBefore)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

// A page of `widgets` widgets (a scroll area, its content and labels), shown in `layout`'s
// window to its first painted frame; returns the milliseconds it took.
double plainPage(QVBoxLayout* layout, int widgets)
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
    const int frames = timedApp()->frames;
    layout->addWidget(scroll);
    scroll->show();
    untilPainted(frames);
    const double ms = msSince(timer);
    delete scroll;
    QCoreApplication::processEvents();
    return ms;
}

QWidget* themedWindow(bool themed)
{
    auto* window = new QWidget;
    window->resize(1280, 900);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    if (themed)
        new AppThemeScope(window, 0, false);
    window->show();
    QCoreApplication::processEvents();
    return window;
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    TimedApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(3, atoi(argv[1])) : 15;

    bench_device::Device device;
    std::unique_ptr<LocalDbService> db = device.service();
    db->init();
    db->saveSetting(QStringLiteral("clinic_group_id"), QStringLiteral("grp-sunrise"));
    db->saveSetting(QStringLiteral("device_name"), QStringLiteral("Front desk"));
    db->saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
    (void)db->getDeviceId();
    const SettingsEnvironment env = SettingsWiring::forLocalDb(*db);

    std::unique_ptr<QWidget> window(themedWindow(true));
    std::unique_ptr<QWidget> plainWindow(themedWindow(false));
    auto* layout = static_cast<QVBoxLayout*>(window->layout());
    auto* plainLayout = static_cast<QVBoxLayout*>(plainWindow->layout());

    std::vector<double> page, bare, handed, floorThemed, floorPlain;
    std::vector<double> build, polish, layoutMs, paint, waited, earlyPaint;
    int earlyFrames = 0;
    int widgets = 0;
    for (int round = 0; round < rounds + 2; ++round) {
        // (a) The page to its first frame once loaded.
        timedApp()->spent.clear();
        QElapsedTimer timer;
        timer.start();
        SettingsScreen::Options options;
        options.environment = env;
        auto* screen = new SettingsScreen(std::move(options));
        const int framesAtStart = timedApp()->frames;
        int framesAtLoad = -1;
        double paintBeforeLoad = 0;
        QObject::connect(screen, &SettingsScreen::loadFinished, screen, [&framesAtLoad, &paintBeforeLoad] {
            framesAtLoad = timedApp()->frames;
            paintBeforeLoad = timedApp()->spent.paint;
        });
        layout->addWidget(screen);
        screen->show();
        while (framesAtLoad < 0)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        untilPainted(framesAtLoad);
        const double pageMs = msSince(timer);
        const TimedApplication::Spent spent = timedApp()->spent;
        const int framesBefore = framesAtLoad - framesAtStart;
        widgets = int(screen->findChildren<QWidget*>().size()) + 1;
        delete screen;
        QCoreApplication::processEvents();

        // (b) and (c), three of each, taking turns at going first: the first reads after the
        // page was closed meet colder caches than the ones after them.
        std::vector<double> bareMs, handedMs;
        for (int pass = 0; pass < 6; ++pass) {
            const bool bareNow = (pass % 4 == 0 || pass % 4 == 3);
            timer.restart();
            if (bareNow) {
                // (b) The bare reads.
                (void)env.getSetting(QStringLiteral("clinic_group_id"));
                (void)env.getSetting(QStringLiteral("device_name"));
                (void)env.deviceId();
                (void)env.isAdmin();
                (void)PendingDriveRebind::decode(env.getSetting(PendingDriveRebind::kSettingKey));
                (void)env.isAdmin();
                bareMs.push_back(msSince(timer));
            } else {
                // (c) The page's reads with their hand-off, from the UI thread back to it.
                QObject context;
                bool back = false;
                SettingsScreen::requestSettings(&context, env, SettingsScreen::State(),
                                                [&back](UiTask::Outcome<SettingsScreen::State>) { back = true; });
                while (!back)
                    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
                handedMs.push_back(msSince(timer));
            }
        }

        // (d) The floor.
        const double themedMs = plainPage(layout, widgets);
        const double plainMs = plainPage(plainLayout, widgets);
        if (round >= 2) {  // two warm-up rounds
            page.push_back(pageMs);
            bare.insert(bare.end(), bareMs.begin(), bareMs.end());
            handed.insert(handed.end(), handedMs.begin(), handedMs.end());
            floorThemed.push_back(themedMs);
            floorPlain.push_back(plainMs);
            build.push_back(spent.build);
            polish.push_back(spent.polish);
            layoutMs.push_back(spent.layout);
            paint.push_back(spent.paint);
            earlyPaint.push_back(paintBeforeLoad);
            earlyFrames = std::max(earlyFrames, framesBefore);
            waited.push_back(pageMs - spent.build - spent.layout - spent.paint - spent.other);
        }
    }
    const double a = median(page);
    const double b = median(bare);
    const double c = median(handed);
    const double d = median(floorThemed);
    const auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
    std::printf("(a) settings page open to painted: median %.2f ms over %d rounds (%d widgets)\n", a, rounds, widgets);
    std::printf("      page built %.2f ms (of which the widgets' style polish %.2f ms), layout requests %.2f ms, "
                "paint %.2f ms, the rest (page constructed, reads awaited) %.2f ms\n",
                median(build), median(polish), median(layoutMs), median(paint), median(waited));
    std::printf("      frames painted before the load was in: at most %d, median %.2f ms of the paint\n", earlyFrames,
                median(earlyPaint));
    std::printf("(b) bare settings reads:           median %.3f ms\n", b);
    std::printf("(c) the page's reads, handed off:  median %.3f ms (UI thread to UI thread)\n", c);
    std::printf("(d) floor, %d plain widgets:      median %.2f ms in the themed window (%.2f ms without a style sheet)\n",
                widgets, d, median(floorPlain));
    std::printf("(a)/(b) %.1fx   (c)/(b) %.2fx   (a)/(d) %.2fx\n", ratio(a, b), ratio(c, b), ratio(a, d));
    return 0;
}
