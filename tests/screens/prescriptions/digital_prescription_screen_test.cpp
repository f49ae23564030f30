// The prescription editor and viewer driven through their widgets over the database service's
// encrypted clinic database and a real catalogue file, wired as the program wires them: from
// the patient record hub's "New prescription" to the saved document, its card in the hub and
// the viewer's PDF. With HALVYRA_SCREENSHOT_DIR set the main steps are also rendered.

#include "support/local_db_test_features.h"
#include "platform/preferences.h"
#include "services/clinic_users/clinic_user_store.h"
#include "services/clinic_users/clinic_actor.h"
#include "support/test_staff_roster.h"
#include "runtime/state_error.h"
#include "screens/patient_hub/patient_detail_screen.h"
#include "screens/patient_hub/patient_hub_launchers.h"
#include "screens/patient_hub/patient_hub_rules.h"
#include "screens/patients/patient_routes.h"
#include "screens/patients/patient_screens_wiring.h"
#include "screens/prescriptions/digital_prescription_screen.h"
#include "screens/prescriptions/digital_prescription_viewer.h"
#include "screens/prescriptions/prescription_pdf.h"
#include "screens/prescriptions/prescription_routes.h"
#include "screens/prescriptions/prescription_screens_wiring.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_media_environment.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/media/clinical_media_store.h"
#include "services/media/local_document_store.h"
#include "services/patients/patient_records.h"
#include "services/prescriptions/drug_database_service.h"
#include "services/prescriptions/prescription_filing.h"
#include "services/storage_path_manager.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/in_memory_secure_storage.h"
#include "support/settable_clock.h"
#include "support/wait_until.h"
#include "theme/app_theme_scope.h"
#include "utils/value_text.h"
#include "runtime/json_reader.h"
#include "widgets/clinical/clinical_allergy_banner.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_escape_is_back.h"
#include "widgets/clinical/clinical_line_edit.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"

#include "widgets/clinical/clinical_plain_text_edit.h"
#include <QApplication>
#include <QPdfDocument>
#include <QPrinter>
#include <QBuffer>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QCryptographicHash>
#include <QTest>
#include <QVBoxLayout>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <tuple>

namespace {

// Each test gets its own fixture: a fresh folder, database, catalogue, clock and window, so
// nothing written by one test is there for the next. Tests act through widgets found by object
// name and wait for signals or conditions, because the reads and saves answer on the event loop. A
// test that needs a patient or a doctor's profile has to add it itself. SetUp stores neither.
class Prescribing : public ::testing::Test {
protected:
    // The order matters. The service is initialised before anything is built on it, the catalogue
    // before the prescription environment that takes it, and the clock, save and print
    // replacements are in place before the routes are installed.
    void SetUp() override
    {
        // A failed assertion here skips the test body, yet TearDown still runs. That is why
        // TearDown checks the catalogue and the service for null before closing their databases.
        ASSERT_TRUE(dir.isValid());
        ClinicalDataRoot::Options roots;
        // Captured by value in the folder callbacks, which are called after this function has
        // returned.
        const QString base = dir.path();
        roots.applicationSupport = [base] { return base + QStringLiteral("/support"); };
        roots.documents = [base] { return base + QStringLiteral("/documents"); };
        LocalDbService::Dependencies deps;
        deps.secureStorage = secure;
        deps.preferences = prefs;
        deps.dataRoot = std::make_shared<ClinicalDataRoot>(roots);
        // The service and the catalogue below both hand out this one factory. Each callback keeps
        // its own shared pointer to it.
        deps.factoryProvider = [f = factory] { return f; };
        deps.schema = LocalDbSchemaAdapter::create();
        service = std::make_unique<LocalDbService>(std::move(deps), dbFeatures.features());
        service->init();
        ClinicalMediaStore::bind(std::make_shared<LocalDbMediaEnvironment>(*service));
        TenantBindingRecord binding;
        binding.clinicCode = QStringLiteral("CLINIC7");
        // The same namespace goes into the binding record and, further down, into the setting, so
        // the two agree about which clinic the data belongs to.
        binding.tenantNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
        binding.mediaStorageKeys = QStringLiteral("[\"CLINIC7\"]");
        service->tenantBindingRecords().write(binding);
        service->saveSetting(QStringLiteral("local_data_tenant_namespace"), *binding.tenantNamespace);
        (void)service->getDeviceId();

        // The import takes one JSON object per line. It leaves two drugs in the catalogue, the
        // base count that later checks start from: 2 when no typed name was added, 3 after one
        // was.
        catalogue = std::make_unique<DrugDatabaseService>(DrugDatabaseService::Dependencies{
            [base] { return base + QStringLiteral("/support"); }, [f = factory] { return f; }});
        ASSERT_TRUE(catalogue
                        ->importCatalogue(QStringLiteral(
                            "{\"name\":\"Paracip 500\",\"composition\":\"Paracetamol (500mg)\",\"type\":\"Tablet\"}\n"
                            "{\"name\":\"Augmentin 625\",\"composition\":\"Amoxycillin + Clavulanic Acid (500mg+125mg)\"}\n"))
                        .ok());

        env = PatientScreensWiring::forLocalDb(*service);
        env.clock = clock;
        // The time stands still for the whole test, so dates can be compared exactly: a
        // prescription saved now is dated 2028-01-31T10:00:00.000 and its PDF name ends in 310128,
        // day, month and two-digit year.
        clock->setLocal(2028, 1, 31, 10, 0);
        rx = PrescriptionScreensWiring::forLocalDb(*service, *catalogue, ClinicUserStore::shared());
        rx.clock = clock;
        // Stands in for the file dialog: it keeps the name and the bytes and reports success with
        // a path in the test folder, but writes no file there. Tests look at savedBytes, not at
        // the disk.
        rx.saveFile = [this](const QByteArray& bytes, const QString&, const QString& name, const QStringList&) {
            savedNames << name;
            savedBytes << bytes;
            return ClinicalFileSaveResult::saved(dir.path() + u'/' + name);
        };
        // The drawing callback is not run, so no printer is needed and a print shows up just as a
        // name in printedNames.
        rx.print = [this](QWidget*, const QString& name, std::function<void(QPrinter&)>) { printedNames << name; };
        // The hub reaches the editor through these installed routes, whereas openEditor passes rx
        // to the screen itself. A test that swaps a member of rx after SetUp therefore opens its
        // screen with openEditor.
        PrescriptionRoutes::install(rx);

        window = std::make_unique<QWidget>();
        window->resize(1280, 900);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new ClinicalNavigator;
        // The navigator sits inside the wrapper that turns Escape into going back, so a key press
        // that no inner widget takes can close the top page as it does in the program.
        layout->addWidget(new ClinicalEscapeIsBack(nav, nav));
        new AppThemeScope(window.get(), 0, false);
        // A blank page at the bottom of the stack. It gives openHub a route to start from and
        // gives the Escape test a page to come back to once the editor has closed.
        nav->push(new QWidget);
        window->show();
    }
    // Taken down from the top: the widgets first, then the background reads they started, then the
    // media store, and the databases last. Closing a database earlier would pull it away from a
    // read that is still running.
    void TearDown() override
    {
        window.reset();
        // Reads the screens started on the pool end before the databases they read close.
        QThreadPool::globalInstance()->waitForDone();
        // The bound environment was built on a reference to the service, so it is let go before
        // the service is destroyed.
        ClinicalMediaStore::bind(nullptr);
        if (catalogue)
            catalogue->db()->close();
        if (service && service->database())
            service->database()->close();
        service.reset();
    }

