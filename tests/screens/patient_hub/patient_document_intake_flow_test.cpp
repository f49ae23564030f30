// "Add document" on the patient record hub, over a real clinic database and the sealed media
// store: the source sheet, the gallery pick, the busy button while the run stores, the report,
// and a run stopped by a tenant rebinding.

#include "screens/patient_hub/patient_detail_screen.h"
#include "screens/patient_hub/patient_document_intake_flow.h"
#include "screens/patients/patient_routes.h"
#include "runtime/state_error.h"
#include "screens/patients/patient_screens_wiring.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "services/media/local_document_store.h"
#include "support/patient_clinic_database.h"
#include "support/wait_until.h"
#include "theme/app_theme_scope.h"
#include "widgets/clinical/clinical_action_sheet.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_escape_is_back.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QImage>
#include <QPainter>
#include <QThreadPool>
#include <QVBoxLayout>
#include <future>
#include <gtest/gtest.h>

namespace {

// Paints black-on-colour text rows 40 pixels apart, so the file has real content to compress
// rather than one flat colour. Returns the path it was given, which lets SetUp append the result
// straight to the pick list.
QString photo(const QString& path, int width, int height, const QColor& colour)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QPainter painter(&image);
    for (int y = 0; y < height; y += 40)
        painter.drawText(20, y + 30, QStringLiteral("Discharge summary, ward 4"));
    // The painter has to be finished with the image before the image is saved.
    painter.end();
    image.save(path, "JPEG", 90);
    return path;
}

class DocumentIntakeFlow_ : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(clinic.addPatient(QStringLiteral("P1234"), QStringLiteral("Asha Rao")));
        env = PatientScreensWiring::forLocalDb(clinic.db());
        // The lambda reads picks when the picker is invoked, not here, so a test can replace the
        // list after SetUp and still have its own choice used.
        env.pickImages = [this](QWidget*) { return picks; };
        window = std::make_unique<QWidget>();
        window->resize(1280, 900);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new ClinicalNavigator;
        layout->addWidget(new ClinicalEscapeIsBack(nav, nav));
        new AppThemeScope(window.get(), 0, false);
        // A plain base route gives openHub a topRoute() to open the patient from and to compare
        // against while it waits for the hub.
        nav->push(new QWidget);
        window->show();
        const QString base = clinic.dir.path();
        // Builds five paths, the second of which is never created. Hues of 60, 180, 240 and 300
        // make the four real photos differ in content, and therefore in content hash.
        for (int i = 1; i <= 5; ++i)
            picks << (i == 2 ? base + QStringLiteral("/gone.jpg")
                             : photo(base + QStringLiteral("/%1.jpg").arg(i), 1920, 1440, QColor::fromHsv(i * 60, 40, 250)));
    }
    void TearDown() override
    {
        // The window goes first: destroying the hub widgets ends their part in starting further
        // work, and the pool can then drain.
        window.reset();
        // The hub's reloads still under way read the database to their end before it goes.
        QThreadPool::globalInstance()->waitForDone();
    }
    // Opens P1234 through the real route and returns once the hub has settled. Tests that replace
    // env.hub.intake do so before calling this, because env is handed over here.
    PatientDetailScreen* openHub()
    {
        QWidget* from = nav->topRoute();
        PatientRoutes::openPatient(from, QStringLiteral("P1234"), env);
        waitUntil([&] { return nav->topRoute() != from; });
        auto* hub = qobject_cast<PatientDetailScreen*>(nav->topRoute());
        // The record view alone is not enough: at least one related load must have finished and
        // none may be under way, otherwise a late reload could disturb what the test looks at
        // next.
        waitUntil([&] { return hub->shownView() == QLatin1String("record") && hub->relatedLoads() > 0 && !hub->isLoading(); });
        QCoreApplication::processEvents();
        return hub;
    }
    // Taps through the source sheet to its third row, the gallery. A failed ASSERT leaves this
    // helper, not the test that called it.
    void chooseGallery(PatientDetailScreen* hub)
    {
        hub->page()->findChild<ClinicalButton*>(QStringLiteral("documents-add"))->activate();
        auto* sheet = qobject_cast<ClinicalActionSheet*>(nav->topRoute());
        ASSERT_NE(sheet, nullptr);
        ASSERT_EQ(sheet->rows().size(), 3);
        sheet->rows().at(2)->click();
    }
    // Looks for an exact text match among all label descendants, hidden ones included.
    static bool shows(PatientDetailScreen* hub, const QString& text)
    {
        for (auto* label : hub->findChildren<ClinicalTextLabel*>())
            if (label->text() == text)
                return true;
        return false;
    }
    // Gives an empty string when no snackbar is up, so it can be polled from waitUntil at any
    // time.
    QString snack() const
    {
        auto* current = ClinicalSnackbar::current(window.get());
        return current && current->widget() ? current->widget()->message() : QString();
    }
    // Reads every recorded file back through the media store and compares the hash of its plain
    // content with the one in its row. With no rows it passes without checking anything, so
    // callers establish the row count separately.
    void expectRecordedFilesMatch()
    {
        for (const SyncStoredRow& row : clinic.db().localDocuments().getLocalDocumentsForPatient(QStringLiteral("P1234"))) {
            const auto plain = ClinicalMediaStore::readFile(row.value(QStringLiteral("file_path")).json().toString(),
                                                            row.value(QStringLiteral("file_path_relative")).json().toString());
            ASSERT_TRUE(plain);
            EXPECT_EQ(clinicalMediaContentHash(plain->view()), row.value(QStringLiteral("media_content_hash")).json().toString());
        }
    }

    // Declared first so that it is destroyed last, after env and the window, which were built on
    // its database.
    PatientClinicDatabase clinic;
    PatientScreensEnvironment env;
    QStringList picks;
    std::unique_ptr<QWidget> window;
    ClinicalNavigator* nav = nullptr;
};

