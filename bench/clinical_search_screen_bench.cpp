// Search as the receptionist types, on the real search page over the clinic of 100,000
// patients: from the key event of the last letter of a query to the painted result list, median
// and p95 for 3-letter, 6-letter and two-word queries, beside the query alone
// (ClinicalSearch::query) for the same texts in the same run.
//
// The page is shown offscreen at 1280x720. The letters before the last are typed with the
// debounce held back; the page's 140 ms pause after the last keystroke is set to zero here, so
// the figure is the work the program does for a keystroke (query on the pool, answer on the
// window's thread, result cards laid out, shown and painted by the event loop's own cycle), not
// the pause it waits on purpose. The clock stops when the first result card has been painted;
// a second figure stops when every hit of the answer has its card shown in the list, and a
// third when the page has settled after that (the paint that follows the last card shown has
// returned and nothing more is waiting to be laid out or painted).
//
// A second table shows where the window thread's time went, as means per keystroke over the
// same queries: paint passes of the window, the area they painted (the page's region, in
// megapixels), the time spent in them, and the time in layout requests; once up to the first
// painted card and once after it until the page settled.
//
// The page runs under a theme scope with its style sheet, as under the program's window;
// "--bare" leaves the scope out. With HALVYRA_SCREENSHOT_DIR set, the page with the first
// 3-letter query's answer is saved there in both palettes at 1280x720 and 800x600, at the top
// and scrolled to its end.

#include "screens/patients/clinical_search_screen.h"
#include "screens/patients/clinical_search_hit_card.h"
#include "services/clinical_search/clinical_search.h"
#include "theme/app_theme_scope.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_line_edit.h"
#include "widgets/clinical/clinical_text_field.h"

#include "bench_clinic.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLayout>
#include <QPaintEvent>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

struct Stats {
    double median = 0;
    double p95 = 0;
};

Stats summarise(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    Stats s;
    if (ms.empty())
        return s;
    s.median = ms[ms.size() / 2];
    s.p95 = ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.95))];
    return s;
}

// A key typed into the field as the window system delivers it: press, then release.
void type(QWidget* target, QChar c)
{
    const int key = c == u' ' ? int(Qt::Key_Space) : int(c.toUpper().unicode());
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(c));
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
}

// Sees the paint of a result: a hit card or the search state view inside the result area.
// Armed from the keystroke, it counts only paints made once the answer is on the page: a page
// that updates widgets it already shows may paint them in the same pass of the event loop that
// delivered the answer.
class PaintWatch : public QObject {
public:
    QWidget* area = nullptr;
    const bool* answered = nullptr;
    bool seen = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (answered && *answered && !seen && event->type() == QEvent::Paint) {
            // A hit card or the state message that the area shows now.
            auto* widget = qobject_cast<QWidget*>(watched);
            if (widget && area->isAncestorOf(widget) && widget->isVisibleTo(area) &&
                (qobject_cast<ClinicalSearchHitCard*>(widget) || widget->objectName() == QLatin1String("search-state")))
                seen = true;
        }
        return false;
    }
};

// The application, counting what the window thread does while a keystroke is being answered:
// paint passes of the window (the time inside them and the area of the page they painted) and
// layout requests (the time inside them).
class TracingApp : public QApplication {
public:
    using QApplication::QApplication;

    struct Totals {
        int passes = 0;
        double paintMs = 0;
        double layoutMs = 0;
        double area = 0;
    };
    QWidget* window = nullptr;
    QWidget* page = nullptr;
    Totals totals;
    // With "--by-class": the time inside paint events by the painted widget's class.
    bool byClass = false;
    std::map<std::string, std::pair<int, double>> classes;
    // With "--timeline": each paint pass and layout request of the keystroke being recorded,
    // from the keystroke on (ms), with its length and, for a pass, the area it painted.
    bool recording = false;
    std::chrono::steady_clock::time_point origin;
    std::vector<std::string> timeline;
    int depth = 0;
    // Set whenever a paint pass or a layout request was delivered.
    bool busy = false;

    bool notify(QObject* receiver, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if (type == QEvent::Paint && receiver == page) {
            for (const QRect& r : static_cast<QPaintEvent*>(event)->region())
                totals.area += double(r.width()) * r.height();
        }
        if (byClass && type == QEvent::Paint) {
            const auto start = std::chrono::steady_clock::now();
            const bool done = QApplication::notify(receiver, event);
            auto& entry = classes[receiver->metaObject()->className()];
            ++entry.first;
            entry.second += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            return done;
        }
        const bool pass = type == QEvent::UpdateRequest && receiver == window;
        const bool layout = type == QEvent::LayoutRequest;
        if (depth > 0 || (!pass && !layout))
            return QApplication::notify(receiver, event);
        ++depth;
        const double areaBefore = totals.area;
        const auto start = std::chrono::steady_clock::now();
        const bool done = QApplication::notify(receiver, event);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        --depth;
        busy = true;
        if (recording) {
            char line[160];
            std::snprintf(line, sizeof line, "    %7.2f %-14s %6.2f ms%s", std::chrono::duration<double, std::milli>(start - origin).count(),
                          pass ? "paint pass" : "layout request", ms,
                          pass ? qPrintable(QStringLiteral(", %1 kpx").arg((totals.area - areaBefore) / 1000, 0, 'f', 0)) : "");
            timeline.push_back(line);
        }
        if (pass) {
            ++totals.passes;
            totals.paintMs += ms;
        } else {
            totals.layoutMs += ms;
        }
        return done;
    }
};