    // allergies: the stored column (null: never asked).
    void addPatient(const QString& number, const QString& name, const std::optional<QString>& allergies, bool nkda)
    {
        // A patient whose allergy question was never asked gets no allergies field at all, which
        // is different from the empty list "[]". The drug allergy flag is written either way, as
        // the integer 1 or 0.
        SyncStoredRow fields;
        fields.insert(QStringLiteral("patient_number"), SyncStoredValue(number));
        fields.insert(QStringLiteral("patient_name"), SyncStoredValue(name));
        fields.insert(QStringLiteral("gender"), SyncStoredValue(QStringLiteral("Female")));
        if (allergies)
            fields.insert(QStringLiteral("allergies"), SyncStoredValue(*allergies));
        fields.insert(QStringLiteral("no_known_drug_allergies"), SyncStoredValue(qint64(nkda ? 1 : 0)));
        // An assertion in a helper ends the helper and not the test that called it. The failure is
        // still recorded against the test.
        ASSERT_TRUE(env.records()->upsertPatient(fields));
    }
    // Not part of SetUp, so a test can also run without a profile: the one about a missing filed
    // copy shares once before calling this and expects no PDF. The registration number and the
    // name set here are what the PDF checks look for.
    void setProfile()
    {
        DoctorProfile p;
        p = p.with(DoctorProfile::Field::doctorName, QStringLiteral("Dr. Meera Iyer"))
                .with(DoctorProfile::Field::qualification, QStringLiteral("MBBS, MD"))
                .with(DoctorProfile::Field::registrationNumber, QStringLiteral("KMC-45821"))
                .with(DoctorProfile::Field::registrationCouncil, QStringLiteral("Karnataka Medical Council"))
                .with(DoctorProfile::Field::clinicName, QStringLiteral("Iyer Family Clinic"))
                .with(DoctorProfile::Field::clinicAddress, QStringLiteral("12 MG Road, Bengaluru"))
                .with(DoctorProfile::Field::clinicPhone, QStringLiteral("080 4000 1234"));
        service->saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
        service->saveDoctorProfile(p);
    }
    // Opening happens in two stages, and both are waited for: first a new page on top of the old
    // one, then the page's own data. The hub counts as loaded when its main read is over, its
    // related records have been read at least once and it no longer shows its loading view.
    PatientDetailScreen* openHub(const QString& number)
    {
        QWidget* from = nav->topRoute();
        PatientRoutes::openPatient(from, number, env);
        waitUntil([&] { return nav->topRoute() != from; });
        auto* hub = qobject_cast<PatientDetailScreen*>(nav->topRoute());
        waitUntil([&] { return !hub->isLoading() && hub->relatedLoads() > 0 && hub->shownView() != QLatin1String("loading"); });
        QCoreApplication::processEvents();
        return hub;
    }
    // Set by the editor's signals and cleared by each openEditor call, so the two flags speak for
    // the editor opened last.
    bool favouritesRead = false;
    bool lastPrescriptionRead = false;
    // Returns once the allergy answer is in, whether that is ready or unavailable. The favourites
    // and the last prescription may still be on their way, and a test that depends on them has to
    // wait for them itself. The navigator holds the screen, so the pointer is good until its page
    // is closed.
    DigitalPrescriptionScreen* openEditor(const QString& number, const QString& name)
    {
        auto* screen = new DigitalPrescriptionScreen(rx, number, name);
        // Its reads answer on the event loop, after these are connected.
        favouritesRead = lastPrescriptionRead = false;
        // The screen is also the context object, so the connection ends with it and a closed
        // editor can no longer set the flag.
        QObject::connect(screen, &DigitalPrescriptionScreen::favouritesLoaded, screen, [this] { favouritesRead = true; });
        QObject::connect(screen, &DigitalPrescriptionScreen::lastPrescriptionLoaded, screen, [this] { lastPrescriptionRead = true; });
        nav->push(screen);
        waitUntil([&] { return screen->allergyAvailability() != ClinicalAllergyAvailability::loading; });
        return screen;
    }
    // Searches the top page alone. While a dialog is open its buttons are found and those of the
    // editor beneath are not, so a test closes the dialog before it uses the editor again. A name
    // that repeats on each medicine row needs findChildren instead, since this gives back a single
    // match.
    template <typename T = ClinicalButton>
    T* inTop(const char* name)
    {
        return nav->topRoute() ? nav->topRoute()->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }
    // Empty when no message is showing, so it can be polled in a wait as well as compared
    // directly.
    QString snack() const
    {
        auto* current = ClinicalSnackbar::current(window.get());
        return current && current->widget() ? current->widget()->message() : QString();
    }
    // Sends real key presses and replaces what was there, because the old text is selected first.
    // The field sees each step, "p", "pa", "par" and so on, which is what sets off the
    // suggestions. Tests that just need the words in place call setText.
    void type(ClinicalTextField* field, const QString& text)
    {
        field->lineEditor()->setFocus();
        field->lineEditor()->selectAll();
        QTest::keyClicks(field->lineEditor(), text);
    }
    // Does nothing unless the folder variable is set, so an ordinary run writes no pictures. It
    // also creates the folder, which a later write in the same test can then count on.
    void shot(const QString& name)
    {
        const QString target = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR");
        if (target.isEmpty())
            return;
        QDir().mkpath(target);
        // Lets the events already waiting be handled, so the picture shows the widgets as they are
        // now and not as they were before the last change.
        QTest::qWait(0);
        window->grab().save(target + u'/' + name + QStringLiteral(".png"));
    }
    // A new editor with five medicines, scrolled down to the third, whose name shows the
    // catalogue's suggestions for "parac": where the doctor is looking when the list closes.
    struct FarDownSuggestions {
        DigitalPrescriptionScreen* screen = nullptr;
        ClinicalTextField* name = nullptr;
        // The scroll area found by walking up from the name field.
        QScrollArea* area = nullptr;
        // This and the next two are measured while the list is open. They are the yardstick
        // expectThePageHolds uses after the list has closed.
        int scrolled = 0;
        // The top edge of the name field in viewport coordinates, which is where it appears to the
        // eye, whatever the scroll position.
        int nameAt = 0;
        // The height of the whole scrolled form. It falls when the list gives its room back, and
        // that fall is the sign that the page has changed.
        int pageHeight = 0;
    };
    // Fills a struct passed in instead of returning one, because a fatal assertion can be used
    // only in a function that returns nothing. Callers wrap the call in ASSERT_NO_FATAL_FAILURE,
    // so a failed step here ends their test too. Patient P0042 must have been added first.
    void openSuggestionsFarDown(FarDownSuggestions& list)
    {
        list.screen = openEditor(QStringLiteral("P0042"), QStringLiteral("Asha Rao"));
        // Everything above the rows is in place first: the favourites and the last prescription
        // answer on their own and may add a row above the form.
        ASSERT_TRUE(waitUntil([&] { return favouritesRead && lastPrescriptionRead; }));
        // A new editor starts with one medicine row, so four more make the five checked below. The
        // third, at index 2, then has rows above and below it.
        for (int i = 0; i < 4; ++i)
            inTop("prescription-add-medicine")->activate();
        QCoreApplication::processEvents();
        const auto names = list.screen->findChildren<ClinicalTextField*>(QStringLiteral("prescription-medicine-name"));
        ASSERT_EQ(names.size(), 5);
        list.name = names.at(2);
        // Climbs from the field to the nearest scroll area around it and stops there. Reaching the
        // window without finding one leaves the pointer null, which the assertion catches.
        for (QWidget* w = list.name->parentWidget(); w && !list.area; w = w->parentWidget())
            list.area = qobject_cast<QScrollArea*>(w);
        ASSERT_TRUE(list.area);
        // Scrolling once may not be enough, since the new rows can still be changing the height of
        // the form. Each try scrolls, lets the layout catch up and looks again. The 120 is a
        // vertical margin in pixels, and the 0 before it the horizontal one.
        waitUntil([&] {
            list.area->ensureWidgetVisible(list.name, 0, 120);
            QCoreApplication::processEvents();
            return nameInView(list);
        });
        // The page must have somewhere to jump to. Close to the top, a form that lost its place
        // would move too little for the check to notice.
        ASSERT_GT(list.area->verticalScrollBar()->value(), 200) << "the form is too short for the test";

        // Starts at -1 so that an answer of 0 suggestions can be told from no answer yet.
        int shown = -1;
        const QMetaObject::Connection watch = QObject::connect(
            list.screen, &DigitalPrescriptionScreen::optionsShown, list.screen, [&](int, int count) { shown = count; });
        type(list.name, QStringLiteral("parac"));
        // Only one of the two catalogue drugs matches "parac", so the wait ends when a single
        // suggestion is shown.
        waitUntil([&] { return shown == 1; });
        // The handler writes to a local variable of this function, while the screen lives on after
        // it returns. Without the disconnect the next list shown would write to a variable that is
        // gone.
        QObject::disconnect(watch);
        QCoreApplication::processEvents();
        // Measured after the events have run, so the form has already made room for the open list.
        list.scrolled = list.area->verticalScrollBar()->value();
        list.nameAt = list.name->mapTo(list.area->viewport(), QPoint(0, 0)).y();
        list.pageHeight = list.area->widget()->height();
    }
    // Goes by the middle of the field: one cut off at the edge still counts as in view as long as
    // its centre is inside the viewport.
    static bool nameInView(const FarDownSuggestions& list)
    {
        return list.area->viewport()->rect().contains(list.name->mapTo(list.area->viewport(), list.name->rect().center()));
    }
    // Left to the toolkit, a card grown shorter hands its height up the page one layout per turn
    // of the event loop, and a paint may come between any two. The name holds its place on every
    // turn, not only once the page has settled: stepping one turn at a time shows each of them.
    void expectThePageHolds(const FarDownSuggestions& list)
    {
        // Checks the scroll position and the place of the name together. A page could keep its
        // scroll value while the rows above shrank and moved the name, or the other way round. Up
        // to 4 pixels of difference are accepted, and the turn number in the message tells when
        // the page moved.
        const auto holds = [&](int turn) {
            EXPECT_NEAR(list.area->verticalScrollBar()->value(), list.scrolled, 4) << "turn " << turn;
            EXPECT_NEAR(list.name->mapTo(list.area->viewport(), QPoint(0, 0)).y(), list.nameAt, 4) << "turn " << turn;
        };
        int turn = 0;
        // Ends as soon as the form is shorter than it was with the list open: from 2400 pixels,
        // say, 2400 goes on and 2399 stops. The limit of 64 turns keeps a form that never shrinks
        // from looping for ever, and the check after the loop then reports it.
        for (; turn < 64 && list.area->widget()->height() >= list.pageHeight; ++turn) {
            holds(turn);
            QCoreApplication::processEvents();
        }
        EXPECT_LT(list.area->widget()->height(), list.pageHeight) << "the page keeps the height of the closed list";
        QCoreApplication::processEvents();
        // Outside a running event loop, processEvents leaves deferred deletions waiting. They are
        // sent by hand so that the last check sees the page after widgets due for deletion have
        // gone too.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        holds(turn);
        EXPECT_TRUE(nameInView(list)) << "name at " << list.nameAt << " in a viewport of " << list.area->viewport()->height()
                                      << ", scrolled " << list.scrolled;
    }
    // Reads the stored documents from the table itself and not through a screen. The type filter
    // leaves out the PDFs filed beside the prescriptions, so one saved prescription gives a list
    // of one. The query sets no order, so nothing may be read into the order of several results.
    QList<JsonObject> prescriptions(const QString& number)
    {
        QList<JsonObject> out;
        for (const SqlRow& row : service->database()->query(
                 QStringLiteral("SELECT file_content FROM local_documents WHERE patient_id = ? AND doc_type = ?"),
                 {number, QStringLiteral("digital_prescription_v2")}))
            out << JsonReader::read(row.at(0).toText().toUtf8()).value.toObject();
        return out;
    }

