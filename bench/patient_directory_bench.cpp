// The patient directory as the receptionist types, on the clinic of 100,000 patients: from the
// read the directory starts once its 300 ms pause after the last keystroke is over to the first
// painted patient card, median and p95 over 3-letter, 6-letter and two-word queries, beside the
// bare full-text query (the patients_search MATCH with its 50-row limit) for the same texts in
// the same run. The page is shown offscreen at 1280x720 under a theme scope.

#include "runtime/clock.h"
#include "screens/directory/admin_dashboard_screen.h"
#include "services/patients/patient_record_reader.h"
#include "theme/app_theme_scope.h"
#include "widgets/clinical/clinical_text_field.h"

#include "bench_clinic.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

namespace {

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Stops the clock at the first paint of a patient card after it is armed.
class FirstCardPaint : public QObject {
public:
    bool armed = false;
    bool painted = false;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (armed && event->type() == QEvent::Paint && watched->objectName() == QLatin1String("patient-card")) {
            painted = true;
            armed = false;
        }
        return false;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    bench_clinic::Clinic& c = bench_clinic::clinic();
    c.db->execute(QStringLiteral("INSERT INTO patients_search (rowid, patient_name, mobile_number) "
                                 "SELECT id, patient_name, mobile_number FROM patients"));
    auto clock = std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {});
    auto reader = std::make_shared<PatientRecordReader>([&c] { return c.db; }, clock);

    // When the directory's read last ended (on its worker), to split the keystroke's time into
    // the read with its hand-offs, the cards, and the wait for the paint.
    QElapsedTimer clockOfRun;
    clockOfRun.start();
    std::atomic<qint64> readEndedNs{0};
    AdminDashboardScreen::Options options;
    options.env.readDirectory = [reader, &readEndedNs, &clockOfRun](const QString& q) {
        auto rows = reader->getPatientDirectory(q);
        readEndedNs = clockOfRun.nsecsElapsed();
        return rows;
    };
    options.env.binding = [] { return PatientDirectoryEnvironment::Binding{1, 1}; };
    options.env.rebinding = [] { return false; };
    auto* screen = new AdminDashboardScreen(std::move(options));
    auto* scope = new AppThemeScope(screen, 0, false);
    (void)scope;
    screen->resize(1280, 720);
    screen->show();
    FirstCardPaint watch;
    app.installEventFilter(&watch);
    {
        QEventLoop loop;
        QObject::connect(screen, &AdminDashboardScreen::loadFinished, &loop, &QEventLoop::quit);
        if (screen->loadInFlight())
            loop.exec();
    }

    std::vector<double> ours, bare, reads, toRead, toShown, toPaint;
    QLineEdit* editor = qobject_cast<QLineEdit*>(screen->searchField()->editor());
    for (int round = 0; round < 5; ++round) {
        for (const auto* list : {&bench_clinic::kThreeLetter, &bench_clinic::kSixLetter, &bench_clinic::kTwoWord}) {
            for (const char* text : *list) {
                const QString query = QString::fromUtf8(text);
                // The keystroke that completes the query; the pause after it is skipped.
                editor->setText(query);
                Q_EMIT editor->textEdited(query);
                screen->debounceTimer()->stop();
                QEventLoop loop;
                qint64 shownNs = 0;
                QObject::connect(screen, &AdminDashboardScreen::loadFinished, &loop, [&] {
                    shownNs = clockOfRun.nsecsElapsed();
                    loop.quit();
                });
                watch.painted = false;
                watch.armed = true;
                const qint64 startNs = clockOfRun.nsecsElapsed();
                screen->loadPatients(screen->currentQuery());
                loop.exec();
                while (!watch.painted && !screen->patients().isEmpty())
                    app.processEvents(QEventLoop::AllEvents, 5);
                const qint64 paintedNs = clockOfRun.nsecsElapsed();
                ours.push_back(double(paintedNs - startNs) / 1e6);
                toRead.push_back(double(readEndedNs.load() - startNs) / 1e6);
                toShown.push_back(double(shownNs - readEndedNs.load()) / 1e6);
                toPaint.push_back(double(paintedNs - shownNs) / 1e6);

                // The bare full-text query for the same text.
                QStringList pieces;
                for (const QString& p : query.split(u' ', Qt::SkipEmptyParts))
                    pieces << p + u'*';
                QElapsedTimer b;
                b.start();
                const auto rows = c.db->query(QStringLiteral("SELECT rowid FROM patients_search WHERE patients_search MATCH ? "
                                                             "ORDER BY rank LIMIT 50"),
                                              {pieces.join(u' ')});
                bare.push_back(double(b.nsecsElapsed()) / 1e6);
                (void)rows;
                // The directory's read alone (the store's query and mapping).
                QElapsedTimer r;
                r.start();
                (void)reader->getPatientDirectory(query);
                reads.push_back(double(r.nsecsElapsed()) / 1e6);
            }
        }
    }
    std::printf("directory keystroke to first painted card: median %.1f ms, p95 %.1f ms; bare FTS query: median %.1f ms, "
                "p95 %.1f ms; ratio of medians %.2fx (%zu queries)\n",
                percentile(ours, 0.5), percentile(ours, 0.95), percentile(bare, 0.5), percentile(bare, 0.95),
                percentile(bare, 0.5) > 0 ? percentile(ours, 0.5) / percentile(bare, 0.5) : 0.0, ours.size());
    std::printf("the directory read alone: median %.1f ms, p95 %.1f ms\n", percentile(reads, 0.5), percentile(reads, 0.95));
    std::printf("medians: to the read's end on its worker %.1f ms, then to the cards shown %.1f ms, then to the paint %.1f ms\n",
                percentile(toRead, 0.5), percentile(toShown, 0.5), percentile(toPaint, 0.5));
    delete screen;
    return 0;
}
