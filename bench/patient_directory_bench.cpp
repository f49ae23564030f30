// The patient directory as the receptionist types, on the clinic of 100,000 patients: from the
// read the directory starts once its 300 ms pause after the last keystroke is over to the end of
// the first paint pass of the window that shows the answer's cards, median and p95 over 3-letter,
// 6-letter and two-word queries, beside the bare full-text query for the same texts in the same
// run: the directory's own statement (the patients_search MATCH joined to the patients, its
// columns, "ORDER BY rank LIMIT 50") run and stepped to its end, and for comparison the MATCH
// alone returning the rowids. Whichever of the keystroke's read and the bare statements runs
// second finds the query's pages in the database's cache: they alternate, the bare statements
// right after one keystroke and right before the next, and the medians of each order are
// printed too. These figures are of the queries the index answers; the few it has no word for
// (the middle of a name), which the directory answers with its LIKE statement over the whole
// table, are given apart, against the MATCH and the LIKE statement that their read runs, and in
// one figure with the rest.
//
// The keystroke's own work (the loading view it shows) is laid out and painted before the clock
// starts, and the pause itself (the debounce's 300 ms) passes with the event loop running, as in
// use, so that what the keystroke set moving ("Import CSV" dimming, 120 ms) is at rest when the
// read starts; the bare statements follow a pause of the same length. "--no-pause" leaves both
// pauses out: the read starts as soon as the loading view is painted. The page is shown
// offscreen at 1280x720 under a theme scope.
//
//   build/bench/patient_directory_bench [rounds] [--no-pause] [--by-class] [--by-event] [--grab=FILE.png]
//
// It also prints a floor: the read's end (the read and its hand-offs) plus one paint pass of the
// same part of the window with the page's ground alone (the list hidden after the answer, in a
// pass of its own after the timed runs).
//
// "--by-class" adds the time inside paint events by the painted widget's class ("--by-class=armed":
// of the timed keystrokes only, by class, name and painted size); the rounds
// default to 5 (HALVYRA_BENCH_ROUNDS is read too). "--by-event" adds the time of the timed
// keystrokes' outermost events by receiver class and event type. "--grab=FILE.png" saves the
// window showing the answer to the first three-letter query at the end, to compare the look of
// two builds, painted whole, and as the answer's own paint passes left it (FILE-store.png).
//
// PERF_CTL and PERF_ACK: see `perfControl`.
//
// Each timed answer's frame is checked too: a card in view that shows another patient than the
// answer's is reported.

#include "runtime/clock.h"
#include "screens/directory/admin_dashboard_screen.h"
#include "screens/directory/patient_directory_card.h"
#include "widgets/clinical/patient_avatar.h"
#include "services/patients/patient_record_reader.h"
#include "theme/app_theme_scope.h"
#include "widgets/clinical/clinical_text_field.h"

#include "bench_clinic.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLayout>
#include <QLineEdit>
#include <QPaintEvent>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// With PERF_CTL (and PERF_ACK) naming the control (and acknowledgement) fifos of
// `perf record --control=fifo:CTL,ACK -D -1`, the recorder is enabled from an answer's arrival
// to its painted frame's end: a profile of the answers' own work on the window's thread.
void perfControl(const char* command)
{
    static FILE* const control = [] {
        const char* path = std::getenv("PERF_CTL");
        return path ? std::fopen(path, "w") : nullptr;
    }();
    static FILE* const ack = [] {
        const char* path = std::getenv("PERF_ACK");
        return path ? std::fopen(path, "r") : nullptr;
    }();
    if (!control)
        return;
    std::fputs(command, control);
    std::fflush(control);
    if (ack) {
        char reply[16];
        (void)std::fgets(reply, sizeof reply, ack);
    }
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

QString loadavg()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(f.readAll()).section(u' ', 0, 2);
}

// The application, watching the window thread: the end of the first paint pass of the window
// that painted a patient card once armed, the time inside paint passes and layout requests, and
// (on request) the time inside paint events by class.
class TracingApp : public QApplication {
public:
    using QApplication::QApplication;

    QWidget* window = nullptr;
    QElapsedTimer* clock = nullptr;
    bool armed = false;
    bool cardPainted = false;
    qint64 frameEndNs = 0;
    double paintMs = 0;
    double layoutMs = 0;
    double paintedPx = 0;  // the area of the window the armed keystroke's paint passes painted
    bool busy = false;
    bool byClass = false;
    bool armedOnly = false;  // "--by-class=armed": only paints of the keystroke being timed
    std::map<std::string, std::pair<int, double>> classes;

