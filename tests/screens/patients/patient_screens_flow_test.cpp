// Registration, search and edit driven through the real widgets with key clicks, over the
// database service's encrypted clinic database, the sealed media store and the clinical index.
// With HALVYRA_SCREENSHOT_DIR set, every step is also rendered in both palettes.

#include "support/local_db_test_features.h"
#include "platform/preferences.h"
#include "runtime/format_error.h"
#include "screens/patient_hub/patient_detail_screen.h"
#include "screens/patients/clinical_search_screen.h"
#include "screens/patients/edit_patient_screen.h"
#include "screens/patients/patient_registration_screen.h"
#include "screens/patients/patient_routes.h"
#include "screens/patients/patient_screens_wiring.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "services/media/local_media_publication.h"
#include "services/storage_path_manager.h"
#include "services/local_db/local_db_media_environment.h"
#include "services/media/local_document_store.h"
#include "services/patients/patient_records.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/in_memory_secure_storage.h"
#include "support/wait_until.h"
#include "theme/app_theme_scope.h"
#include "theme/clinical_colors.h"
#include "utils/value_text.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_divider.h"
#include "widgets/clinical/clinical_choice_field.h"
#include "widgets/clinical/clinical_dropdown.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/clinical_action_sheet.h"
#include "widgets/clinical/clinical_escape_is_back.h"
#include "widgets/clinical/clinical_line_edit.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_text_field.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Key clicks for any text: ASCII through its keys, other characters (Devanagari) as the text
// of a key event, as an input method hands them over.
void keyText(QWidget* widget, const QString& text)
{
    for (const QChar ch : text) {
        if (ch.unicode() < 0x80)
            QTest::keyClick(widget, char(ch.unicode()));
        else
            QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(ch), Qt::NoModifier);
    }
}