    // Declared first for two reasons: the preferences below take their path from it while the
    // members are being set up, and members are destroyed in reverse, so the folder is removed
    // after everything that keeps files in it.
    QTemporaryDir dir;
    std::shared_ptr<InMemorySecureStorage> secure = std::make_shared<InMemorySecureStorage>();
    std::shared_ptr<Preferences> prefs = std::make_shared<Preferences>(dir.path() + QStringLiteral("/prefs.ini"));
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    // Stands above the service, which is created with its features, and so is destroyed after it.
    LocalDbTestFeatures dbFeatures;
    std::unique_ptr<LocalDbService> service;
    std::unique_ptr<DrugDatabaseService> catalogue;
    PatientScreensEnvironment env;
    // Tests may replace its functions to stage a failure, as the one about refused saves does with
    // saveDocument. That has to happen before the screen is opened.
    PrescriptionScreensEnvironment rx;
    QStringList savedNames;
    QList<QByteArray> savedBytes;
    QStringList printedNames;
    std::unique_ptr<QWidget> window;
    // Belongs to the widget tree of the window, so it is of no use once TearDown has dropped the
    // window.
    ClinicalNavigator* nav = nullptr;
};

// One long pass in which each step uses what the one before it left behind: the saved document
// feeds the hub's card, the card opens the viewer, and the viewer shares the PDF filed at the
// save. The patient has no known drug allergies on record, so saving is open from the start.
TEST_F(Prescribing, FromTheHubSearchPickSaveAndOpenTheSavedOneInTheViewer)
{
    addPatient(QStringLiteral("P0042"), QStringLiteral("Asha Rao"), QStringLiteral("[]"), true);
    setProfile();
    PatientDetailScreen* hub = openHub(QStringLiteral("P0042"));
    hub->findChild<ClinicalButton*>(QStringLiteral("prescriptions-new"))->activate();
    waitUntil([&] { return qobject_cast<DigitalPrescriptionScreen*>(nav->topRoute()) != nullptr; });
    auto* screen = qobject_cast<DigitalPrescriptionScreen*>(nav->topRoute());
    waitUntil([&] { return screen->allergyAvailability() == ClinicalAllergyAvailability::ready; });
    EXPECT_TRUE(screen->allergyReadyForSave());
    EXPECT_TRUE(inTop("prescription-save")->isActionEnabled());

    // "parac" finds the catalogue drug; arrows and Enter pick it.
    auto* name = inTop<ClinicalTextField>("prescription-medicine-name");
    int shown = -1;
    QObject::connect(screen, &DigitalPrescriptionScreen::optionsShown, screen, [&](int, int count) { shown = count; });
    type(name, QStringLiteral("parac"));
    // The keys go in one at a time, so a count may belong to a shorter beginning of the word. This
    // waits for an answer with the whole word in the field, and the next line for the single
    // match.
    waitUntil([&] { return shown >= 0 && name->text() == QLatin1String("parac"); });
    waitUntil([&] { return shown == 1; });
    shot(QStringLiteral("prescription-search"));
    // With one suggestion in the list, the arrow leads to that same entry. Enter by itself picks
    // it as well, as the keyboard test further down shows.
    QTest::keyClick(name->lineEditor(), Qt::Key_Down);
    QTest::keyClick(name->lineEditor(), Qt::Key_Return);
    EXPECT_EQ(name->text(), QStringLiteral("Paracip 500"));
    type(inTop<ClinicalTextField>("prescription-dosage"), QStringLiteral("1-0-1"));
    inTop<ClinicalTextField>("prescription-complaint")->setText(QStringLiteral("Fever for two days"));
    inTop<ClinicalTextField>("prescription-notes")->setText(QStringLiteral("Plenty of fluids."));
    // A second typed medicine, saved without a link.
    inTop("prescription-add-medicine")->activate();
    auto names = screen->findChildren<ClinicalTextField*>(QStringLiteral("prescription-medicine-name"));
    ASSERT_EQ(names.size(), 2);
    // Put in as plain text and not picked from the list, so the row has no link to a catalogue
    // drug.
    names.at(1)->setText(QStringLiteral("ORS sachet"));
    EXPECT_EQ(inTop<ClinicalStatusChip>("prescription-medicine-count") != nullptr, true);
    EXPECT_EQ(DigitalPrescriptionScreen::groupCountText(2), QStringLiteral("2 medicine groups"));

    // A successful save closes the editor, so the test waits for the object to go and not for a
    // signal it could miss. After this wait the pointers to the screen and its fields must not be
    // used.
    bool popped = false;
    QObject::connect(screen, &QObject::destroyed, [&] { popped = true; });
    inTop("prescription-save")->activate();
    waitUntil([&] { return popped; });
    const QList<JsonObject> saved = prescriptions(QStringLiteral("P0042"));
    ASSERT_EQ(saved.size(), 1);
    const JsonObject& doc = saved.first();
    // Compares the keys in order, so a new, missing or moved key fails here. No issued_by is
    // expected, because this test sets up no staff roster.
    EXPECT_EQ(doc.keys(), (QStringList{"date", "patient_id", "patient_name", "complaint", "diagnosis", "notes", "medicines"}));
    EXPECT_EQ(doc.value(QStringLiteral("date")).toString(), QStringLiteral("2028-01-31T10:00:00.000"));
    const JsonArray& medicines = doc.value(QStringLiteral("medicines")).toArray();
    ASSERT_EQ(medicines.size(), 2);
    // The picked medicine brings its composition and drug id along from the catalogue, and the
    // typed one has no composition.
    EXPECT_EQ(medicines.at(0).toObject().value(QStringLiteral("composition")).toString(), QStringLiteral("Paracetamol (500mg)"));
    EXPECT_FALSE(medicines.at(0).toObject().value(QStringLiteral("drug_id")).toString().isEmpty());
    EXPECT_FALSE(medicines.at(1).toObject().contains(QStringLiteral("composition")));
    // The typed name joins the catalogue once the prescription is on file.
    waitUntil([&] { return catalogue->catalogueCount() == 3; });

    // The hub reloads a second later; the card opens the viewer. The PDF filed with the
    // prescription is not one of the patient's prescriptions.
    waitUntil([&] { return PatientHubRules::documentsFor(hub->documents(), true).size() == 1; });
    // Looks again after the waiting events have run: the filed PDF must not turn up a moment later
    // as a second prescription or among the other documents.
    QCoreApplication::processEvents();
    EXPECT_EQ(PatientHubRules::documentsFor(hub->documents(), true).size(), 1);
    EXPECT_TRUE(PatientHubRules::documentsFor(hub->documents(), false).isEmpty());
    hub->openDocument(PatientHubRules::documentsFor(hub->documents(), true).first());
    waitUntil([&] { return qobject_cast<DigitalPrescriptionViewer*>(nav->topRoute()) != nullptr; });
    auto* viewer = qobject_cast<DigitalPrescriptionViewer*>(nav->topRoute());
    EXPECT_EQ(viewer->prescription().value(QStringLiteral("patient_id")).toString(), QStringLiteral("P0042"));
    // The pattern decides the form, so 14:03 becomes 02:03 PM. Text that is not a date comes back
    // as it was written, and a missing value becomes N/A.
    EXPECT_EQ(PrescriptionPdf::formatDate(JsonValue("2028-01-31T14:03:00.000"), QStringLiteral("dd MMM yyyy, hh:mm AP")),
              QStringLiteral("31 Jan 2028, 02:03 PM"));
    EXPECT_EQ(PrescriptionPdf::formatDate(JsonValue("yesterday"), QStringLiteral("dd MMM yyyy")), QStringLiteral("yesterday"));
    EXPECT_EQ(PrescriptionPdf::formatDate(JsonValue(), QStringLiteral("dd MMM yyyy")), QStringLiteral("N/A"));
    shot(QStringLiteral("prescription-viewer"));
    bool finished = false;
    QObject::connect(viewer, &DigitalPrescriptionViewer::pdfFinished, viewer, [&](bool) { finished = true; });
    inTop("prescription-share")->activate();
    waitUntil([&] { return finished; });
    // The name is made from the patient's name and the date of the prescription: 31 January 2028
    // gives 310128.
    ASSERT_EQ(savedNames, QStringList{QStringLiteral("Prescription_Asha Rao_310128.pdf")});
    QBuffer buffer(&savedBytes.first());
    buffer.open(QIODevice::ReadOnly);
    QPdfDocument pdf;
    pdf.load(&buffer);
    // An error ends the wait as well, so an unreadable file fails at the page count below and does
    // not use up the whole wait.
    waitUntil([&] { return pdf.status() == QPdfDocument::Status::Ready || pdf.status() == QPdfDocument::Status::Error; });
    ASSERT_EQ(pdf.pageCount(), 1);
    const QString text = pdf.getAllText(0).text();
    for (const char* expected : {"Reg. No. KMC-45821, Karnataka", "Dr. Meera Iyer", "1. Paracip 500", "2. ORS sachet",
                                 "Dosage: 1-0-1", "31 Jan 2028", "Plenty of fluids.", "Signature"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(expected))) << expected << "\n" << text.toStdString();
    // The folder exists by now, because the pictures taken earlier in this test created it.
    if (const QString target = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR"); !target.isEmpty()) {
        QFile out(target + QStringLiteral("/prescription.pdf"));
        out.open(QIODevice::WriteOnly);
        out.write(savedBytes.first());
    }
    inTop("prescription-print")->activate();
    waitUntil([&] { return !printedNames.isEmpty(); });
    EXPECT_EQ(printedNames.first(), QStringLiteral("Prescription_Asha Rao_310128.pdf"));

    // The share handed on the PDF filed when the prescription was saved, on record with its
    // content hash; a later doctor in the profile does not change it.
    const QList<SqlRow> filed = service->database()->query(
        QStringLiteral("SELECT id, media_content_hash FROM local_documents WHERE doc_type = 'prescription_pdf'"));
    ASSERT_EQ(filed.size(), 1);
    const QList<SqlRow> issued = service->database()->query(
        QStringLiteral("SELECT id FROM local_documents WHERE doc_type = 'digital_prescription_v2'"));
    ASSERT_EQ(issued.size(), 1);
    // The id of the filed PDF is worked out from the id of its prescription, so the copy can be
    // found without a separate link between the two rows.
    EXPECT_EQ(filed.first().at(0).toText(), PrescriptionFiling::documentIdFor(issued.first().at(0).toText()));
    EXPECT_EQ(filed.first().at(1).toText(),
              QString::fromLatin1(QCryptographicHash::hash(savedBytes.first(), QCryptographicHash::Sha256).toHex()));
    service->saveDoctorProfile(service->getDoctorProfile().with(DoctorProfile::Field::doctorName, QStringLiteral("Dr. Ravi Kumar")));
    // Cleared before the tap. Otherwise the wait would end at once on the result of the first
    // share.
    finished = false;
    inTop("prescription-share")->activate();
    waitUntil([&] { return finished; });
    ASSERT_EQ(savedBytes.size(), 2);
    EXPECT_EQ(savedBytes.last(), savedBytes.first()) << "a reprint is the PDF filed at issue";
}

// A medicine picked with the mouse from the suggestions, far down a long form: the page stays
// where it was, with the picked name where the doctor was looking.
TEST_F(Prescribing, PickingASuggestionWithTheMouseKeepsThePageWhereItWas)
{
    addPatient(QStringLiteral("P0042"), QStringLiteral("Asha Rao"), QStringLiteral("[]"), true);
    setProfile();
    FarDownSuggestions list;
    // Ends the test if a step in the helper failed, since the struct would then be only partly
    // filled in.
    ASSERT_NO_FATAL_FAILURE(openSuggestionsFarDown(list));
    // The helper waited for exactly one suggestion, so this is the entry for Paracip 500.
    ClinicalCard* option = list.screen->findChild<ClinicalCard*>(QStringLiteral("prescription-medicine-option"));
    ASSERT_TRUE(option && option->isVisible());
    QTest::mouseClick(option, Qt::LeftButton, Qt::NoModifier, option->rect().center());
    ASSERT_EQ(list.name->text(), QStringLiteral("Paracip 500"));
    expectThePageHolds(list);
}

// Closed from the keyboard, picked with Enter or dismissed with Escape, the list gives its room
// back the same way; Escape closes only the list, not the page with the prescription on it.
TEST_F(Prescribing, ClosingTheSuggestionsFromTheKeyboardKeepsThePageWhereItWas)
{
    addPatient(QStringLiteral("P0042"), QStringLiteral("Asha Rao"), QStringLiteral("[]"), true);
    setProfile();
    // Pairs each key with the text it must leave behind: Enter puts in the name of the drug,
    // Escape leaves the typed "parac". The second round opens a new editor on top of the first, so
    // the lookups go through list.screen.
    for (const auto& [key, left] : {std::pair{Qt::Key_Return, "Paracip 500"}, std::pair{Qt::Key_Escape, "parac"}}) {
        SCOPED_TRACE(left);
        FarDownSuggestions list;
        ASSERT_NO_FATAL_FAILURE(openSuggestionsFarDown(list));
        QTest::keyClick(list.name->lineEditor(), key);
        // If Escape had reached the page as well, the top would now be another page or a question
        // about leaving.
        ASSERT_EQ(nav->topRoute(), list.screen);
        ASSERT_EQ(list.name->text(), QString::fromLatin1(left));
        // Each of the five rows may have a list of its own, so every one that is found must be
        // hidden.
        for (QWidget* options : list.screen->findChildren<QWidget*>(QStringLiteral("prescription-medicine-options")))
            ASSERT_FALSE(options->isVisible());
        expectThePageHolds(list);
    }
}

// Escape on a prescription with something written asks before it is thrown away: keeping it
// leaves every word in place, leaving closes the page. An empty prescription closes at once.
TEST_F(Prescribing, LeavingAPrescriptionWithSomethingWrittenAsksFirst)
{
    addPatient(QStringLiteral("P0044"), QStringLiteral("Kavya Nair"), QStringLiteral("[]"), true);
    setProfile();
    QWidget* below = nav->topRoute();
    // Sends the key to the widget that has the focus, as the window system would, so it takes the
    // same way up through the field, the page and the navigator. With nothing focused it goes to
    // the top page.
    const auto pressEscape = [&] {
        QWidget* focused = QApplication::focusWidget() ? QApplication::focusWidget() : nav->topRoute();
        QTest::keyClick(focused, Qt::Key_Escape);
        QCoreApplication::processEvents();
    };
    // Waits for a dialog to become the top page and hands it back, or null if none came, which the
    // callers check. The assignment inside the condition is intended.
    const auto leaveQuestion = [&]() -> ClinicalDialog* {
        ClinicalDialog* dialog = nullptr;
        waitUntil([&] { return (dialog = qobject_cast<ClinicalDialog*>(nav->topRoute())) != nullptr; });
        return dialog;
    };

    DigitalPrescriptionScreen* screen = openEditor(QStringLiteral("P0044"), QStringLiteral("Kavya Nair"));
    auto* complaint = inTop<ClinicalTextField>("prescription-complaint");
    ASSERT_TRUE(complaint);
    complaint->setText(QStringLiteral("Fever for two days"));
    // The complaint is a field of several lines, so the focus goes to its inner editor. Escape
    // then starts from where the doctor would be writing.
    complaint->multilineEditor()->setFocus();
    pressEscape();
    // Fatal on purpose: if the editor had closed, the field used below would be gone with it.
    ASSERT_NE(nav->topRoute(), below) << "Escape closed the prescription and lost what was written";
    ClinicalDialog* question = leaveQuestion();
    ASSERT_TRUE(question);
    EXPECT_EQ(question->findChild<ClinicalButton*>(QStringLiteral("prescription-leave-confirm"))->label(),
              QStringLiteral("Leave without saving"));
    for (ClinicalButton* b : question->findChildren<ClinicalButton*>())
        if (b->label() == QLatin1String("Keep writing"))
            b->activate();
    // The editor was just covered by the question, so the same screen returns and the pointer to
    // the complaint is still good.
    waitUntil([&] { return nav->topRoute() == screen; });
    EXPECT_EQ(complaint->text(), QStringLiteral("Fever for two days"));

    pressEscape();
    question = leaveQuestion();
    ASSERT_TRUE(question);
    question->findChild<ClinicalButton*>(QStringLiteral("prescription-leave-confirm"))->activate();
    waitUntil([&] { return nav->topRoute() == below; });

    // Nothing is typed this time, so the first Escape has to lead straight back to the page below
    // without a question.
    openEditor(QStringLiteral("P0044"), QStringLiteral("Kavya Nair"));
    pressEscape();
    waitUntil([&] { return nav->topRoute() == below; });
}

// A prescription saved while the profile had no registration number is filed at its first
// share, with the doctor of that moment; every later share hands on that copy.
TEST_F(Prescribing, APrescriptionWithoutAFiledCopyKeepsTheFirstOneMade)
{
    addPatient(QStringLiteral("P0043"), QStringLiteral("Ravi Shetty"), QStringLiteral("[\"Penicillin\"]"), false);
    JsonObject rx0{{"date", "2028-01-30T09:00:00.000"}, {"patient_id", "P0043"}, {"patient_name", "Ravi Shetty"},
                   {"complaint", "Cough"},           {"diagnosis", ""},          {"notes", ""},
                   {"medicines", JsonArray{JsonObject{{"name", "Cetirizine 10 mg"}, {"dosage", "0-0-1"}}}}};
    // Stored directly through rx and not by the editor, so the prescription is on record with no
    // PDF filed beside it. That is the state this test starts from.
    PrescriptionDocument::Row row{PrescriptionDocument::docType(), QStringLiteral("digital_1.json"), QStringLiteral("text_payload"),
                                  QStringLiteral("5b0c7a9e-1d2f-4e3a-8b6c-9d0e1f2a3b4c"), QStringLiteral("P0043"),
                                  QStringLiteral("digital prescription v2 text Cough "), PrescriptionDocument::encode(rx0)};
    ASSERT_TRUE(rx.saveDocument(row));
    // The row id ties the viewer to the stored prescription, and the filed copy is looked up under
    // the same id.
    auto* viewer = qobject_cast<DigitalPrescriptionViewer*>(PrescriptionRoutes::viewer(rx, rx0, row.id));
    ASSERT_NE(viewer, nullptr);
    nav->push(viewer);
    bool finished = false;
    bool produced = false;
    // The signal also comes when no PDF was made, and its argument tells the two apart. That lets
    // the test wait in the same way for success and for refusal.
    QObject::connect(viewer, &DigitalPrescriptionViewer::pdfFinished, viewer, [&](bool p) {
        finished = true;
        produced = p;
    });
    // Clears the flag before each tap, so every call waits for its own share and produced holds
    // the result of that one.
    const auto shareOnce = [&] {
        finished = false;
        inTop("prescription-share")->activate();
        waitUntil([&] { return finished; });
    };

    // No profile yet: nothing is made, nothing filed.
    shareOnce();
    EXPECT_FALSE(produced);
    EXPECT_TRUE(savedBytes.isEmpty());
    EXPECT_EQ(rx.filedCopy(row.id).state, PrescriptionFiling::State::none);
    // The refusal puts a dialog on top. It has to be closed before the next share, because inTop
    // would look for the share button in the dialog and not in the viewer.
    waitUntil([&] { return qobject_cast<ClinicalDialog*>(nav->topRoute()) != nullptr; });
    nav->popRouteOf(nav->topRoute(), std::nullopt);
    waitUntil([&] { return nav->topRoute() == viewer; });

    setProfile();
    shareOnce();
    ASSERT_TRUE(produced);
    ASSERT_EQ(savedBytes.size(), 1);
    // The bytes that were handed on and the bytes on file must be the same, so the first share has
    // filed exactly what the doctor gave out.
    const PrescriptionFiling::Copy copy = rx.filedCopy(row.id);
    ASSERT_EQ(copy.state, PrescriptionFiling::State::ready);
    EXPECT_EQ(copy.pdf, savedBytes.first());
    {
        QBuffer buffer(&savedBytes.first());
        buffer.open(QIODevice::ReadOnly);
        QPdfDocument pdf;
        pdf.load(&buffer);
        ASSERT_EQ(pdf.status(), QPdfDocument::Status::Ready);
        EXPECT_TRUE(pdf.getAllText(0).text().contains(QStringLiteral("Dr. Meera Iyer")));
    }

    // The name now differs from the one on the filed page. A PDF drawn afresh would print Dr. Ravi
    // Kumar, so equal bytes show that the filed copy was used.
    service->saveDoctorProfile(service->getDoctorProfile().with(DoctorProfile::Field::doctorName, QStringLiteral("Dr. Ravi Kumar")));
    shareOnce();
    ASSERT_EQ(savedBytes.size(), 2);
    EXPECT_EQ(savedBytes.last(), savedBytes.first());
    // Filing again keeps the copy on record.
    EXPECT_EQ(rx.fileCopy(row.id, QStringLiteral("P0043"), QStringLiteral("x.pdf"), QByteArray("%PDF-other")).pdf,
              savedBytes.first());

    // The filed file gone from this device (not synced here yet): nothing is handed on.
    const QList<SqlRow> path = service->database()->query(
        QStringLiteral("SELECT file_path FROM local_documents WHERE id = ?"), {PrescriptionFiling::documentIdFor(row.id)});
    ASSERT_EQ(path.size(), 1);
    // Removes the file and leaves its row, so the record still says that a copy was issued. The
    // stored path is resolved by the service's storage paths first.
    ASSERT_TRUE(QFile::remove(service->storagePaths().resolveToAbsolutePath(path.first().at(0).toText())));
    shareOnce();
    // No replacement is drawn, because it would carry the present doctor and not the one the
    // prescription was issued with. The count staying at 2 confirms that nothing went out.
    EXPECT_FALSE(produced);
    EXPECT_EQ(savedBytes.size(), 2);
    waitUntil([&] { return snack().startsWith(QStringLiteral("The PDF this prescription was issued with")); });
}

// Saving needs an answer that could be read and that says something: a list of allergies, or no
// known ones. An answer that was never recorded reads well, so it is ready, but it blocks the save
// all the same. A damaged value or an unknown patient is unavailable and blocks it too.
TEST_F(Prescribing, TheAllergyAnswerGatesSave)
{
    struct Case {
        const char* number;
        std::optional<QString> allergies;
        bool nkda;
        // What the editor reports about reading the answer. It is kept apart from enabled because
        // ready alone does not allow a save, as P0001 shows.
        ClinicalAllergyAvailability availability;
        bool enabled;
    };
    const QList<Case> cases{
        {"P0001", std::nullopt, false, ClinicalAllergyAvailability::ready, false},             // not recorded
        {"P0002", QStringLiteral("not a list"), false, ClinicalAllergyAvailability::unavailable, false},
        {"P0003", QStringLiteral("[\"Penicillin\"]"), false, ClinicalAllergyAvailability::ready, true},
        {"P0004", QStringLiteral("[]"), true, ClinicalAllergyAvailability::ready, true},  // no known drug allergies
        {"P0404", std::nullopt, false, ClinicalAllergyAvailability::unavailable, false},  // no such patient
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        const QString number = QString::fromLatin1(c.number);
        // This patient is left out of the database, which is the whole point of the case.
        if (number != QLatin1String("P0404"))
            addPatient(number, QStringLiteral("Patient ") + number, c.allergies, c.nkda);
        DigitalPrescriptionScreen* screen = openEditor(number, QStringLiteral("Patient"));
        EXPECT_EQ(screen->allergyAvailability(), c.availability);
        EXPECT_EQ(inTop("prescription-save")->isActionEnabled(), c.enabled);
        auto* banner = inTop<ClinicalAllergyBanner>("clinical-allergy-banner");
        ASSERT_NE(banner, nullptr);
        // The banner must say something in every state, also when the answer is missing or could
        // not be read.
        EXPECT_FALSE(banner->text().isEmpty());
        std::cout << "  " << c.number << ": " << banner->text().toStdString() << '\n';
        // Making one side a std::string compares the letters. Two plain character pointers would
        // be compared by address.
        if (c.number == std::string("P0003")) {
            EXPECT_TRUE(banner->text().contains(QStringLiteral("Penicillin")));
            // Saving without a medicine: the medicine message and card.
            bool done = false;
            QObject::connect(screen, &DigitalPrescriptionScreen::saveFinished, screen, [&](bool) { done = true; });
            inTop("prescription-save")->activate();
            inTop("prescription-save")->activate();  // a second tap while the first runs does nothing
            waitUntil([&] { return done; });
            EXPECT_EQ(snack(), QStringLiteral("Add at least one medicine before saving."));
            // Asks whether the card is shown within the screen, and so does not depend on whether
            // the window itself is visible.
            EXPECT_TRUE(inTop<ClinicalCard>("prescription-medicine-required")->isVisibleTo(screen));
            // The answer is read again at save: cleared meanwhile, the allergy message comes first.
            service->database()->execute(QStringLiteral("UPDATE patients SET allergies = NULL WHERE patient_number = ?"),
                                         {number});
            done = false;
            inTop("prescription-save")->activate();
            waitUntil([&] { return done; });
            // The form still has no medicine, so both objections apply now. Getting this message
            // shows that the allergy answer is checked before the medicines.
            EXPECT_EQ(snack(), QStringLiteral("Cannot save until the allergy answer is recorded as known or no known. "
                                              "Verify before prescribing."));
            // The answer read again at the save also updates the button, which had been enabled
            // when the page opened.
            EXPECT_FALSE(inTop("prescription-save")->isActionEnabled());
        }
        // The page is closed before the next case, so inTop looks at that case's editor.
        nav->popRouteOf(screen, std::nullopt);
        QCoreApplication::processEvents();
    }
    EXPECT_TRUE(prescriptions(QStringLiteral("P0003")).isEmpty());
}

// On a device with a staff roster a prescription is a doctor's: the assistant is told so and
// nothing is written; the doctor's prescription names her and its filed page prints it.
TEST_F(Prescribing, WithAStaffRosterOnlyTheSignedInDoctorPrescribesAndThePageNamesHer)
{
    // Written without the full stop that the profile's "Dr. Meera Iyer" has. The checks below can
    // therefore tell the signed-in user's name from the name in the profile.
    TestStaffRoster staff(*service, QStringLiteral("Dr Meera Iyer"));
    setProfile();
    addPatient(QStringLiteral("P0042"), QStringLiteral("Asha Rao"), QStringLiteral("[]"), true);
    // Tries one save as the doctor or the assistant and returns what the user was told: the
    // button's tooltip if saving is not offered, the message on screen if it was tried. The caller
    // need not know which of the two ways a refusal took.
    const auto saveAs = [&](bool asDoctor) {
        EXPECT_TRUE(asDoctor ? staff.signInDoctor() : staff.signInAssistant());
        DigitalPrescriptionScreen* screen = openEditor(QStringLiteral("P0042"), QStringLiteral("Asha Rao"));
        // Becomes null by itself when a successful save destroys the screen, where the plain
        // pointer would still look valid.
        const QPointer<DigitalPrescriptionScreen> guard(screen);
        inTop<ClinicalTextField>("prescription-medicine-name")->setText(QStringLiteral("Paracip 500"));
        auto* saveButton = inTop<ClinicalButton>("prescription-save");
        if (!saveButton->isActionEnabled()) {
            // Not offered: the reason is on the button, and nothing is written.
            const QString why = saveButton->toolTip();
            nav->popRouteOf(screen, std::nullopt);
            QCoreApplication::processEvents();
            return why;
        }
        bool done = false;
        QObject::connect(screen, &DigitalPrescriptionScreen::saveFinished, screen, [&](bool) { done = true; });
        inTop("prescription-save")->activate();
        waitUntil([&] { return done; });
        const QString said = snack();
        // A saved prescription closes its page itself; only a refused one is still there.
        if (guard)
            nav->popRouteOf(guard, std::nullopt);
        QCoreApplication::processEvents();
        return said;
    };
    // The refusal must give this reason, whether it came from the button or from the message.
    EXPECT_EQ(saveAs(false), ClinicActor::kDoctorMustSign);
    EXPECT_TRUE(prescriptions(QStringLiteral("P0042")).isEmpty());
    // The store refuses her too, whatever screen asked.
    EXPECT_THROW(rx.saveDocument(PrescriptionDocument::Row{}), StateError);

    (void)saveAs(true);
    const QList<JsonObject> saved = prescriptions(QStringLiteral("P0042"));
    // One document, from the doctor's save. The assistant's attempts left none behind.
    ASSERT_EQ(saved.size(), 1);
    const auto issuedBy = ClinicActor::readFrom(saved[0], QStringLiteral("issued_by"));
    ASSERT_TRUE(issuedBy);
    EXPECT_EQ(issuedBy->describe(), QStringLiteral("Dr Meera Iyer (Doctor)"));
    // The id ties the prescription to the doctor's entry in the roster, which the displayed name
    // alone could not do.
    EXPECT_EQ(issuedBy->userId, staff.doctor.id);
    // Drawn from the saved document and the profile: the registration number comes from the
    // profile, while the signed-in name has to come from the document.
    QByteArray page = PrescriptionPdf::pdf(saved[0], service->getDoctorProfile(), QStringLiteral("t"));
    QBuffer buffer(&page);
    buffer.open(QIODevice::ReadOnly);
    QPdfDocument pdf;
    pdf.load(&buffer);
    ASSERT_EQ(pdf.pageCount(), 1);
    const QString text = pdf.getAllText(0).text();
    EXPECT_TRUE(text.contains(QStringLiteral("Reg. No. KMC-45821")));
    EXPECT_TRUE(text.contains(QStringLiteral("Signed in: Dr Meera Iyer (Doctor)"))) << text.toStdString();

}

// The medicine card puts dosage and duration side by side from 560 wide and one above the
// other below; the viewer's sheet keeps a 32 margin from 520 wide and 20 below.
TEST_F(Prescribing, NarrowWindowsStackTheDoseFieldsAndNarrowTheSheetsMargin)
{
    addPatient(QStringLiteral("P0043"), QStringLiteral("Ravi Shetty"), QStringLiteral("[\"Penicillin\"]"), false);
    openEditor(QStringLiteral("P0043"), QStringLiteral("Ravi Shetty"));
    // Resizes the window and runs the layout three times over, because a new width reaches nested
    // layouts step by step. Measuring after a single round could still give the old positions.
    const auto settle = [&](int width) {
        window->resize(width, 900);
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QCoreApplication::processEvents();
        }
    };
    // Gives both positions relative to the card, so margins outside it play no part. The check is
    // not a fatal one, because those cannot be used where a value is returned.
    const auto doseFields = [&] {
        auto* dosage = inTop<ClinicalTextField>("prescription-dosage");
        auto* duration = inTop<ClinicalTextField>("prescription-duration");
        auto* card = inTop<ClinicalCard>("prescription-medicine-card");
        EXPECT_TRUE(dosage && duration && card);
        return std::tuple{dosage->mapTo(card, QPoint()), duration->mapTo(card, QPoint()), card->width()};
    };
    for (const int width : {1280, 420}) {
        SCOPED_TRACE(width);
        settle(width);
        const auto [dosage, duration, card] = doseFields();
        // The expected arrangement follows the card's own width and not the window's, which also
        // has to hold the space around the card. At 560 the two fields are side by side, at 559
        // one is above the other.
        if (card >= 560) {
            EXPECT_EQ(dosage.y(), duration.y());
            EXPECT_GT(duration.x(), dosage.x());
        } else {
            EXPECT_GT(duration.y(), dosage.y());
            EXPECT_EQ(duration.x(), dosage.x());
        }
    }

