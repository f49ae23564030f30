// A plain program: the patient record hub from push to the settled record (row, 300 documents,
// 150 appointments, the page laid out) and the timeline of 500 rows, beside the same reads done
// bare through the database in the same run; then a page turn of the document viewer on a sealed
// 4000x3000 JPEG beside QImageReader's scaled decode of the plain file. Offscreen, on the
// encrypted clinic file the program opens. Alternating rounds (7, or HALVYRA_BENCH_ROUNDS); prints
// milliseconds (medians), the ratio of each round and the load.

#include "bench_ab.h"
#include "bench_device.h"
#include "screens/patient_hub/patient_detail_screen.h"
#include "screens/patient_hub/patient_document_viewer.h"
#include "screens/patient_hub/patient_timeline_screen.h"
#include "screens/patients/patient_screens_wiring.h"
#include "services/clinical_search/clinical_search.h"
#include "services/local_db/local_db_media_environment.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/media/clinical_media_store.h"
#include "services/media/local_document_store.h"
#include "services/storage_path_manager.h"
#include "services/patients/patient_records.h"
#include "services/visits/appointment_records.h"
#include "storage/database.h"
#include "theme/app_theme_scope.h"
#include "utils/clinic_date_time.h"
#include "widgets/clinical/clinical_lazy_column.h"
#include "services/media/clinical_media_image.h"
#include "widgets/clinical/clinical_navigator.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QTimer>
#include <QEventLoop>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