class PatientScreensFlow : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ClinicalDataRoot::Options roots;
        const QString base = dir.path();
        roots.applicationSupport = [base] { return base + QStringLiteral("/support"); };
        roots.documents = [base] { return base + QStringLiteral("/documents"); };
        LocalDbService::Dependencies deps;
        deps.secureStorage = secure;
        deps.preferences = prefs;
        deps.dataRoot = std::make_shared<ClinicalDataRoot>(roots);
        deps.factoryProvider = [f = factory] { return f; };
        deps.schema = LocalDbSchemaAdapter::create();
        service = std::make_unique<LocalDbService>(std::move(deps), dbFeatures.features());
        service->init();
        ClinicalMediaStore::bind(std::make_shared<LocalDbMediaEnvironment>(*service));
        // The clinic this device is bound to (the binding step of the registry writes it).
        TenantBindingRecord binding;
        binding.clinicCode = QStringLiteral("CLINIC7");
        binding.tenantNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
        binding.mediaStorageKeys = QStringLiteral("[\"CLINIC7\"]");
        service->tenantBindingRecords().write(binding);
        (void)service->getDeviceId();

        env = PatientScreensWiring::forLocalDb(*service);
        env.lookupPincode = [](const QString& pin) -> std::optional<PincodePlace> {
            if (pin == QLatin1String("411001"))
                return PincodePlace{QStringLiteral("Koregaon Park"), QStringLiteral("Pune")};
            return std::nullopt;
        };
        env.recognizeText = [](const QString&) { return QStringLiteral("Rx: Amoxicillin 500 mg"); };
        photoFile = writeImage(QStringLiteral("photo.png"), QColor(0x2a, 0x7a, 0xc0));
        documentFile = writeImage(QStringLiteral("prescription.png"), QColor(0xf0, 0xf0, 0xe8));
        env.pickImage = [this](QWidget*) { return photoFile; };

        window = std::make_unique<QWidget>();
        window->resize(1200, 800);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new ClinicalNavigator;
        layout->addWidget(new ClinicalEscapeIsBack(nav, nav));  // Escape is back, as in the program
        scope = new AppThemeScope(window.get(), 0, false);
        nav->push(new QWidget);
        window->show();
    }
    void TearDown() override
    {
        window.reset();
        QThreadPool::globalInstance()->waitForDone();  // saves still under way end before the database goes
        ClinicalMediaStore::bind(nullptr);
        if (service && service->database())
            service->database()->close();
        service.reset();
    }

    QString writeImage(const QString& name, const QColor& colour)
    {
        QImage image(320, 240, QImage::Format_RGB32);
        image.fill(colour);
        QPainter p(&image);
        p.fillRect(40, 40, 120, 120, Qt::white);
        p.end();
        const QString path = dir.path() + u'/' + name;
        image.save(path, "PNG");
        return path;
    }

    void shot(const QString& name)
    {
        const QString target = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR");
        if (target.isEmpty())
            return;
        QDir().mkpath(target);
        for (bool dark : {false, true}) {
            scope->setDark(dark, false);
            QTest::qWait(0);
            window->grab().save(target + u'/' + name + (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png")));
        }
        scope->setDark(false, false);
    }

    // The window at the program's size and at 800x600 in both palettes, one picture for each
    // screenful of the top page's scroll (a sheet or dialog over it: the first screenful).
    void shotPages(const QString& name)
    {
        const QString target = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR");
        if (target.isEmpty())
            return;
        QDir().mkpath(target);
        // A passing message of an earlier step would cover the bottom of every picture.
        if (auto* passing = ClinicalSnackbar::current(window.get()))
            passing->dismiss();
        QCoreApplication::processEvents();
        const QSize before = window->size();
        for (const QSize size : {QSize(1280, 720), QSize(800, 600)}) {
            window->resize(size);
            QCoreApplication::processEvents();
            // The scaffold builds its scroll view afresh when the width class changes.
            QScrollArea* scroll = nullptr;
            if (auto* scaffold = nav->topRoute() ? nav->topRoute()->findChild<ClinicalScaffold*>() : nullptr)
                scroll = scaffold->pageScroll();
            QScrollBar* bar = scroll ? scroll->verticalScrollBar() : nullptr;
            const int pages = bar && bar->maximum() > 0 ? 1 + (bar->maximum() + bar->pageStep() - 1) / bar->pageStep() : 1;
            for (int page = 0; page < pages; ++page) {
                if (bar)
                    bar->setValue(page * bar->pageStep());
                for (bool dark : {false, true}) {
                    scope->setDark(dark, false);
                    QTest::qWait(0);
                    window->grab().save(target + u'/' + name + QStringLiteral("-%1x%2").arg(size.width()).arg(size.height()) +
                                        (pages > 1 ? QStringLiteral("-p%1").arg(page + 1) : QString()) +
                                        (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png")));
                }
            }
            if (bar)
                bar->setValue(0);
        }
        scope->setDark(false, false);
        window->resize(before);
        QCoreApplication::processEvents();
    }

    QWidget* editorOf(PatientFormScreen* screen, const char* key) { return screen->form()->field(QString::fromLatin1(key))->editor(); }
    void type(PatientFormScreen* screen, const char* key, const QString& text)
    {
        keyText(editorOf(screen, key), text);
    }
    void replace(PatientFormScreen* screen, const char* key, const QString& text)
    {
        auto* line = screen->form()->field(QString::fromLatin1(key))->lineEditor();
        line->selectAll();
        QTest::keyClick(line, Qt::Key_Backspace);
        keyText(line, text);
    }
    void submit(PatientFormScreen* screen) { QTest::keyClick(editorOf(screen, "patient_name"), Qt::Key_Return, Qt::ControlModifier); }
    QString snack() const
    {
        auto* current = ClinicalSnackbar::current(window.get());
        return current && current->widget() ? current->widget()->message() : QString();
    }
    JsonObject patient(const QString& number) { return *env.records()->reader().getPatient(number); }
    // The row's photo went in through the verified save: its hash is that of the sealed file's
    // picture, and the file's publication was recorded with it.
    void expectVerifiedPhoto(const JsonObject& row)
    {
        const QString relative = text(row, "profile_photo_path");
        const QString hash = text(row, "profile_photo_content_hash");
        const QString file = service->storagePaths().resolveToAbsolutePath(relative);
        const auto plain = ClinicalMediaStore::readFile(file, relative);
        ASSERT_TRUE(plain.has_value()) << relative.toStdString();
        EXPECT_EQ(hash, clinicalMediaContentHash(plain->view()));
        const auto sealed = LocalMediaPublication::captureSealedHash(file);
        ASSERT_TRUE(sealed.has_value());
        EXPECT_TRUE(LocalMediaPublication::matches(*service->database(), relative, hash, *sealed))
            << "the photo's publication is recorded with the patient";
    }
    static QString text(const JsonObject& row, const char* key) { return ValueText::of(row.value(QString::fromLatin1(key))); }

    QTemporaryDir dir;
    std::shared_ptr<InMemorySecureStorage> secure = std::make_shared<InMemorySecureStorage>();
    std::shared_ptr<Preferences> prefs = std::make_shared<Preferences>(dir.path() + QStringLiteral("/prefs.ini"));
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    LocalDbTestFeatures dbFeatures;
    std::unique_ptr<LocalDbService> service;
    PatientScreensEnvironment env;
    QString photoFile;
    QString documentFile;
    std::unique_ptr<QWidget> window;
    ClinicalNavigator* nav = nullptr;
    AppThemeScope* scope = nullptr;
};

TEST_F(PatientScreensFlow, RegisterFindAndEditAPatientFromTheKeyboard)
{
    // --- registration
    QPointer<PatientRegistrationScreen> reg = new PatientRegistrationScreen(env);
    nav->push(reg);
    shot(QStringLiteral("01-register-empty"));
    submit(reg);
    EXPECT_TRUE(reg->validationSummary()->isVisible());
    EXPECT_EQ(reg->form()->field(QStringLiteral("patient_name"))->shownError(), QStringLiteral("Name is required"));
    EXPECT_EQ(reg->form()->field(QStringLiteral("mobile_number"))->shownError(), QStringLiteral("Mobile number is required"));
    shot(QStringLiteral("02-register-check-fields"));

    // The name has the focus when the page opens, and Return goes from it to the mobile number
    // (past the Patient ID, empty until the patient is filed).
    waitUntil([&] { return window->focusWidget() == editorOf(reg, "patient_name"); });
    type(reg, "patient_name", QStringLiteral("अनन्या शर्मा"));
    QTest::keyClick(editorOf(reg, "patient_name"), Qt::Key_Return);
    EXPECT_EQ(window->focusWidget(), editorOf(reg, "mobile_number"));
    type(reg, "mobile_number", QStringLiteral("98120 12345"));
    type(reg, "date_of_birth", QStringLiteral("15082000"));
    EXPECT_EQ(reg->form()->field(QStringLiteral("date_of_birth"))->text(), QStringLiteral("15/08/2000"));
    EXPECT_EQ(reg->form()->field(QStringLiteral("age"))->text(),
              QString::number(PatientFormRules::ageInYears(QDate(2000, 8, 15), QDate::currentDate())));
    EXPECT_EQ(reg->form()->field(QStringLiteral("national_id"))->label(), QStringLiteral("Aadhaar number (last 4 digits kept)"));
    ASSERT_TRUE(reg->findChild<ClinicalChoiceField*>(QStringLiteral("gender")));
    EXPECT_FALSE(reg->findChild<ClinicalChoiceField*>(QStringLiteral("gender"))->value()) << "no gender chosen for the patient";
    type(reg, "national_id", QStringLiteral("123456789012"));
    type(reg, "pincode", QStringLiteral("411001"));
    waitUntil([&] { return !reg->form()->field(QStringLiteral("locality"))->text().isEmpty(); });
    EXPECT_EQ(reg->form()->field(QStringLiteral("city"))->text(), QStringLiteral("Pune"));
    type(reg, "allergies", QStringLiteral("Penicillin, Sulfa"));
    reg->choosePhotoFile(photoFile);
    waitUntil([&] { return !reg->isPreparingMedia(); });
    EXPECT_TRUE(reg->photoView()->showsImage());
    reg->addDocumentFiles({documentFile});
    waitUntil([&] { return !reg->isPreparingMedia(); });
    ASSERT_EQ(reg->preparedDocuments().size(), 1);
    shot(QStringLiteral("03-register-filled"));

    submit(reg);
    waitUntil([&] { return !reg; });  // the page closes once the patient is filed
    EXPECT_EQ(snack(), QStringLiteral("Patient registered successfully!"));
    const auto all = env.records()->reader().readPatients();
    ASSERT_EQ(all.size(), 1);
    const QString number = text(all.first(), "patient_number");
    const JsonObject stored = patient(number);
    EXPECT_EQ(text(stored, "patient_name"), QStringLiteral("अनन्या शर्मा"));
    EXPECT_EQ(text(stored, "mobile_number"), QStringLiteral("919812012345"));
    EXPECT_EQ(text(stored, "national_id"), QStringLiteral("9012"));
    EXPECT_EQ(text(stored, "gender"), QString()) << "nobody chose a gender: none is recorded";
    EXPECT_EQ(text(stored, "locality"), QStringLiteral("Koregaon Park"));
    const QString photoPath = text(stored, "profile_photo_path");
    EXPECT_TRUE(photoPath.endsWith(QStringLiteral("/images/") + number + QStringLiteral(".jpg"))) << photoPath.toStdString();
    expectVerifiedPhoto(stored);
    const auto documents = service->localDocuments().getLocalDocumentsForPatient(number);
    ASSERT_EQ(documents.size(), 1);
    EXPECT_EQ(ValueText::of(documents.first().value(QStringLiteral("doc_type")).json()), QStringLiteral("document"));

    // --- search as the receptionist types: phone, Hindi name, chart number
    QPointer<QWidget> page = PatientRoutes::build(QStringLiteral("/clinical-search"), env);
    auto* search = static_cast<ClinicalSearchScreen*>(page.data());
    nav->push(search);
    for (const QString& query : {QStringLiteral("98120"), QStringLiteral("अनन्या"), number}) {
        auto* line = search->searchField()->lineEditor();
        line->clear();
        keyText(line, query);
        waitUntil([&] { return search->shownState() == QLatin1String("results") || search->shownState() == QLatin1String("no-results"); });
        ASSERT_EQ(search->shownState(), QStringLiteral("results")) << query.toStdString();
        EXPECT_EQ(search->results()->hits.first().patientId, number) << query.toStdString();
        if (query == QLatin1String("98120"))
            shot(QStringLiteral("04-search-results"));
    }
    // The stored mobile ("91" and ten digits) reads with its "+", as the import preview shows it.
    waitUntil([&] { return search->resultArea()->findChild<ClinicalCard*>(QStringLiteral("search-hit")) != nullptr; });
    EXPECT_EQ(search->resultArea()->findChild<ClinicalTextLabel*>(QStringLiteral("search-hit-subtitle"))->text(),
              QStringLiteral("+919812012345"));

    // --- open the hit: the patient's record, and from it the edit page with the stored photo
    search->resultArea()->findChild<ClinicalCard*>(QStringLiteral("search-hit"))->activate();
    waitUntil([&] {
        auto* hub = qobject_cast<PatientDetailScreen*>(nav->topRoute());
        return hub && hub->shownView() == QLatin1String("record");
    });
    nav->topRoute()->findChild<ClinicalButton*>(QStringLiteral("hub-edit-patient"))->activate();
    waitUntil([&] { return qobject_cast<EditPatientScreen*>(nav->topRoute()) != nullptr; });
    QPointer<EditPatientScreen> edit = qobject_cast<EditPatientScreen*>(nav->topRoute());
    waitUntil([&] { return edit->photoView()->showsImage(); });
    EXPECT_EQ(edit->form()->field(QStringLiteral("national_id"))->text(), QStringLiteral("XXXX-XXXX-9012"));
    EXPECT_TRUE(edit->form()->field(QStringLiteral("national_id"))->isReadOnly());
    EXPECT_EQ(edit->form()->field(QStringLiteral("date_of_birth"))->text(), QStringLiteral("15/08/2000"));
    EXPECT_EQ(edit->form()->field(QStringLiteral("mobile_number"))->text(), QStringLiteral("+919812012345"));
    shot(QStringLiteral("05-edit"));

    // Another device adds a remark while the form is open; this form changes the city.
    SyncStoredRow elsewhere;
    elsewhere.insert(QStringLiteral("patient_number"), SyncStoredValue(number));
    elsewhere.insert(QStringLiteral("remarks"), SyncStoredValue(QStringLiteral("Called on Tuesday")));
    ASSERT_TRUE(env.records()->upsertPatient(elsewhere));
    replace(edit, "city", QStringLiteral("Pune East"));
    submit(edit);
    waitUntil([&] { return !edit; });
    EXPECT_EQ(snack(), QStringLiteral("Patient updated successfully!"));
    JsonObject after = patient(number);
    EXPECT_EQ(text(after, "city"), QStringLiteral("Pune East"));
    EXPECT_EQ(text(after, "remarks"), QStringLiteral("Called on Tuesday")) << "the other device's change is kept";
    EXPECT_EQ(text(after, "profile_photo_path"), photoPath) << "an unchanged photo is not stored again";

    // A change of the same field elsewhere is not overwritten: the save stops and says so.
    QPointer<EditPatientScreen> again = new EditPatientScreen(number, after, env);
    nav->push(again);
    SyncStoredRow clash;
    clash.insert(QStringLiteral("patient_number"), SyncStoredValue(number));
    clash.insert(QStringLiteral("city"), SyncStoredValue(QStringLiteral("Baner")));
    ASSERT_TRUE(env.records()->upsertPatient(clash));
    replace(again, "city", QStringLiteral("Aundh"));
    submit(again);
    waitUntil([&] { return !again->isSaving(); });
    EXPECT_EQ(snack(), EditPatientScreen::kConflictMessage);
    EXPECT_TRUE(again) << "the page stays open with what was typed";
    EXPECT_EQ(text(patient(number), "city"), QStringLiteral("Baner"));
    shot(QStringLiteral("06-edit-conflict"));
}

// Saving from the bottom of the page with a field in error brings the summary and that field
// into view and puts the focus in it.
TEST_F(PatientScreensFlow, AFailedSaveFromTheBottomShowsTheSummaryAndFocusesTheFirstError)
{
    QPointer<PatientRegistrationScreen> reg = new PatientRegistrationScreen(env);
    nav->push(reg);
    waitUntil([&] { return window->focusWidget() == editorOf(reg, "patient_name"); });
    type(reg, "patient_name", QStringLiteral("Asha Rao"));
    QScrollArea* scroll = reg->findChild<ClinicalScaffold*>()->pageScroll();
    ASSERT_TRUE(scroll);
    QScrollBar* bar = scroll->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum());
    QTest::keyClick(editorOf(reg, "patient_name"), Qt::Key_S, Qt::ControlModifier);  // Save, with the page at its bottom
    waitUntil([&] { return window->focusWidget() == editorOf(reg, "mobile_number"); });
    EXPECT_EQ(window->focusWidget(), editorOf(reg, "mobile_number"));
    const auto inView = [&](QWidget* w) {
        const QRect r(w->mapTo(scroll->viewport(), QPoint(0, 0)), w->size());
        return scroll->viewport()->rect().contains(r);
    };
    EXPECT_TRUE(inView(reg->form()->field(QStringLiteral("mobile_number"))));
    EXPECT_TRUE(inView(reg->validationSummary()));
}

TEST_F(PatientScreensFlow, ALateAnswerAfterLeavingTheFormIsIgnoredAndAFailedRegistrationKeepsTheForm)
{
    std::atomic<bool> answer{false};
    env.lookupPincode = [&answer](const QString&) -> std::optional<PincodePlace> {
        while (!answer.load())
            std::this_thread::yield();
        return PincodePlace{QStringLiteral("Late"), QStringLiteral("Late")};
    };
    QPointer<PatientRegistrationScreen> reg = new PatientRegistrationScreen(env);
    nav->push(reg);
    type(reg, "pincode", QStringLiteral("411001"));
    QTest::keyClick(editorOf(reg, "pincode"), Qt::Key_Backspace);  // the pin changed before the answer came
    answer = true;
    QTest::qWait(0);
    waitUntil([] { return QThreadPool::globalInstance()->activeThreadCount() == 0; });
    QCoreApplication::processEvents();
    EXPECT_TRUE(reg->form()->field(QStringLiteral("locality"))->text().isEmpty());

    // The receptionist leaves the form before the answer: the page goes, and the answer, when it
    // comes, fills in nothing anywhere (the form under it keeps its empty locality).
    answer = false;
    QPointer<PatientRegistrationScreen> left = new PatientRegistrationScreen(env);
    nav->push(left);
    type(left, "pincode", QStringLiteral("411001"));
    QTest::keyClick(editorOf(left, "pincode"), Qt::Key_Escape);
    waitUntil([&] { return !left; });
    answer = true;
    waitUntil([] { return QThreadPool::globalInstance()->activeThreadCount() == 0; });
    QCoreApplication::processEvents();
    EXPECT_TRUE(reg->form()->field(QStringLiteral("locality"))->text().isEmpty());
    EXPECT_EQ(nav->topRoute(), reg.data());

    // The database is closed: the registration fails and the form keeps what was typed.
    env.records = []() -> PatientRecords* { return nullptr; };
    QPointer<PatientRegistrationScreen> failing = new PatientRegistrationScreen(env);
    nav->push(failing);
    type(failing, "patient_name", QStringLiteral("Ravi Kumar"));
    type(failing, "mobile_number", QStringLiteral("9812012345"));
    submit(failing);
    waitUntil([&] { return !failing->isSaving(); });
    EXPECT_EQ(snack(), QStringLiteral("Failed to register patient. Please try again."));
    EXPECT_EQ(failing->form()->field(QStringLiteral("patient_name"))->text(), QStringLiteral("Ravi Kumar"));
    EXPECT_TRUE(failing->saveButton()->isActionEnabled());
}

// A pick is taken one image at a time against the limits: past the hundredth document an
// image is neither read nor recognised and counts toward the capacity message (also one that
// could not have been opened); a recognition failure keeps the document without text; closing
// the page stops the pick before its next image.
TEST_F(PatientScreensFlow, DocumentsPastTheLimitAreNotReadAndRecognitionIsBestEffort)
{
    std::atomic<int> recognised{0};
    std::atomic<bool> failRecognition{false};
    std::atomic<bool> holdRecognition{false};
    std::atomic<bool> release{false};
    env.recognizeText = [&](const QString&) {
        ++recognised;
        while (holdRecognition.load() && !release.load())
            std::this_thread::yield();
        if (failRecognition.load())
            throw FormatError(QStringLiteral("ocr_reply_not_text"));
        return QStringLiteral("Rx: Amoxicillin 500 mg");
    };
    const QString missing = dir.path() + QStringLiteral("/missing.png");

    QPointer<PatientRegistrationScreen> reg = new PatientRegistrationScreen(env);
    nav->push(reg);
    QStringList many;
    for (int i = 0; i < 99; ++i)
        many << documentFile;
    reg->addDocumentFiles(many);
    waitUntil([&] { return !reg->isPreparingMedia(); });
    ASSERT_EQ(reg->preparedDocuments().size(), 99);
    EXPECT_TRUE(snack().isEmpty());
    // With 99 prepared: the first image is added, the two after it are left out for the limit
    // before they are opened (the missing file is not reported as unreadable).
    reg->addDocumentFiles({documentFile, missing, documentFile});
    waitUntil([&] { return !reg->isPreparingMedia(); });
    EXPECT_EQ(reg->preparedDocuments().size(), 100);
    EXPECT_EQ(recognised.load(), 100);
    EXPECT_EQ(snack(), PatientRegistrationScreen::documentCapacityMessage({2, 3}, 2));
    EXPECT_TRUE(snack().startsWith(QStringLiteral("Selected images 2, 3 were not added. Registration keeps up to 100 ")));
    nav->popRouteOf(reg, std::nullopt);
    waitUntil([&] { return !reg; });

    // Recognition that fails (a reply that is not text): the document is kept, without text;
    // an image that cannot be opened is named as unreadable beside it.
    failRecognition = true;
    QPointer<PatientRegistrationScreen> failing = new PatientRegistrationScreen(env);
    nav->push(failing);
    failing->addDocumentFiles({documentFile, missing});
    waitUntil([&] { return !failing->isPreparingMedia(); });
    ASSERT_EQ(failing->preparedDocuments().size(), 1);
    EXPECT_TRUE(failing->preparedDocuments().first().recognizedText.isEmpty());
    EXPECT_FALSE(failing->preparedDocuments().first().bytes.isEmpty());
    EXPECT_EQ(snack(), QStringLiteral("Selected image 2 could not be read. Other readable images were kept. Review documents before saving."));
    nav->popRouteOf(failing, std::nullopt);
    waitUntil([&] { return !failing; });

    // The page closes while the first image of three is being recognised: the pick goes no
    // further.
    failRecognition = false;
    holdRecognition = true;
    recognised = 0;
    QPointer<PatientRegistrationScreen> closing = new PatientRegistrationScreen(env);
    nav->push(closing);
    closing->addDocumentFiles({documentFile, documentFile, documentFile});
    waitUntil([&] { return recognised.load() == 1; });
    nav->popRouteOf(closing, std::nullopt);
    waitUntil([&] { return !closing; });
    release = true;
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(recognised.load(), 1);
}

// Whether the widget's own drawing shows a solid pixel close to `ink`.
bool paintsInk(QWidget* widget, const QColor& ink)
{
    const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() > 200 && std::abs(c.red() - ink.red()) < 16 && std::abs(c.green() - ink.green()) < 16 && std::abs(c.blue() - ink.blue()) < 16)
                return true;
        }
    }
    return false;
}