    JsonObject rx0{{"date", "2028-01-30T09:00:00.000"}, {"patient_id", "P0043"}, {"patient_name", "Ravi Shetty"},
                   {"complaint", "Cough"},           {"diagnosis", ""},          {"notes", ""},
                   {"medicines", JsonArray{JsonObject{{"name", "Cetirizine 10 mg"}, {"dosage", "0-0-1"}}}}};
    // Opened with an empty id and a document that was never stored, since only the layout matters
    // here.
    nav->push(PrescriptionRoutes::viewer(rx, rx0, QString()));
    for (const int width : {1280, 420}) {
        SCOPED_TRACE(width);
        settle(width);
        auto* sheet = inTop<ClinicalCard>("digital-prescription-document");
        ASSERT_NE(sheet, nullptr);
        ASSERT_NE(sheet->layout(), nullptr);
        // The limit belongs to the wide side: a sheet 520 wide gets a margin of 32, one 519 wide
        // gets 20.
        const int margin = sheet->width() >= 520 ? 32 : 20;
        EXPECT_EQ(sheet->layout()->contentsMargins(), QMargins(margin, margin, margin, margin)) << sheet->width();
        // Makes sure that both margins were really tried. Without it the check above would also
        // pass if the sheet were narrow in both windows.
        EXPECT_EQ(margin, width == 1280 ? 32 : 20);
    }
}

