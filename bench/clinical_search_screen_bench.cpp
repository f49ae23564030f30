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
// a second figure stops when every hit of the answer has its card shown in the list.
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
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
    QApplication app(argc, argv);
    Database& db = *bench_clinic::clinic().db;

    PatientScreensEnvironment env;
    env.search = [&db](const QString& text, const QSet<ClinicalSearchEntity>& kinds) { return ClinicalSearch::query(db, text, kinds); };
    env.binding = [] { return PatientScreensEnvironment::Binding{}; };
    ClinicalSearchScreen screen(env);
    bool bare = false;
    int rounds = 10;
    for (int i = 1; i < argc; ++i) {
        if (QByteArrayView(argv[i]) == "--bare")
            bare = true;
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

    struct Kind {
        const char* name;
        const char* const* queries;
        size_t count;
    };
    const Kind kinds[] = {{"3_letter", bench_clinic::kThreeLetter, std::size(bench_clinic::kThreeLetter)},
                          {"6_letter", bench_clinic::kSixLetter, std::size(bench_clinic::kSixLetter)},
                          {"two_word", bench_clinic::kTwoWord, std::size(bench_clinic::kTwoWord)}};
    std::printf("keystroke to painted results, milliseconds (%d rounds%s)\n", rounds, bare ? ", no theme scope" : "");
    std::printf("  %-20s %20s %20s %20s\n", "", "first card painted", "every card shown", "query alone");
    for (const Kind& kind : kinds) {
        std::vector<double> painted;
        std::vector<double> whole;
        std::vector<double> alone;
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
                const auto start = std::chrono::steady_clock::now();
                type(line, text.back());
                while (!answered || screen.isLoading())
                    QApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 5);
                // The answer is on the page; the window system's own cycle lays the cards out,
                // shows them and paints them. The time stops when the paint pass that drew the
                // first card (or the no-results view) has returned.
                while (!paints.seen)
                    QApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 5);
                painted.push_back(sinceMs(start));
                paints.answered = nullptr;
                const qsizetype hits = screen.results() ? screen.results()->hits.size() : 0;
                while (shownCards(screen) < hits)
                    QApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 5);
                whole.push_back(sinceMs(start));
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
        const Stats w = summarise(whole);
        const Stats a = summarise(alone);
        std::printf("  %-20s %9.2f / %-8.2f %9.2f / %-8.2f %9.2f / %-8.2f\n", kind.name, p.median, p.p95, w.median, w.p95, a.median,
                    a.p95);
    }
    return 0;
}