TEST_F(PatientScreensFlow, ASheetOrDialogGivesTheFocusBackToItsOpenerAndTypedInkFollowsThePalette)
{
    SyncStoredRow row;
    row.insert(QStringLiteral("patient_number"), SyncStoredValue(QStringLiteral("P7")));
    row.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Meera Nair")));
    row.insert(QStringLiteral("mobile_number"), SyncStoredValue(QStringLiteral("919812012345")));
    ASSERT_TRUE(env.records()->upsertPatient(row));
    QPointer<EditPatientScreen> edit = new EditPatientScreen(QStringLiteral("P7"), patient(QStringLiteral("P7")), env);
    nav->push(edit);
    QCoreApplication::processEvents();

    // The ABHA dialog and the photo sheet, opened from the keyboard and closed with Escape or
    // their own action: the control that opened them has the focus again.
    auto* readAbha = edit->findChild<ClinicalButton*>(QStringLiteral("read-abha-code"));
    auto* photo = edit->findChild<ClinicalButton*>(QStringLiteral("profile-photo-button"));
    ASSERT_NE(readAbha, nullptr);
    ASSERT_NE(photo, nullptr);
    for (int closeWithAction = 0; closeWithAction < 2; ++closeWithAction) {
        readAbha->setFocus(Qt::TabFocusReason);
        QTest::keyClick(readAbha, Qt::Key_Return);
        auto* dialog = qobject_cast<ClinicalDialog*>(nav->topRoute());
        ASSERT_NE(dialog, nullptr);
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        EXPECT_TRUE(dialog->isAncestorOf(QApplication::focusWidget())) << "the dialog's field takes the focus";
        if (closeWithAction) {
            ClinicalButton* cancel = nullptr;
            for (ClinicalButton* b : dialog->findChildren<ClinicalButton*>())
                if (b->text() == QLatin1String("Cancel"))
                    cancel = b;
            ASSERT_NE(cancel, nullptr);
            cancel->click();
        } else {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        }
        waitUntil([&] { return nav->topRoute() == edit.data(); });
        QCoreApplication::processEvents();
        EXPECT_EQ(QApplication::focusWidget(), readAbha) << (closeWithAction ? "after Cancel" : "after Escape");
    }
    photo->setFocus(Qt::TabFocusReason);
    QTest::keyClick(photo, Qt::Key_Return);
    ASSERT_NE(qobject_cast<ClinicalActionSheet*>(nav->topRoute()), nullptr);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    waitUntil([&] { return nav->topRoute() == edit.data(); });
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::focusWidget(), photo);

    // Dark, then light, with the page open: the typed text is drawn in the palette's ink.
    ClinicalTextField* city = edit->form()->field(QStringLiteral("city"));
    city->setText(QStringLiteral("Pune"));
    for (bool dark : {true, false, true}) {
        scope->setDark(dark);
        QCoreApplication::processEvents();
        const QColor ink = dark ? ClinicalColors::dark().ink : ClinicalColors::light().ink;
        EXPECT_EQ(city->lineEditor()->palette().color(QPalette::Text), ink) << dark;
        EXPECT_TRUE(paintsInk(city->lineEditor(), ink)) << dark;
        EXPECT_FALSE(paintsInk(city->lineEditor(), dark ? ClinicalColors::light().ink : ClinicalColors::dark().ink)) << dark;
    }
    scope->setDark(false, false);

    // The search page: the hit card opened from the keyboard has the focus again when the
    // patient's page is closed.
    QPointer<QWidget> page = PatientRoutes::build(QStringLiteral("/clinical-search"), env);
    auto* search = static_cast<ClinicalSearchScreen*>(page.data());
    nav->push(search);
    keyText(search->searchField()->lineEditor(), QStringLiteral("Meera"));
    waitUntil([&] { return search->shownState() == QLatin1String("results"); });
    QCoreApplication::processEvents();
    auto* card = search->resultArea()->findChild<ClinicalCard*>(QStringLiteral("search-hit"));
    ASSERT_NE(card, nullptr);
    card->setFocus(Qt::TabFocusReason);
    QTest::keyClick(card, Qt::Key_Return);
    waitUntil([&] { return qobject_cast<PatientDetailScreen*>(nav->topRoute()) != nullptr; });
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : nav->topRoute(), Qt::Key_Escape);
    waitUntil([&] { return nav->topRoute() == search; });
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::focusWidget(), card);

    // With HALVYRA_SCREENSHOT_DIR set: the search page and the edit page in both palettes at
    // the program's window size and at 800x600.
    const QString target = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR");
    if (target.isEmpty())
        return;
    QDir().mkpath(target);
    const auto render = [&](const QString& name) {
        for (const QSize size : {QSize(1280, 720), QSize(800, 600)}) {
            window->resize(size);
            for (bool dark : {false, true}) {
                scope->setDark(dark, false);
                QTest::qWait(0);
                window->grab().save(target + u'/' + name + QStringLiteral("-%1x%2").arg(size.width()).arg(size.height()) +
                                    (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png")));
            }
        }
        scope->setDark(false, false);
    };
    render(QStringLiteral("10-search-results"));
    nav->pop();
    QTest::qWait(0);
    render(QStringLiteral("11-edit"));
}

// The form's fields at the program's width and at 800: no two overlap, every label (text and
// choice fields) is drawn in one style, and on each row of two the input boxes start level.
void expectFieldsLevelAndApart(PatientFormScreen* screen)
{
    QWidget* window = screen->window();
    const QSize before = window->size();
    for (const QSize size : {QSize(1280, 720), QSize(800, 600)}) {
        window->resize(size);
        QCoreApplication::processEvents();
        std::optional<TextStyle> labelStyle;
        const auto sameLabel = [&](QWidget* field, const QString& text) {
            for (ClinicalTextLabel* l : field->findChildren<ClinicalTextLabel*>()) {
                if (l->text() != text)
                    continue;
                if (!labelStyle)
                    labelStyle = l->resolvedStyle();
                EXPECT_EQ(l->resolvedStyle(), *labelStyle) << text.toStdString();
                return;
            }
            ADD_FAILURE() << "no label " << text.toStdString();
        };
        PatientFormSections* form = screen->form();
        for (const QString& key : form->fieldKeys())
            sameLabel(form->field(key), form->field(key)->label());
        sameLabel(form->genderField(), QStringLiteral("Gender"));
        for (PatientFieldGrid* grid : form->findChildren<PatientFieldGrid*>()) {
            QList<QWidget*> cells;
            for (QWidget* w : grid->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                if (w->isVisible())
                    cells << w;
            for (qsizetype i = 0; i < cells.size(); ++i)
                for (qsizetype j = i + 1; j < cells.size(); ++j)
                    EXPECT_FALSE(cells[i]->geometry().intersects(cells[j]->geometry()))
                        << cells[i]->objectName().toStdString() << " and " << cells[j]->objectName().toStdString();
        }
        // Rows of two text fields, or a field beside the gender choice: boxes start level.
        const auto boxTop = [form](QWidget* w) {
            if (auto* f = qobject_cast<ClinicalTextField*>(w))
                return f->fieldBox()->mapTo(form, QPoint()).y();
            return form->genderField()->dropdown()->mapTo(form, QPoint()).y();
        };
        if (size.width() >= 1280) {
            EXPECT_EQ(boxTop(form->genderField()), boxTop(form->field(QStringLiteral("date_of_birth"))));
            EXPECT_EQ(boxTop(form->field(QStringLiteral("mobile_number"))), boxTop(form->field(QStringLiteral("secondary_mobile"))));
        }
    }
    window->resize(before);
    QCoreApplication::processEvents();
}

// Every patient screen as the receptionist meets it, in both palettes at both window sizes:
// the empty and checked registration, the photo sheet, the documents step with a document
// ready, the edit page with a national ID on file and the scanned-code dialog, and the search.
TEST_F(PatientScreensFlow, EveryPatientScreenAtBothSizesInBothPalettes)
{
    QPointer<PatientRegistrationScreen> reg = new PatientRegistrationScreen(env);
    nav->push(reg);
    QCoreApplication::processEvents();
    shotPages(QStringLiteral("20-register"));
    submit(reg);
    shotPages(QStringLiteral("21-register-checked"));
    reg->photoButton()->click();
    ASSERT_NE(qobject_cast<ClinicalActionSheet*>(nav->topRoute()), nullptr);
    shotPages(QStringLiteral("22-photo-sheet"));
    nav->pop();
    waitUntil([&] { return nav->topRoute() == reg.data(); });
    type(reg, "patient_name", QStringLiteral("Meera Nair"));
    type(reg, "mobile_number", QStringLiteral("9812012345"));
    reg->choosePhotoFile(photoFile);
    waitUntil([&] { return !reg->isPreparingMedia(); });
    reg->addDocumentFiles({documentFile});
    waitUntil([&] { return !reg->isPreparingMedia(); });
    reg->findChild<ClinicalButton*>(QStringLiteral("add-documents"))->click();
    ASSERT_NE(qobject_cast<ClinicalActionSheet*>(nav->topRoute()), nullptr);
    shotPages(QStringLiteral("23-documents-sheet"));
    nav->pop();
    waitUntil([&] { return nav->topRoute() == reg.data(); });
    shotPages(QStringLiteral("24-register-filled"));
    // The media card's divider and the document strip are drawn in the palette's own inks: the
    // hairline, and the card's ground around the thumbnails (no window grey).
    auto* strip = reg->findChild<QScrollArea*>(QStringLiteral("document-thumbnails"));
    auto* divider = reg->findChild<ClinicalDivider*>(QStringLiteral("media-divider"));
    ASSERT_NE(strip, nullptr);
    ASSERT_NE(divider, nullptr);
    for (bool dark : {false, true}) {
        scope->setDark(dark, false);
        QCoreApplication::processEvents();
        const ClinicalColors colors = dark ? ClinicalColors::dark() : ClinicalColors::light();
        EXPECT_EQ(divider->color(), colors.hairline) << dark;
        EXPECT_TRUE(paintsInk(divider, colors.hairline)) << dark;
        QImage card(strip->size(), QImage::Format_ARGB32);
        card.fill(colors.surface);
        strip->render(&card, QPoint(), QRegion(), QWidget::DrawChildren);
        EXPECT_EQ(card.pixelColor(card.width() - 4, card.height() / 2), colors.surface) << dark;
    }
    scope->setDark(false, false);
    expectFieldsLevelAndApart(reg);

    SyncStoredRow row;
    row.insert(QStringLiteral("patient_number"), SyncStoredValue(QStringLiteral("P7")));
    row.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Meera Nair")));
    row.insert(QStringLiteral("mobile_number"), SyncStoredValue(QStringLiteral("919812012345")));
    row.insert(QStringLiteral("national_id"), SyncStoredValue(QStringLiteral("123456789012")));
    row.insert(QStringLiteral("city"), SyncStoredValue(QStringLiteral("Pune")));
    ASSERT_TRUE(env.records()->upsertPatient(row));
    QPointer<EditPatientScreen> edit = new EditPatientScreen(QStringLiteral("P7"), patient(QStringLiteral("P7")), env);
    nav->push(edit);
    QCoreApplication::processEvents();
    shotPages(QStringLiteral("25-edit"));
    expectFieldsLevelAndApart(edit);
    // The replace action stands right below the locked number.
    ClinicalTextField* nationalId = edit->form()->field(QStringLiteral("national_id"));
    ClinicalButton* replaceId = edit->form()->replaceNationalIdButton();
    ASSERT_TRUE(replaceId->isVisible());
    EXPECT_EQ(replaceId->mapTo(edit, QPoint()).x(), nationalId->mapTo(edit, QPoint()).x());
    EXPECT_EQ(replaceId->mapTo(edit, QPoint()).y(), nationalId->mapTo(edit, QPoint(0, nationalId->height() + 8)).y());
    edit->findChild<ClinicalButton*>(QStringLiteral("read-abha-code"))->click();
    ASSERT_NE(qobject_cast<ClinicalDialog*>(nav->topRoute()), nullptr);
    shotPages(QStringLiteral("26-edit-abha-dialog"));
    nav->pop();
    waitUntil([&] { return nav->topRoute() == edit.data(); });

    QPointer<QWidget> page = PatientRoutes::build(QStringLiteral("/clinical-search"), env);
    auto* search = static_cast<ClinicalSearchScreen*>(page.data());
    nav->push(search);
    shotPages(QStringLiteral("27-search-empty"));
    keyText(search->searchField()->lineEditor(), QStringLiteral("Meera"));
    waitUntil([&] { return search->shownState() == QLatin1String("results"); });
    shotPages(QStringLiteral("28-search-results"));
}

// A new photo chosen on the edit page is recorded through the verified save with the other
// changes, on a device whose clinic binding was written after its database opened.
TEST_F(PatientScreensFlow, ANewPhotoOnTheEditPageIsRecordedAsVerified)
{
    SyncStoredRow fields;
    fields.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Asha Rao")));
    fields.insert(QStringLiteral("mobile_number"), SyncStoredValue(QStringLiteral("9812012345")));
    const QString number = env.records()->createPatient(fields);
    QPointer<EditPatientScreen> edit = new EditPatientScreen(number, patient(number), env);
    nav->push(edit);
    edit->choosePhotoFile(photoFile);
    waitUntil([&] { return !edit->isPreparingMedia(); });
    replace(edit, "city", QStringLiteral("Pune"));
    submit(edit);
    waitUntil([&] { return !edit || !edit->isSaving(); });
    EXPECT_EQ(snack(), QStringLiteral("Patient updated successfully!"));
    const JsonObject after = patient(number);
    EXPECT_EQ(text(after, "city"), QStringLiteral("Pune"));
    EXPECT_TRUE(text(after, "profile_photo_path").contains(QStringLiteral("/images/avatar_")));
    expectVerifiedPhoto(after);
}

}  // namespace