    // Set by the bench when the read ended; the first queued call delivered after it is the answer.
    const std::atomic<qint64>* readEndedNs = nullptr;
    qint64 startNs = 0;
    qint64 answerNs = 0;

    // "--by-event": the armed keystroke's outermost events by receiver class and event type.
    bool byEvent = false;
    int depth = 0;
    std::map<std::string, std::pair<int, double>> events;

    bool notify(QObject* receiver, QEvent* event) override
    {
        const bool outermost = byEvent && armed && depth == 0;
        const std::string name = outermost ? std::string(receiver->metaObject()->className()) + " " + std::to_string(int(event->type()))
                                           : std::string();
        QElapsedTimer t;
        t.start();
        ++depth;
        const bool done = notifyTraced(receiver, event);
        --depth;
        if (outermost) {
            auto& entry = events[name];
            ++entry.first;
            entry.second += double(t.nsecsElapsed()) / 1e6;
        }
        return done;
    }

    bool notifyTraced(QObject* receiver, QEvent* event)
    {
        const QEvent::Type type = event->type();
        if (type == QEvent::MetaCall && armed && answerNs == 0 && readEndedNs && readEndedNs->load() > startNs) {
            answerNs = clock->nsecsElapsed();
            perfControl("enable\n");
        }
        if (type == QEvent::Paint) {
            // The window's region, or the aurora's where it paints the page's ground itself (the
            // window beneath it then gets no paint event).
            if (armed && (receiver == window || (receiver->inherits("ClinicalAurora")
                                                 && static_cast<QWidget*>(receiver)->testAttribute(Qt::WA_OpaquePaintEvent))))
                for (const QRect& r : static_cast<QPaintEvent*>(event)->region())
                    paintedPx += double(r.width()) * r.height();
            if (armed && receiver->objectName() == QLatin1String("patient-card"))
                cardPainted = true;
            if (byClass && (armed || !armedOnly)) {
                QElapsedTimer t;
                t.start();
                const bool done = QApplication::notify(receiver, event);
                // Timed keystrokes only: each widget's name and painted size too.
                std::string name = receiver->metaObject()->className();
                if (armedOnly) {
                    const QRect r = static_cast<QPaintEvent*>(event)->rect();
                    if (!receiver->objectName().isEmpty())
                        name += " " + receiver->objectName().toStdString();
                    name += " " + std::to_string(r.width()) + "x" + std::to_string(r.height());
                    const int rects = static_cast<QPaintEvent*>(event)->region().rectCount();
                    if (rects > 1)
                        name += " (" + std::to_string(rects) + " rects)";
                }
                auto& entry = classes[name];
                ++entry.first;
                entry.second += double(t.nsecsElapsed()) / 1e6;
                return done;
            }
            return QApplication::notify(receiver, event);
        }
        const bool pass = type == QEvent::UpdateRequest && receiver == window;
        const bool layout = type == QEvent::LayoutRequest;
        if (!pass && !layout)
            return QApplication::notify(receiver, event);
        QElapsedTimer t;
        t.start();
        const bool done = QApplication::notify(receiver, event);
        const double ms = double(t.nsecsElapsed()) / 1e6;
        busy = true;
        (pass ? paintMs : layoutMs) += ms;
        if (pass && armed && cardPainted) {
            frameEndNs = clock->nsecsElapsed();
            armed = false;
            perfControl("disable\n");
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
// marker posted behind everything waiting (at most 100 turns).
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

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    TracingApp app(argc, argv);
    int rounds = qEnvironmentVariableIntValue("HALVYRA_BENCH_ROUNDS");
    if (rounds <= 0)
        rounds = 5;
    QString grabPath;
    bool noPause = false;  // "--no-pause": the read starts as soon as the loading view is painted
    for (int i = 1; i < argc; ++i) {
        if (QByteArrayView(argv[i]) == "--by-class")
            app.byClass = true;
        else if (QByteArrayView(argv[i]) == "--by-class=armed")
            app.byClass = app.armedOnly = true;
        else if (QByteArrayView(argv[i]) == "--no-pause")
            noPause = true;
        else if (QByteArrayView(argv[i]) == "--by-event")
            app.byEvent = true;
        else if (QByteArrayView(argv[i]).startsWith("--grab="))
            grabPath = QString::fromLocal8Bit(argv[i] + 7);
        else if (std::atoi(argv[i]) > 0)
            rounds = std::atoi(argv[i]);
    }
    bench_clinic::Clinic& c = bench_clinic::clinic();
    c.db->execute(QStringLiteral("INSERT INTO patients_search (rowid, patient_name, mobile_number) "
                                 "SELECT id, patient_name, mobile_number FROM patients"));
    auto clock = std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {});
    auto reader = std::make_shared<PatientRecordReader>([&c] { return c.db; }, clock);

    // When the directory's read last ended (where it ran), to split the keystroke's time into the
    // read with its hand-offs, the cards, and the wait for the paint.
    QElapsedTimer clockOfRun;
    clockOfRun.start();
    app.clock = &clockOfRun;
    std::atomic<qint64> readEndedNs{0};
    std::atomic<qint64> readStartedNs{0};
    AdminDashboardScreen::Options options;
    options.env.readDirectory = [reader, &readEndedNs, &readStartedNs, &clockOfRun](const QString& q) {
        readStartedNs = clockOfRun.nsecsElapsed();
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
    app.window = screen;
    {
        QEventLoop loop;
        QObject::connect(screen, &AdminDashboardScreen::loadFinished, &loop, &QEventLoop::quit);
        if (screen->loadInFlight())
            loop.exec();
    }
    settle(app);

    // The statement the directory's search runs, and the MATCH alone.
    const QString directorySql = QStringLiteral(
        "SELECT p.patient_number, p.patient_name, p.mobile_number, p.gender, p.city, p.profile_photo_path, "
        "p.display_number FROM patients p JOIN patients_search s ON p.id = s.rowid WHERE patients_search MATCH ? "
        "AND p.deleted_at IS NULL ORDER BY rank LIMIT 50");
    const QString matchSql =
        QStringLiteral("SELECT rowid FROM patients_search WHERE patients_search MATCH ? ORDER BY rank LIMIT 50");

    std::vector<double> ours, bare, match, reads, toStart, toRead, toAnswer, toShown, toPaint, paints, layouts, painted, groundPass;
    // Per query: 1 when the index answered it (its bare statement returned rows), and the bare
    // statements the directory's read ran for it (the MATCH, and the LIKE after an empty MATCH).
    std::vector<int> answered;
    std::vector<double> ran;
    app.readEndedNs = &readEndedNs;
    const QString loadBefore = loadavg();
    QLineEdit* editor = qobject_cast<QLineEdit*>(screen->searchField()->editor());
    // The bare statements for a query, and the directory read alone. They run after the
    // keystroke for one query and before it for the next: whichever runs second finds the
    // query's pages in the database's cache, so the order alternates.
    const auto bareRuns = [&](const QString& query) {
        // The bare full-text query for the same text: the directory's MATCH text.
        QStringList pieces;
        for (const QString& p : query.split(u' ', Qt::SkipEmptyParts))
            pieces << p + u'*';
        QElapsedTimer b;
        b.start();
        const bool byIndex = !c.db->query(directorySql, {pieces.join(u' ')}).isEmpty();
        bare.push_back(double(b.nsecsElapsed()) / 1e6);
        answered.push_back(byIndex ? 1 : 0);
        // A text the index has no word for is answered by the directory's LIKE statement, after
        // the MATCH: those two statements are what that keystroke's read runs.
        double likeMs = 0;
        if (!byIndex) {
            QStringList clauses;
            QList<SqlValue> args;
            for (const QString& w : query.split(u' ', Qt::SkipEmptyParts)) {
                clauses << QStringLiteral("(patient_name LIKE ? OR mobile_number LIKE ? OR patient_number LIKE ? OR "
                                          "contact_number LIKE ? OR locality LIKE ? OR city LIKE ?)");
                for (int i = 0; i < 6; ++i)
                    args << SqlValue(u'%' + w + u'%');
            }
            b.restart();
            (void)c.db->query(QStringLiteral("SELECT patient_number, patient_name, mobile_number, gender, city, "
                                             "profile_photo_path, display_number FROM patients WHERE ")
                                  + clauses.join(QStringLiteral(" AND "))
                                  + QStringLiteral(" AND deleted_at IS NULL ORDER BY patient_name ASC LIMIT 50"),
                              args);
            likeMs = double(b.nsecsElapsed()) / 1e6;
        }
        ran.push_back(bare.back() + likeMs);
        b.restart();
        (void)c.db->query(matchSql, {pieces.join(u' ')});
        match.push_back(double(b.nsecsElapsed()) / 1e6);
        // The directory's read alone (the store's query and mapping).
        QElapsedTimer r;
        r.start();
        (void)reader->getPatientDirectory(query);
        reads.push_back(double(r.nsecsElapsed()) / 1e6);
    };
    std::vector<int> bareFirstAt;  // per timed keystroke: 1 when its bare statements ran first
    for (int round = 0; round < rounds; ++round) {
        for (const auto* list : {&bench_clinic::kThreeLetter, &bench_clinic::kSixLetter, &bench_clinic::kTwoWord}) {
            for (const char* text : *list) {
                const QString query = QString::fromUtf8(text);
                // The keystroke that completes the query, and the pause after it: the loading view
                // it shows is laid out and painted, and what the keystroke set moving (the "Import
                // CSV" button dimming) comes to rest. The pause's timer is stopped; the bench
                // starts the read as it would.
                editor->setText(query);
                Q_EMIT editor->textEdited(query);
                const int pauseMs = screen->debounceTimer()->interval();
                screen->debounceTimer()->stop();
                // The bare statements come after a pause of the same length, so that neither side
                // starts on a machine the other has just warmed (after 300 ms idle the first
                // statement runs markedly slower).
                const auto pause = [&] {
                    if (noPause)
                        return;
                    QEventLoop idle;
                    QTimer::singleShot(pauseMs, &idle, &QEventLoop::quit);
                    idle.exec();
                };
                pause();
                settle(app);
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                const bool bareFirst = ours.size() % 2 == 1;
                bareFirstAt.push_back(bareFirst ? 1 : 0);
                if (bareFirst) {
                    bareRuns(query);
                    pause();
                    settle(app);
                }

                QEventLoop loop;
                qint64 shownNs = 0;
                QObject::connect(screen, &AdminDashboardScreen::loadFinished, &loop, [&] {
                    shownNs = clockOfRun.nsecsElapsed();
                    loop.quit();
                }, Qt::SingleShotConnection);
                app.cardPainted = false;
                app.armed = true;
                app.paintMs = app.layoutMs = app.paintedPx = 0;
                // What the pause's timer does when it fires.
                const qint64 startNs = clockOfRun.nsecsElapsed();
                app.startNs = startNs;
                app.answerNs = 0;
                screen->loadPatients(screen->currentQuery());
                if (screen->loadInFlight())
                    loop.exec();
                while (app.armed && !screen->patients().isEmpty())
                    app.processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 5);
                const qint64 paintedNs = app.frameEndNs;
                // Every card in view in that frame shows the answer's own patient.
                if (QWidget* list = screen->contentArea()->findChild<QWidget*>(QStringLiteral("directory-list"))) {
                    QLayout* rows = list->layout();
                    const QRect view(QPoint(0, 0), screen->size());
                    for (int i = 0; rows && i < rows->count(); ++i) {
                        auto* card = qobject_cast<PatientDirectoryCard*>(rows->itemAt(i)->widget());
                        if (!card || !card->isVisible())
                            continue;
                        const QRect at(card->mapTo(screen, QPoint(0, 0)), card->size());
                        if (!at.intersects(view))
                            continue;
                        const QString want = i < screen->patients().size()
                            ? screen->patients()[i].value(QStringLiteral("patient_name")).toString() : QString();
                        if (card->title() != want)
                            std::fprintf(stderr, "card %d in view at %d,%d %dx%d shows \"%s\", the answer's patient is \"%s\" (query %s, %d rows)\n", i,
                                         at.x(), at.y(), at.width(), at.height(),
                                         qPrintable(card->title()), qPrintable(want), text, int(screen->patients().size()));
                    }
                }
                if (screen->patients().isEmpty())
                    std::fprintf(stderr, "no patients for \"%s\"\n", text);
                ours.push_back(double(paintedNs - startNs) / 1e6);
                toStart.push_back(double(readStartedNs.load() - startNs) / 1e6);
                toRead.push_back(double(readEndedNs.load() - startNs) / 1e6);
                toAnswer.push_back(double(app.answerNs - readEndedNs.load()) / 1e6);
                toShown.push_back(double(shownNs - app.answerNs) / 1e6);
                toPaint.push_back(double(paintedNs - shownNs) / 1e6);
                paints.push_back(app.paintMs);
                layouts.push_back(app.layoutMs);
                painted.push_back(app.paintedPx / 1e6);

                if (!bareFirst) {
                    pause();
                    bareRuns(query);
                }
            }
        }
    }
    // Apart from the timed runs (so that they run as they always did): the least paint an answer
    // needs, the same part of the window painted with the page's ground alone (the list hidden
    // after each answer), one paint pass.
    for (const auto* list : {&bench_clinic::kThreeLetter, &bench_clinic::kSixLetter, &bench_clinic::kTwoWord}) {
        for (const char* text : *list) {
            const QString query = QString::fromUtf8(text);
            editor->setText(query);
            Q_EMIT editor->textEdited(query);
            screen->debounceTimer()->stop();
            settle(app);
            QEventLoop loop;
            QObject::connect(screen, &AdminDashboardScreen::loadFinished, &loop, &QEventLoop::quit, Qt::SingleShotConnection);
            screen->loadPatients(screen->currentQuery());
            if (screen->loadInFlight())
                loop.exec();
            settle(app);
            if (QWidget* shown = screen->contentArea()->findChild<QWidget*>(QStringLiteral("directory-list"))) {
                app.paintMs = 0;
                shown->hide();
                settle(app);
                groundPass.push_back(app.paintMs);
                shown->show();
                settle(app);
            }
        }
    }
    // The figures below are of the queries the full-text index answers. A query it has no word
    // for ("eet", the middle of names) is answered by the LIKE statement over the whole table,
    // tens of milliseconds, while its bare MATCH returns nothing at once: in one median with the
    // others it would raise the keystroke's side and lower the statement's. Those queries are
    // given apart, against the two statements their read runs.
    std::vector<double> fallbackOurs, fallbackRan;
    for (size_t i = 0; i < ours.size() && i < answered.size(); ++i)
        if (!answered[i]) {
            fallbackOurs.push_back(ours[i]);
            fallbackRan.push_back(ran[i]);
        }
    const std::vector<double> allOurs = ours, allBare = bare;
    const auto keepAnswered = [&](auto& v) {
        size_t at = 0;
        for (size_t i = 0; i < v.size(); ++i)
            if (i >= answered.size() || answered[i])
                v[at++] = v[i];
        v.resize(at);
    };
    for (auto* v : {&ours, &bare, &match, &reads, &toStart, &toRead, &toAnswer, &toShown, &toPaint, &paints, &layouts, &painted})
        keepAnswered(*v);
    keepAnswered(bareFirstAt);
    std::printf("directory keystroke to the painted list: median %.1f ms, p95 %.1f ms; bare FTS query (the directory's "
                "statement): median %.1f ms, p95 %.1f ms; ratio of medians %.2fx (%zu queries the index answers, load %s -> %s)\n",
                percentile(ours, 0.5), percentile(ours, 0.95), percentile(bare, 0.5), percentile(bare, 0.95),
                percentile(bare, 0.5) > 0 ? percentile(ours, 0.5) / percentile(bare, 0.5) : 0.0, ours.size(),
                qPrintable(loadBefore), qPrintable(loadavg()));
    std::printf("every query, the %zu the LIKE statement answers among them: keystroke median %.1f ms, bare FTS query "
                "median %.1f ms, ratio of medians %.2fx (%zu queries)\n",
                fallbackOurs.size(), percentile(allOurs, 0.5), percentile(allBare, 0.5),
                percentile(allBare, 0.5) > 0 ? percentile(allOurs, 0.5) / percentile(allBare, 0.5) : 0.0, allOurs.size());
    if (!fallbackOurs.empty())
        std::printf("the queries the LIKE statement answers: keystroke median %.1f ms, the MATCH and the LIKE statement "
                    "median %.1f ms, ratio of medians %.2fx (%zu queries)\n",
                    percentile(fallbackOurs, 0.5), percentile(fallbackRan, 0.5),
                    percentile(fallbackRan, 0.5) > 0 ? percentile(fallbackOurs, 0.5) / percentile(fallbackRan, 0.5) : 0.0,
                    fallbackOurs.size());
    {
        const auto of = [&](const std::vector<double>& v, int first) {
            std::vector<double> out;
            for (size_t i = 0; i < v.size() && i < bareFirstAt.size(); ++i)
                if (bareFirstAt[i] == first)
                    out.push_back(v[i]);
            return percentile(out, 0.5);
        };
        const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        std::printf("by order (medians): bare statements right after the keystroke: keystroke %.1f ms, bare %.1f ms, %.2fx; "
                    "right before it: keystroke %.1f ms, bare %.1f ms, %.2fx\n",
                    of(ours, 0), of(bare, 0), ratio(of(ours, 0), of(bare, 0)), of(ours, 1), of(bare, 1),
                    ratio(of(ours, 1), of(bare, 1)));
        std::printf("by order (medians): the keystroke's read's end %.2f ms after, %.2f ms before; its answer after the "
                    "read %.2f ms after, %.2f ms before\n",
                    of(toRead, 0), of(toRead, 1), of(toShown, 0) + of(toPaint, 0), of(toShown, 1) + of(toPaint, 1));
    }
    std::printf("the MATCH alone (rowids): median %.1f ms, p95 %.1f ms (ratio %.2fx); the directory read alone: median "
                "%.1f ms, p95 %.1f ms\n",
                percentile(match, 0.5), percentile(match, 0.95),
                percentile(match, 0.5) > 0 ? percentile(ours, 0.5) / percentile(match, 0.5) : 0.0, percentile(reads, 0.5),
                percentile(reads, 0.95));
    std::printf("medians: to the read's start on the pool %.2f ms, ", percentile(toStart, 0.5));
    std::printf("to the read's end %.1f ms, then to the answer on the window's thread %.2f ms, then to the cards "
                "shown %.1f ms, then to the painted frame's end %.1f ms; inside paint passes %.1f ms (%.2f Mpx of the window), "
                "layout requests %.1f ms\n",
                percentile(toRead, 0.5), percentile(toAnswer, 0.5), percentile(toShown, 0.5), percentile(toPaint, 0.5), percentile(paints, 0.5),
                percentile(painted, 0.5), percentile(layouts, 0.5));
    std::printf("floor: the read's end %.1f ms plus one paint pass of the list's part of the window with the page's "
                "ground alone %.2f ms = %.1f ms, %.2fx the bare statement\n",
                percentile(toRead, 0.5), percentile(groundPass, 0.5), percentile(toRead, 0.5) + percentile(groundPass, 0.5),
                percentile(bare, 0.5) > 0 ? (percentile(toRead, 0.5) + percentile(groundPass, 0.5)) / percentile(bare, 0.5)
                                          : 0.0);
    // A table of counts and times, the longest first.
    const auto table = [](const char* title, const std::map<std::string, std::pair<int, double>>& of, int nameWidth) {
        std::vector<std::pair<std::string, std::pair<int, double>>> rows(of.begin(), of.end());
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
        std::printf("%s: count, ms\n", title);
        for (const auto& [name, entry] : rows)
            std::printf("  %-*s %8d %10.2f\n", nameWidth, name.c_str(), entry.first, entry.second);
    };
    if (app.byClass)
        table("paint events by class over the whole run", app.classes, 40);
    if (app.byEvent)
        table("the timed keystrokes' outermost events by receiver class and event type", app.events, 50);
    if (!grabPath.isEmpty()) {
        const QString query = QString::fromUtf8(bench_clinic::kThreeLetter[0]);
        editor->setText(query);
        Q_EMIT editor->textEdited(query);
        screen->debounceTimer()->stop();
        settle(app);
        QEventLoop loop;
        QObject::connect(screen, &AdminDashboardScreen::loadFinished, &loop, &QEventLoop::quit, Qt::SingleShotConnection);
        screen->loadPatients(screen->currentQuery());
        if (screen->loadInFlight())
            loop.exec();
        settle(app);
        if (!screen->grab().save(grabPath))
            std::fprintf(stderr, "could not save %s\n", qPrintable(grabPath));
        // The window as the answer's own paint passes left it, read from the offscreen screen
        // (the grab above paints the window again, whole).
        const qsizetype dot = grabPath.lastIndexOf(u'.');
        const QString storePath = dot < 0 ? grabPath + QStringLiteral("-store")
                                          : grabPath.left(dot) + QStringLiteral("-store") + grabPath.mid(dot);
        if (!screen->screen()->grabWindow(screen->winId()).save(storePath))
            std::fprintf(stderr, "could not save %s\n", qPrintable(storePath));
    }
    delete screen;
    return 0;
}