TEST_F(DocumentIntakeFlow_, TheGalleryRunReportsTheUnreadablePickAndTheButtonIsBusyMeanwhile)
{
    PatientDocumentIntakeFlow::Services services = PatientDocumentIntakeFlow::Services::forLocalDb(clinic.db());
    // The run is held at this gate so the busy state can be observed for certain. The lambda
    // copies just the shared future; if an ASSERT ends the test early, destroying the promise
    // makes the future ready and the waiting run is released.
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> open = gate->get_future().share();
    auto run = services.run;
    services.run = [run, open](const QStringList& paths, const QString& number, const std::function<bool()>& current) {
        open.wait();
        return run(paths, number, current);
    };
    env.hub.intake = services;
    PatientDetailScreen* hub = openHub();
    chooseGallery(hub);
    // Page and button are looked up afresh on every poll, so no pointer is held across a rebuild
    // of the page.
    waitUntil([&] {
        auto* b = hub->page() ? hub->page()->findChild<ClinicalButton*>(QStringLiteral("documents-add")) : nullptr;
        return b && b->isBusy();
    });
    // A second button, not the one tapped, must show the same run as busy.
    auto* busy = hub->page()->findChild<ClinicalButton*>(QStringLiteral("quick-add-document"));
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(busy->shownText(), QStringLiteral("Adding document"));
    EXPECT_FALSE(busy->isActionEnabled());
    gate->set_value();
    // Waiting on the ending alone lets the full comparison below report a wrong count or name as a
    // readable difference.
    waitUntil([&] { return snack().endsWith(QStringLiteral("are not in this file.")); });
    // Five picks with the second missing give 4 saved and 1 failed; the failed one is named by its
    // position in the pick, counted from one.
    EXPECT_EQ(snack(), QStringLiteral("4 saved. 1 could not be recorded (Selected image 2) and are not in this file."));
    waitUntil([&] { return hub->documents().size() == 4; });
    expectRecordedFilesMatch();
    waitUntil([&] {
        auto* b = hub->page()->findChild<ClinicalButton*>(QStringLiteral("documents-add"));
        return b && !b->isBusy();
    });
}

// A tenant rebinding during the run: the hub's own guard may find it before the run stops, and
// the run may stop at a context check or through a step that fails because the database is
// being rebound. Either way the hub ends on "Upload stopped." with the count saved before.
struct RebindCase {
    const char* name;
    bool nextStepFails;  // the fourth image's path cannot be made once the rebinding began
    // Documents expected to be recorded, and the number the stop message must state.
    int saved;
};

class DocumentIntakeRebind_ : public DocumentIntakeFlow_, public ::testing::WithParamInterface<RebindCase> {};

