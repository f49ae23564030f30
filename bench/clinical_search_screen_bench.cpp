// Search as the receptionist types, on the real search page over the clinic of 100,000
// patients: from the key event of the last letter of a query to the painted result list, median
// and p95 for 3-letter, 6-letter and two-word queries, beside the query alone
// (ClinicalSearch::query) for the same texts in the same run.
//
// The page is shown offscreen at 1280x720. The letters before the last are typed with the
// debounce held back; the page's 140 ms pause after the last keystroke is set to zero here, so
// the figure is the work the program does for a keystroke (query on the pool, answer on the
// window's thread, result cards laid out, shown and painted by the event loop's own cycle), not
// the pause it waits on purpose. The clock stops when the first result card has been painted.

#include "screens/patients/clinical_search_screen.h"
#include "services/clinical_search/clinical_search.h"
#include "widgets/clinical/clinical_line_edit.h"
#include "widgets/clinical/clinical_text_field.h"

#include "bench_clinic.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLayout>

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
            // Only what the page shows now: the views of an earlier answer wait for deletion
            // outside the layout and may still be painted once.
            auto* widget = qobject_cast<QWidget*>(watched);
            if (widget && widget->parentWidget() == area && area->layout()->indexOf(widget) >= 0)
                seen = true;
        }
        return false;
    }
};

double sinceMs(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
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
    screen.resize(1280, 720);
    screen.show();
    QApplication::processEvents();
    screen.debounceTimer()->setInterval(0);
    ClinicalLineEdit* line = screen.searchField()->lineEditor();
    PaintWatch paints;
    paints.area = screen.resultArea();
    app.installEventFilter(&paints);

    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    struct Kind {
        const char* name;
        const char* const* queries;
        size_t count;
    };
    const Kind kinds[] = {{"3_letter", bench_clinic::kThreeLetter, std::size(bench_clinic::kThreeLetter)},
                          {"6_letter", bench_clinic::kSixLetter, std::size(bench_clinic::kSixLetter)},
                          {"two_word", bench_clinic::kTwoWord, std::size(bench_clinic::kTwoWord)}};
    std::printf("keystroke to painted results, milliseconds   median / p95        query alone median / p95   (%d rounds)\n", rounds);
    for (const Kind& kind : kinds) {
        std::vector<double> painted;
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

                const auto queryStart = std::chrono::steady_clock::now();
                const auto results = ClinicalSearch::query(db, text);
                alone.push_back(sinceMs(queryStart));
                if (screen.shownState() != QStringLiteral("results") && results.total > 0)
                    std::fprintf(stderr, "unexpected page state %s for \"%s\"\n", qPrintable(screen.shownState()), kind.queries[q]);
            }
        }
        const Stats p = summarise(painted);
        const Stats a = summarise(alone);
        std::printf("  %-40s %8.2f / %-8.2f %14.2f / %-8.2f\n", kind.name, p.median, p.p95, a.median, a.p95);
    }
    return 0;
}