// Delivered after every event of normal or low priority posted before it.
class Marker : public QObject {
public:
    bool seen = false;

protected:
    bool event(QEvent* event) override
    {
        if (event->type() != QEvent::User)
            return QObject::event(event);
        seen = true;
        return true;
    }
};

// Turns the event loop until a turn delivers neither a paint pass nor a layout request before a
// marker posted behind everything waiting (at most 100 turns: an animation never settles).
void settle(TracingApp& app)
{
    Marker marker;
    for (int turn = 0; turn < 100; ++turn) {
        app.busy = false;
        marker.seen = false;
        QCoreApplication::postEvent(&marker, new QEvent(QEvent::User), Qt::LowEventPriority - 1);
        while (!marker.seen)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 5);
        if (!app.busy)
            return;
    }
}

double sinceMs(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The hit cards the list shows now.
qsizetype shownCards(ClinicalSearchScreen& screen)
{
    qsizetype n = 0;
    for (ClinicalSearchHitCard* card : screen.resultArea()->findChildren<ClinicalSearchHitCard*>())
        n += card->isVisibleTo(&screen) ? 1 : 0;
    return n;
}

void saveShots(ClinicalSearchScreen& screen, AppThemeScope* scope, const QString& dir)
{
    QDir().mkpath(dir);
    // The scaffold makes its scroll view again when the width class changes.
    const auto scroll = [&screen] { return screen.findChild<ClinicalScaffold*>()->pageScroll(); };
    for (const QSize size : {QSize(1280, 720), QSize(800, 600)}) {
        screen.resize(size);
        for (bool dark : {false, true}) {
            if (scope)
                scope->setDark(dark, false);
            for (bool end : {false, true}) {
                QApplication::processEvents();
                QApplication::processEvents();
                if (QScrollArea* view = scroll())
                    view->verticalScrollBar()->setValue(end ? view->verticalScrollBar()->maximum() : 0);
                QApplication::processEvents();
                screen.grab().save(dir + QStringLiteral("/search-%1x%2-%3-%4.png")
                                             .arg(size.width())
                                             .arg(size.height())
                                             .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"),
                                                  end ? QStringLiteral("end") : QStringLiteral("top")));
            }
        }
    }
    if (scope)
        scope->setDark(false, false);
    screen.resize(1280, 720);
    QApplication::processEvents();
    if (QScrollArea* view = scroll())
        view->verticalScrollBar()->setValue(0);
    QApplication::processEvents();
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    TracingApp app(argc, argv);
    Database& db = *bench_clinic::clinic().db;

    PatientScreensEnvironment env;
    env.search = [&db](const QString& text, const QSet<ClinicalSearchEntity>& kinds) { return ClinicalSearch::query(db, text, kinds); };
    env.binding = [] { return PatientScreensEnvironment::Binding{}; };
    ClinicalSearchScreen screen(env);
    bool bare = false;
    bool timeline = false;
    int rounds = 10;
    for (int i = 1; i < argc; ++i) {
        if (QByteArrayView(argv[i]) == "--bare")
            bare = true;
        else if (QByteArrayView(argv[i]) == "--by-class")
            app.byClass = true;
        else if (QByteArrayView(argv[i]) == "--timeline")
            timeline = true;
        else
            rounds = std::max(1, std::atoi(argv[i]));
    }
    AppThemeScope* scope = bare ? nullptr : new AppThemeScope(&screen, 0, false);
    screen.resize(1280, 720);
    screen.show();
    QApplication::processEvents();
    screen.debounceTimer()->setInterval(0);
    ClinicalLineEdit* line = screen.searchField()->lineEditor();
    PaintWatch paints;
    paints.area = screen.resultArea();
    app.installEventFilter(&paints);
    app.window = &screen;
    app.page = screen.findChild<ClinicalScaffold*>();

    struct Kind {
        const char* name;
        const char* const* queries;
        size_t count;
    };
    const Kind kinds[] = {{"3_letter", bench_clinic::kThreeLetter, std::size(bench_clinic::kThreeLetter)},
                          {"6_letter", bench_clinic::kSixLetter, std::size(bench_clinic::kSixLetter)},
                          {"two_word", bench_clinic::kTwoWord, std::size(bench_clinic::kTwoWord)}};
    std::printf("keystroke to painted results, milliseconds (%d rounds%s)\n", rounds, bare ? ", no theme scope" : "");
    std::printf("  %-20s %20s %20s %20s %20s\n", "", "first card painted", "every card shown", "page settled", "query alone");
    struct Where {
        const char* name;
        TracingApp::Totals head;
        TracingApp::Totals tail;
        int count = 0;
    };
    std::vector<Where> where;
    for (const Kind& kind : kinds) {
        std::vector<double> painted;
        std::vector<double> whole;
        std::vector<double> settled;
        std::vector<double> alone;
        Where w{kind.name, {}, {}, 0};
        for (int round = 0; round < rounds; ++round) {
            for (size_t q = 0; q < kind.count; ++q) {
                const QString text = QString::fromUtf8(kind.queries[q]);
                screen.searchField()->setText(QString());
                screen.run(QString());
                QApplication::processEvents();
                // The cards of the last answer go as the program's event loop would drop them
                // (processEvents alone leaves deferred deletions waiting).
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                for (qsizetype i = 0; i + 1 < text.size(); ++i) {
                    type(line, text.at(i));
                    screen.debounceTimer()->stop();
                }
                bool answered = false;
                QObject::connect(&screen, &ClinicalSearchScreen::queryFinished, &screen, [&] { answered = true; },
                                 Qt::SingleShotConnection);
                paints.answered = &answered;
                paints.seen = false;
                app.totals = {};
                app.recording = timeline && round == rounds - 1 && q == 0;
                app.timeline.clear();
                const auto start = std::chrono::steady_clock::now();
                app.origin = start;
                type(line, text.back());
                while (!answered || screen.isLoading())
                    QApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 5);
                // The answer is on the page; the window system's own cycle lays the cards out,
                // shows them and paints them. The time stops when the paint pass that drew the
                // first card (or the no-results view) has returned.
                while (!paints.seen)
                    QApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 5);
                painted.push_back(sinceMs(start));
                const TracingApp::Totals head = app.totals;
                paints.answered = nullptr;
                const qsizetype hits = screen.results() ? screen.results()->hits.size() : 0;
                while (shownCards(screen) < hits)
                    QApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 5);
                whole.push_back(sinceMs(start));
                settle(app);
                settled.push_back(sinceMs(start));
                if (app.recording) {
                    std::printf("  \"%s\": first card painted at %.2f, every card shown at %.2f, settled at %.2f\n", kind.queries[q],
                                painted.back(), whole.back(), settled.back());
                    for (const std::string& l : app.timeline)
                        std::printf("%s\n", l.c_str());
                    app.recording = false;
                }
                const TracingApp::Totals all = app.totals;
                w.head.passes += head.passes;
                w.head.paintMs += head.paintMs;
                w.head.layoutMs += head.layoutMs;
                w.head.area += head.area;
                w.tail.passes += all.passes - head.passes;
                w.tail.paintMs += all.paintMs - head.paintMs;
                w.tail.layoutMs += all.layoutMs - head.layoutMs;
                w.tail.area += all.area - head.area;
                ++w.count;
                if (round == 0 && q == 0 && kind.queries == bench_clinic::kThreeLetter && !qEnvironmentVariableIsEmpty("HALVYRA_SCREENSHOT_DIR"))
                    saveShots(screen, scope, qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR"));

                const auto queryStart = std::chrono::steady_clock::now();
                const auto results = ClinicalSearch::query(db, text);
                alone.push_back(sinceMs(queryStart));
                if (screen.shownState() != QStringLiteral("results") && results.total > 0)
                    std::fprintf(stderr, "unexpected page state %s for \"%s\"\n", qPrintable(screen.shownState()), kind.queries[q]);
            }
        }
        const Stats p = summarise(painted);
        const Stats ww = summarise(whole);
        const Stats s = summarise(settled);
        const Stats a = summarise(alone);
        std::printf("  %-20s %9.2f / %-8.2f %9.2f / %-8.2f %9.2f / %-8.2f %9.2f / %-8.2f\n", kind.name, p.median, p.p95, ww.median,
                    ww.p95, s.median, s.p95, a.median, a.p95);
        where.push_back(w);
    }
    std::printf("window thread per keystroke, means: paint passes, painted megapixels, paint ms, layout ms\n");
    std::printf("  %-20s %34s %34s\n", "", "to the first painted card", "after it, until settled");
    for (const Where& w : where) {
        const double n = std::max(1, w.count);
        std::printf("  %-20s %6.2f %8.2f %8.2f %8.2f   %6.2f %8.2f %8.2f %8.2f\n", w.name, w.head.passes / n, w.head.area / n / 1e6,
                    w.head.paintMs / n, w.head.layoutMs / n, w.tail.passes / n, w.tail.area / n / 1e6, w.tail.paintMs / n,
                    w.tail.layoutMs / n);
    }
    if (app.byClass) {
        std::vector<std::pair<std::string, std::pair<int, double>>> rows(app.classes.begin(), app.classes.end());
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
        std::printf("paint events by class over the whole run: count, ms\n");
        for (const auto& [name, entry] : rows)
            std::printf("  %-40s %8d %10.2f\n", name.c_str(), entry.first, entry.second);
    }
    return 0;
}