TEST_P(DocumentIntakeRebind_, StopsTheRunAndTheHubSaysWhatWasSaved)
{
    const RebindCase c = GetParam();
    PatientDocumentIntakeFlow::Services services = PatientDocumentIntakeFlow::Services::forLocalDb(clinic.db());
    PatientDocumentIntake::Dependencies deps = PatientDocumentIntake::dependenciesFor(clinic.db());
    LocalDbService* db = &clinic.db();
    // Raises the flag that marks a tenant rebinding as under way, from inside a step of the run.
    auto rebind = [db] { db->commitPath().setTenantBindingTransitionActive(true); };
    if (!c.nextStepFails) {
        auto seal = deps.writeSealed;
        // Held by shared pointer so that copies of the std::function share one count.
        auto writes = std::make_shared<std::atomic<int>>(0);
        // The missing second image is never sealed, so the second write belongs to the third
        // image. The rebinding begins after its file is written but before it counts as saved,
        // leaving 1.
        deps.writeSealed = [seal, writes, rebind](const QString& file, const QString& relative, const QByteArray& bytes) {
            seal(file, relative, bytes);
            if (++*writes == 2)
                rebind();
        };
    } else {
        auto path = deps.relativePath;
        auto calls = std::make_shared<std::atomic<int>>(0);
        deps.relativePath = [path, calls, rebind](const QString& fileName, const QString& patient) {
            // The missing image never reaches this step: images one and three make calls 1 and 2,
            // and call 3 is the fourth image. Two documents are recorded by then, hence saved is
            // 2.
            if (++*calls == 3) {
                rebind();
                throw StateError(QStringLiteral("database_not_open"));
            }
            return path(fileName, patient);
        };
    }
    auto intake = std::make_shared<PatientDocumentIntake>(deps);
    services.run = [intake](const QStringList& paths, const QString& number, const std::function<bool()>& current) {
        return intake->run(paths, number, current);
    };
    env.hub.intake = services;
    PatientDetailScreen* hub = openHub();
    chooseGallery(hub);
    const QString expected = QStringLiteral("Upload stopped. ") + QString::number(c.saved)
                             + QStringLiteral(" document(s) confirmed saved before the clinic context changed. "
                                              "Reopen this patient record and review its documents before retrying.");
    waitUntil([&] { return hub->shownView() == QLatin1String("unavailable") && shows(hub, expected); });
    // The run must have ended before the flag is lowered, or a later context check could find
    // nothing wrong and let it go on.
    waitUntil([&] { return !PatientDocumentIntakeFlow::of(hub, {})->isRunning(); });
    // The rebinding ends without a new binding: the hub stays unavailable and writes nothing more.
    clinic.db().commitPath().setTenantBindingTransitionActive(false);
    // An explicit reload with the flag down again must not bring the record back or replace the
    // message.
    hub->loadPatient();
    QCoreApplication::processEvents();
    EXPECT_EQ(hub->shownView(), QStringLiteral("unavailable"));
    EXPECT_TRUE(shows(hub, expected));
    const auto rows = clinic.db().localDocuments().getLocalDocumentsForPatient(QStringLiteral("P1234"));
    EXPECT_EQ(rows.size(), qsizetype(c.saved));
    expectRecordedFilesMatch();
}

// The generator turns the case name into the test name suffix, so names must stay unique and free
// of spaces.
INSTANTIATE_TEST_SUITE_P(Cases, DocumentIntakeRebind_,
                         ::testing::Values(RebindCase{"WhileTheThirdImageIsSealed", false, 1},
                                           RebindCase{"AndTheFourthImagesPathFails", true, 2}),
                         [](const ::testing::TestParamInfo<RebindCase>& info) { return std::string(info.param.name); });

}  // namespace

TEST_F(DocumentIntakeFlow_, CapturedPrescriptionsAreFiledInTheBackgroundAndTheHubFollowsThem)
{
    env.hub.intake = PatientDocumentIntakeFlow::Services::forLocalDb(clinic.db());
    // Keeps images one and three, both readable, so two pages are expected and no failure is
    // reported.
    picks = {picks.at(0), picks.at(2)};
    PatientDetailScreen* hub = openHub();
    hub->page()->findChild<ClinicalButton*>(QStringLiteral("documents-add"))->activate();
    auto* sheet = qobject_cast<ClinicalActionSheet*>(nav->topRoute());
    ASSERT_NE(sheet, nullptr);
    sheet->rows().at(1)->click();  // "Capture prescription"
    // Either message is accepted because filing may finish, and replace the progress text, before
    // a poll sees it.
    waitUntil([&] { return snack() == QStringLiteral("\U0001F4C4 Processing 2 prescription pages\u2026")
                           || snack() == QStringLiteral("Prescription saved \u2713"); });
    // Each comparison adds 0 or 1, giving the number of rows stored as prescriptions.
    auto prescriptions = [&] {
        int n = 0;
        for (const SyncStoredRow& row : clinic.db().localDocuments().getLocalDocumentsForPatient(QStringLiteral("P1234")))
            n += row.value(QStringLiteral("doc_type")).json().toString() == QLatin1String("prescription");
        return n;
    };
    // Both rows must be stored and the hub's pending list emptied; one can become true before the
    // other.
    waitUntil([&] { return prescriptions() == 2 && hub->pendingPrescriptionTasks().isEmpty(); });
    waitUntil([&] { return snack() == QStringLiteral("Prescription saved \u2713"); });
    expectRecordedFilesMatch();
    // The hub lists both under "Prescriptions" once it has reread its documents.
    waitUntil([&] {
        auto* holder = hub->page() ? hub->page()->findChild<QWidget*>(QStringLiteral("prescriptions-collection")) : nullptr;
        return holder && holder->findChildren<ClinicalCard*>(QStringLiteral("document-card")).size() == 2;
    });
}
