// A plain program: the patient record hub from push to the settled record (row, 300 documents,
// 150 appointments, the page laid out) and the timeline of 500 rows, beside the same reads done
// bare through the database in the same run; then a page turn of the document viewer on a sealed
// 4000x3000 JPEG beside QImageReader's scaled decode of the plain file. Offscreen, on the
// encrypted clinic file the program opens. Prints milliseconds (median of the runs).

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
#include "widgets/clinical/clinical_navigator.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QEventLoop>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>

namespace {

template <typename Condition>
void waitFor(Condition condition)
{
    while (!condition())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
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

    std::vector<double> hub, bare, timeline, bareTimeline;
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer t;
        t.start();
        auto* screen = new PatientDetailScreen(env, number);
        nav->push(screen);
        waitFor([&] { return screen->relatedLoads() > 0 && screen->documents().size() == 300
                                     && screen->appointments().size() == 150 && !screen->relatedRecordsFailed()
                                     && screen->shownView() == QLatin1String("record"); });
        QCoreApplication::processEvents();
        screen->page()->grab();  // laid out and painted
        hub.push_back(t.nsecsElapsed() / 1e6);
        nav->pop();
        QCoreApplication::processEvents();

        t.restart();
        (void)env.records()->reader().getPatientByAlias(number);
        (void)service->localDocuments().getLocalDocumentsForPatient(number);
        (void)service->records().appointments().getAppointmentsForPatient(number);
        bare.push_back(t.nsecsElapsed() / 1e6);

        t.restart();
        auto* list = new PatientTimelineScreen(env, number, QStringLiteral("Asha Rao"));
        nav->push(list);
        waitFor([&] { return list->shownState() == QLatin1String("rows"); });
        list->grab();
        timeline.push_back(t.nsecsElapsed() / 1e6);
        const int rows = int(list->hits()->size());
        nav->pop();
        QCoreApplication::processEvents();
        t.restart();
        (void)ClinicalSearch::timelineFor(*service->database(), number);
        bareTimeline.push_back(t.nsecsElapsed() / 1e6);
        if (run == 0)
            std::printf("timeline rows: %d\n", rows);
    }
    std::printf("hub push to settled record: %.1f ms; bare reads: %.1f ms\n", median(hub), median(bare));
    std::printf("timeline push to settled list: %.1f ms; bare read: %.1f ms\n", median(timeline), median(bareTimeline));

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
    std::vector<double> turn, reader;
    for (int run = 0; run < 5; ++run) {
        QList<PatientViewerDocument> pages{{QStringLiteral("media/x/a.jpg"), QStringLiteral("A"), QStringLiteral("-"), QStringLiteral("a")},
                                           {relative, QStringLiteral("Big"), QStringLiteral("-"), QStringLiteral("big")}};
        auto* viewer = new PatientDocumentViewer(env, pages, 0);
        nav->push(viewer);
        waitFor([&] { return viewer->pageState() != QLatin1String("loading"); });
        QElapsedTimer t;
        t.start();
        viewer->selectPage(1);
        waitFor([&] { return viewer->pageState() == QLatin1String("image"); });
        viewer->grab();
        turn.push_back(t.nsecsElapsed() / 1e6);
        nav->pop();
        QCoreApplication::processEvents();
        t.restart();
        QImageReader r(plain);
        r.setScaledSize(QSize(1200, 900));
        (void)r.read();
        reader.push_back(t.nsecsElapsed() / 1e6);
    }
    std::printf("viewer page turn on a sealed 4000x3000 JPEG: %.1f ms; QImageReader scaled decode: %.1f ms\n", median(turn),
                median(reader));
    ClinicalMediaStore::bind(nullptr);
    return 0;
}