TEST_F(Prescribing, ARefusedOrFailedSaveKeepsTheFormAndAddsNoTypedName)
{
    addPatient(QStringLiteral("P0042"), QStringLiteral("Asha Rao"), QStringLiteral("[]"), true);
    int attempts = 0;
    // Two ways for a save to fail: the first attempt returns false, every later one throws. Each
    // leads to its own message below. Set before the editor is opened, so the editor works with
    // it.
    rx.saveDocument = [&attempts](const PrescriptionDocument::Row&) -> bool {
        if (++attempts == 1)
            return false;  // the database closed meanwhile
        throw StateError(QStringLiteral("local_data_tenant_namespace_unbound"));
    };
    DigitalPrescriptionScreen* screen = openEditor(QStringLiteral("P0042"), QStringLiteral("Asha Rao"));
    inTop<ClinicalTextField>("prescription-medicine-name")->setText(QStringLiteral("Typed only"));
    bool done = false;
    // One connection serves both attempts, because the signal comes after a failed save too. The
    // flag is cleared in between.
    QObject::connect(screen, &DigitalPrescriptionScreen::saveFinished, screen, [&](bool) { done = true; });
    inTop("prescription-save")->activate();
    waitUntil([&] { return done; });
    EXPECT_EQ(snack(), QStringLiteral("This prescription was not saved. Nothing was added to the patient record."));
    done = false;
    inTop("prescription-save")->activate();
    waitUntil([&] { return done; });
    EXPECT_EQ(snack(), QStringLiteral("Could not save the prescription. Please try again."));
    // Page, text and button are all as before, so the doctor can simply try again.
    EXPECT_EQ(nav->topRoute(), screen);
    EXPECT_EQ(inTop<ClinicalTextField>("prescription-medicine-name")->text(), QStringLiteral("Typed only"));
    EXPECT_TRUE(inTop("prescription-save")->isActionEnabled());
    EXPECT_EQ(catalogue->catalogueCount(), 2) << "a typed name joins the catalogue only with a written prescription";
}