// Waits between events as the program's own event loop does: a wait that spun would take a core
// from the worker thread it waits for (the machine is shared and busy). The tick wakes it for a
// condition that no event announces.
template <typename Condition>
void waitFor(Condition condition)
{
    QTimer tick;
    tick.start(5);
    while (!condition())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// A popped screen is deleted later: delete it now, so that no round pays for the one before.
void settlePop()
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QByteArray jpeg(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    for (int y = 0; y < h; y += 50)
        p.fillRect(0, y, w, 50, QColor::fromHsv((y / 50 * 7) % 360, 120, 200));
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 90);
    return bytes;
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    bench_device::Device device;
    auto service = device.service();
    service->init();
    ClinicalMediaStore::bind(std::make_shared<LocalDbMediaEnvironment>(*service));
    TenantBindingRecord binding;
    binding.clinicCode = QStringLiteral("CLINIC7");
    binding.tenantNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
    binding.mediaStorageKeys = QStringLiteral("[\"CLINIC7\"]");
    service->tenantBindingRecords().write(binding);
    service->saveSetting(QStringLiteral("local_data_tenant_namespace"), *binding.tenantNamespace);
    (void)service->getDeviceId();
    PatientScreensEnvironment env = PatientScreensWiring::forLocalDb(*service);
    const QString number = QStringLiteral("P1234");
    SyncStoredRow patient;
    patient.insert(QStringLiteral("patient_number"), SyncStoredValue(number));
    patient.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Asha Rao")));
    env.records()->upsertPatient(patient);
    const QByteArray small = jpeg(64, 48);
    for (int i = 0; i < 300; ++i)
        env.fileDocument(number, small, QString());
    auto binding2 = service->records().captureBinding();
    QList<AppointmentRecords::NewAppointment> appointments;
    for (int i = 0; i < 150; ++i)
        appointments.append({.date = ClinicDateTime::local(2027, 1 + i % 12, 1 + i % 27, 10, 0),
                             .id = QStringLiteral("a-%1").arg(i),
                             .notes = QStringLiteral("Follow-up"),
                             .patientId = number,
                             .patientMobile = QString(),
                             .patientName = QStringLiteral("Asha Rao"),
                             .appointmentTime = QStringLiteral("10:00"),
                             .recurrenceRule = QString(),
                             .recurrenceGroup = QString()});
    service->records().appointments().insertAppointments(appointments, *binding2);
    env.hub.prepareWrites();

    QWidget window;
    window.resize(1280, 800);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* nav = new ClinicalNavigator;
    layout->addWidget(nav);
    new AppThemeScope(&window, 0, false);
    nav->push(new QWidget);
    window.show();

    const int count = bench_ab::rounds(7);
    int rows = 0;
    int pageBuilds = 0;  // of the last push: the loading view, then the record page once
    const bench_ab::Rounds hub = bench_ab::alternate(
        count,
        [&] {
            QElapsedTimer phase;
            phase.start();
            timespec c0{};
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
            auto* screen = new PatientDetailScreen(env, number);
            nav->push(screen);
            const double pushed = phase.nsecsElapsed() / 1e6;
            waitFor([&] { return screen->shownView() == QLatin1String("record"); });
            const double record = phase.nsecsElapsed() / 1e6;
            waitFor([&] { return screen->relatedLoads() > 0 && screen->documents().size() == 300
                                 && screen->appointments().size() == 150 && !screen->relatedRecordsFailed()
                                 && screen->shownView() == QLatin1String("record"); });
            const double loaded = phase.nsecsElapsed() / 1e6;
            QCoreApplication::processEvents();
            const double settled = phase.nsecsElapsed() / 1e6;
            screen->page()->grab();  // laid out and painted
            timespec c1{};
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
            if (qEnvironmentVariableIsSet("HALVYRA_BENCH_PHASES"))
                std::printf("  phases: pushed %.1f, record %.1f, loaded %.1f, settled %.1f, painted %.1f ms; cpu %.1f ms; "
                            "%lld widgets; %d page builds\n",
                            pushed, record, loaded, settled, phase.nsecsElapsed() / 1e6,
                            (c1.tv_sec - c0.tv_sec) * 1e3 + (c1.tv_nsec - c0.tv_nsec) / 1e6,
                            static_cast<long long>(screen->findChildren<QWidget*>().size()), screen->pageBuilds());
            pageBuilds = screen->pageBuilds();
            nav->pop();
            settlePop();
        },
        [&] {
            (void)env.records()->reader().getPatientByAlias(number);
            (void)service->localDocuments().getLocalDocumentsForPatient(number);
            (void)service->records().appointments().getAppointmentsForPatient(number);
        });
    // The timeline reads bills, appointments, documents and messages: 50 more documents make its
    // 500 rows (the hub's rounds above had their 300).
    for (int i = 0; i < 50; ++i)
        env.fileDocument(number, small, QString());
    const bench_ab::Rounds timeline = bench_ab::alternate(
        count,
        [&] {
            auto* list = new PatientTimelineScreen(env, number, QStringLiteral("Asha Rao"));
            nav->push(list);
            waitFor([&] { return list->shownState() == QLatin1String("rows"); });
            list->grab();
            rows = int(list->hits()->size());
            if (qEnvironmentVariableIsSet("HALVYRA_BENCH_PHASES")) {
                // What the rest costs, once scrolled to the end.
                QElapsedTimer all;
                all.start();
                for (ClinicalLazyColumn* column : list->findChildren<ClinicalLazyColumn*>())
                    column->buildAll();
                QCoreApplication::processEvents();
                list->grab();
                std::printf("  timeline: every row made and painted %.1f ms more\n", all.nsecsElapsed() / 1e6);
            }
            nav->pop();
            settlePop();
        },
        [&] { (void)ClinicalSearch::timelineFor(*service->database(), number); });
    std::printf("timeline rows: %d\n", rows);
    // The goal is 2x the bare reads plus 150 ms for the layout: the margin left is printed.
    bench_ab::print("hub push to settled record (300 documents, 150 appointments)", "bare reads", hub,
                    "at most 2x + 150 ms");
    std::printf("  hub - (2 x bare + 150 ms): %.1f ms; pages built per push (the loading view and the record): %d\n",
                hub.oursMedian() - (2 * hub.referenceMedian() + 150), pageBuilds);
    bench_ab::print("timeline push to settled list", "bare read", timeline, "at most 2x + 150 ms");
    std::printf("  timeline - (2 x bare + 150 ms): %.1f ms\n",
                timeline.oursMedian() - (2 * timeline.referenceMedian() + 150));

    // A page turn onto a sealed 4000x3000 JPEG.
    const QByteArray big = jpeg(4000, 3000);
    const QString relative = service->storagePaths().generateRelativePath(QStringLiteral("big.jpg"), number, QStringLiteral("documents"));
    const QString file = service->storagePaths().resolveToAbsolutePath(relative);
    ClinicalMediaStore::writeFile(file, relative, big);
    const QString plain = device.dir.path() + QStringLiteral("/big-plain.jpg");
    {
        QFile out(plain);
        out.open(QIODevice::WriteOnly);
        out.write(big);
    }
    std::vector<double> turnMs;
    const bench_ab::Rounds turn = bench_ab::alternate(
        count,
        [&] {
            QList<PatientViewerDocument> pages{{QStringLiteral("media/x/a.jpg"), QStringLiteral("A"), QStringLiteral("-"), QStringLiteral("a")},
                                               {relative, QStringLiteral("Big"), QStringLiteral("-"), QStringLiteral("big")}};
            auto* viewer = new PatientDocumentViewer(env, pages, 0);
            nav->push(viewer);
            waitFor([&] { return viewer->pageState() != QLatin1String("loading"); });
            QElapsedTimer t;
            t.start();
            viewer->selectPage(1);
            waitFor([&] { return viewer->pageState() == QLatin1String("image"); });
            const double shown = t.nsecsElapsed() / 1e6;
            viewer->grab();
            turnMs.push_back(t.nsecsElapsed() / 1e6);
            if (qEnvironmentVariableIsSet("HALVYRA_BENCH_PHASES"))
                std::printf("  turn: image shown %.1f, painted %.1f ms\n", shown, turnMs.back());
            nav->pop();
            settlePop();
        },
        [&] {
            QImageReader r(plain);
            r.setScaledSize(QSize(1200, 900));
            (void)r.read();
        });
    // The round's time includes opening the viewer on its first page; the turn alone is timed too.
    bench_ab::Rounds turnOnly{turnMs, turn.reference};
    bench_ab::print("viewer page turn on a sealed 4000x3000 JPEG", "QImageReader scaled decode of the plain file",
                    turnOnly, "at most 1.3x");
    // Of the turn: the sealed file opened and decoded at the viewer's size, alone.
    const bench_ab::Rounds decode = bench_ab::alternate(
        count, [&] { (void)ClinicalMediaImage::loadNow(file, relative, 1200); },
        [&] {
            QImageReader r(plain);
            r.setScaledSize(QSize(1200, 900));
            (void)r.read();
        });
    bench_ab::print("  of which ClinicalMediaImage::loadNow (open and decode)", "QImageReader scaled decode", decode,
                    "-");
    ClinicalMediaStore::bind(nullptr);
    return 0;
}