TEST_F(Prescribing, FavouritesAndRepeatReplaceTheForm)
{
    addPatient(QStringLiteral("P0042"), QStringLiteral("Asha Rao"), QStringLiteral("[]"), true);
    // An earlier prescription with a linked and an unlinked medicine.
    LocalDocumentStore::SaveOptions options;
    // The first medicine has a composition and a drug id, the second a drug id alone. The
    // difference decides which link is kept when the prescription is repeated.
    options.fileContent = QStringLiteral(
        "{\"date\":\"2028-01-02T09:00:00.000\",\"patient_id\":\"P0042\",\"patient_name\":\"Asha Rao\",\"complaint\":\"Cough\","
        "\"diagnosis\":\"URTI\",\"notes\":\"Rest\",\"medicines\":[{\"name\":\"Paracip 500\",\"dosage\":\"1-0-1\",\"duration\":"
        "\"3 days\",\"instructions\":\"\",\"composition\":\"Paracetamol (500mg)\",\"drug_id\":\"1\"},{\"name\":\"Steam\","
        "\"dosage\":\"\",\"duration\":\"\",\"instructions\":\"\",\"drug_id\":\"9\"}]}");
    ASSERT_TRUE(service->localDocuments().saveLocalDocument(QStringLiteral("digital_prescription_v2"), QStringLiteral("digital_1.json"),
                                                           QStringLiteral("text_payload"), QStringLiteral("7c1d9a8e-0000-4000-8000-000000000001"),
                                                           QStringLiteral("P0042"), QStringLiteral("digital prescription v2 text"), options));
    DigitalPrescriptionScreen* screen = openEditor(QStringLiteral("P0042"), QStringLiteral("Asha Rao"));
    // The offer to repeat appears once the last prescription has been read, which openEditor does
    // not wait for.
    waitUntil([&] { return inTop("prescription-repeat-last")->isVisibleTo(screen) && screen->isVisible(); });
    EXPECT_TRUE(inTop("prescription-repeat-last")->label().startsWith(QStringLiteral("Repeat the prescription from ")));

    // With something already written, repeating asks first, so the confirm button has to be waited
    // for.
    inTop<ClinicalTextField>("prescription-complaint")->setText(QStringLiteral("typed before"));
    inTop("prescription-repeat-last")->activate();
    waitUntil([&] { return inTop("prescription-repeat-confirm") != nullptr; });
    inTop("prescription-repeat-confirm")->activate();
    // The empty row the editor started with is replaced and not added to: two medicines give two
    // rows, not three.
    waitUntil([&] { return screen->rowCount() == 2; });
    EXPECT_EQ(inTop<ClinicalTextField>("prescription-complaint")->text(), QStringLiteral("Cough"));
    const QList<MedicineItem> rows = screen->medicines();
    EXPECT_EQ(rows.at(0).trustedDrugId(), QStringLiteral("1"));
    EXPECT_FALSE(rows.at(1).trustedDrugId());  // a drug id without a composition does not come back

    // Save the form as a favourite, then apply it over a changed form.
    inTop("prescription-save-favourite")->activate();
    waitUntil([&] { return inTop<ClinicalTextField>("prescription-favourite-name") != nullptr; });
    // The spaces around the name are cut off before it is stored, as the message and the chip's
    // description below show.
    inTop<ClinicalTextField>("prescription-favourite-name")->setText(QStringLiteral("  URTI adult "));
    inTop("prescription-favourite-confirm")->activate();
    waitUntil([&] { return snack() == QStringLiteral("Saved as \"URTI adult\"."); });
    const QString stored = service->getSetting(QStringLiteral("prescription_favourites_v1")).value_or(QString());
    // A favourite can be used for another patient, so neither the patient's number nor the
    // composition from the catalogue may be stored with it.
    EXPECT_FALSE(stored.contains(QStringLiteral("P0042")));
    EXPECT_FALSE(stored.contains(QStringLiteral("composition")));
    inTop<ClinicalTextField>("prescription-complaint")->setText(QStringLiteral("changed"));
    auto* chip = inTop("prescription-favourite");
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(chip->accessibleDescription(), QStringLiteral("Apply favourite URTI adult"));
    chip->activate();
    // Read right after the tap, with no question in between: a favourite replaces the changed
    // complaint at once.
    EXPECT_EQ(inTop<ClinicalTextField>("prescription-complaint")->text(), QStringLiteral("Cough"));
    EXPECT_FALSE(screen->medicines().at(0).trustedComposition()) << "a favourite carries no catalogue link";
    EXPECT_EQ(snack(), QStringLiteral("\"URTI adult\" applied. Check it against this patient."));
}

// Needs no fixture, because the page is drawn from the document and the profile alone.
TEST(PrescriptionPdfPages, FortyMedicinesContinueOnFurtherPagesWithTheHeaderRepeated)
{
    JsonArray medicines;
    for (int i = 1; i <= 40; ++i)
        medicines.append(JsonObject{{"name", QStringLiteral("Medicine number %1").arg(i)}, {"dosage", "1-0-1"}});
    // The video mode has to put a teleconsultation line on each page, and the notes serve to show
    // where the text ends. The empty diagnosis and the patient's name outside Latin letters go
    // through the same drawing.
    const JsonObject rx{{"date", "2028-01-31T10:00:00.000"}, {"patient_id", "P0042"},
                        {"patient_name", QStringLiteral("\u0906\u0936\u093E \u0930\u093E\u0935")},
                        {"consultation_mode", "video"}, {"complaint", "Fever"}, {"diagnosis", ""},
                        {"notes", "Review after a week."}, {"medicines", medicines}};
    DoctorProfile profile = DoctorProfile()
                                .with(DoctorProfile::Field::doctorName, QStringLiteral("Dr. Meera Iyer"))
                                .with(DoctorProfile::Field::registrationNumber, QStringLiteral("KMC-45821"));
    const QByteArray bytes = PrescriptionPdf::pdf(rx, profile, QStringLiteral("t"));
    if (const QString target = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR"); !target.isEmpty()) {
        // This test has no fixture and so no picture helper that would have created the folder.
        QDir().mkpath(target);
        QFile out(target + QStringLiteral("/prescription-40.pdf"));
        out.open(QIODevice::WriteOnly);
        out.write(bytes);
    }
    // The buffer takes a pointer to an array it could change, so it is given a copy. The original
    // is needed unchanged for the comparison with the reprint.
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QPdfDocument pdf;
    pdf.load(&buffer);
    const int pages = pdf.pageCount();
    // The exact number depends on how the fonts measure, so it is not fixed. Two pages are enough
    // to show that the list runs on.
    ASSERT_GE(pages, 2);
    std::cout << "  40 medicines: " << pages << " pages\n";
    QString all;
    for (int page = 0; page < pages; ++page) {
        const QString text = pdf.getAllText(page).text();
        all += text;
        EXPECT_TRUE(text.contains(QStringLiteral("Reg. No. KMC-45821"))) << page;
        EXPECT_TRUE(text.contains(QStringLiteral("Teleconsultation \u00B7 "))) << page;
        EXPECT_TRUE(text.contains(QStringLiteral("PRESCRIPTION"))) << page;
        // Notes and signature belong under the last medicine. On an earlier page they would make
        // the prescription look finished too soon.
        const bool last = page == pages - 1;
        EXPECT_EQ(text.contains(QStringLiteral("Review after a week.")), last) << page;
        EXPECT_EQ(text.contains(QStringLiteral("Signature")), last) << page;
    }
    // Searched in the text of all pages together, since a medicine may be on any of them. The
    // numbers run on over the page breaks, from "1. Medicine number 1" to "40. Medicine number
    // 40".
    for (int i = 1; i <= 40; ++i)
        EXPECT_TRUE(all.contains(QStringLiteral("%1. Medicine number %1").arg(i))) << i;

    // A reprint to a PDF file writes the filed document.
    QTemporaryDir printed;
    // Set to write a PDF file, so the test works on a machine without a printer.
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(printed.path() + QStringLiteral("/reprint.pdf"));
    // The result is the number of pages printed, which has to match the filed document.
    EXPECT_EQ(PrescriptionPdf::printPdf(printer, bytes, QStringLiteral("t")), pages);
    QFile reprint(printed.path() + QStringLiteral("/reprint.pdf"));
    ASSERT_TRUE(reprint.open(QIODevice::ReadOnly));
    QPdfDocument again;
    again.load(&reprint);
    ASSERT_EQ(again.pageCount(), pages);
    // Allows a difference of one point for rounding in the page size.
    EXPECT_NEAR(again.pagePointSize(0).width(), PrescriptionPdf::pageWidth, 1.0);
    EXPECT_NEAR(again.pagePointSize(0).height(), PrescriptionPdf::pageHeight, 1.0);
    // Printed to a file, the copy is the filed document itself: its text is text.
    EXPECT_TRUE(again.getAllText(0).text().contains(QStringLiteral("Reg. No. KMC-45821")));
    // Loading the document has moved the read position, so the file is wound back before all of it
    // is compared.
    reprint.seek(0);
    EXPECT_EQ(reprint.readAll(), bytes);
    // Bytes that are not a PDF give 0 pages and no exception, so a caller can tell from the count
    // that nothing was printed.
    EXPECT_EQ(PrescriptionPdf::printPdf(printer, QByteArray("not a pdf"), QStringLiteral("t")), 0);
    // A visit in person and an unknown mode both give an empty text, so the page claims a
    // teleconsultation only for a mode it recognises.
    EXPECT_EQ(PrescriptionPdf::teleconsultationText(JsonObject{{"consultation_mode", "in_person"}}), QString());
    EXPECT_EQ(PrescriptionPdf::teleconsultationText(JsonObject{{"consultation_mode", "bogus"}}), QString());
}

}  // namespace
