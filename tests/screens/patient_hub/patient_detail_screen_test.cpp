// The patient record hub driven through its widgets over the database service's encrypted clinic
// database, the sealed media store, the appointment service and the messaging consent service,
// wired as the program wires them (PatientScreensWiring). With HALVYRA_SCREENSHOT_DIR set the
// main steps are also rendered.

#include "services/visits/appointment_database_rebound.h"
#include "support/local_db_test_features.h"
#include "app/messaging_services.h"
#include "platform/preferences.h"
#include "runtime/state_error.h"
#include "screens/messaging/five_star_dashboard_screen.h"
#include "screens/messaging/messaging_routes.h"
#include "screens/messaging/messaging_screens_wiring.h"
#include "screens/patient_hub/patient_detail_screen.h"
#include "screens/patient_hub/patient_document_viewer.h"
#include "screens/patient_hub/patient_hub_launchers.h"
#include "screens/patient_hub/patient_retention_section.h"
#include "screens/patient_hub/patient_timeline_screen.h"
#include "screens/patients/patient_routes.h"
#include "screens/patients/patient_screens_wiring.h"
#include "services/media/clinical_media_image.h"
#include "services/app_event_bus.h"
#include "services/appointments/appointment_service.h"
#include "services/appointments/waitlist_store.h"
#include "services/bills/bill_store.h"
#include "services/clinical_data_root.h"
#include "services/registry/external_url_launcher.h"
#include "services/local_db/local_db_media_environment.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/media/clinical_media_store.h"
#include "services/media/local_document_store.h"
#include "services/outreach/messaging_consent_service.h"
#include "services/outreach/messaging_consent_unavailable.h"
#include "services/patients/patient_records.h"
#include "services/storage_path_manager.h"
#include "services/visits/appointment_records.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/in_memory_secure_storage.h"
#include "support/settable_clock.h"
#include "support/wait_until.h"
#include "widgets/clinical/patient_avatar.h"
#include "theme/app_theme_scope.h"
#include "utils/value_text.h"
#include "widgets/clinical/clinical_action_sheet.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_choice_chip.h"
#include "widgets/clinical/clinical_escape_is_back.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "support/snackbar_recorder.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QDate>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QApplication>
#include <QMenu>
#include <QTimer>
#include <QToolButton>
#include <QTest>
#include <QThreadPool>
#include <QVBoxLayout>
#include <atomic>
#include <gtest/gtest.h>

namespace {

// Reports success for every address and opens nothing, so messaging code that hands over a link
// carries on as if it had been opened, without starting a program on the machine running the
// tests.
class NoUrls final : public ExternalUrlLauncher {
public:
    bool openExternal(const QUrl&) override { return true; }
};

// Encodes a plain 64 by 48 picture in memory. PNG is lossless, so the same colour gives the same
// pixels back, and different colours give documents with different content that a test can tell
// apart by their bytes.
QByteArray pngBytes(const QColor& colour)
{
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// GoogleTest builds a new fixture object for each test, so the temporary directory, database,
// preferences and window are not shared between tests. State reached through static calls, such as
// the media store's environment, outlives the object and has to be put back, either in TearDown or
// by the test that changed it.
class PatientHubScreen_ : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed assertion here ends SetUp and the test body is not run, but TearDown still is.
        // That is why TearDown allows for a service that was never created.
        ASSERT_TRUE(dir.isValid());
        ClinicalDataRoot::Options roots;
        const QString base = dir.path();
        // The base path is captured by value because these functions are stored and called after
        // SetUp has returned.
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
        // The media store is reached through static calls and gets its environment from the
        // fixture's service. The service must exist first, and TearDown takes the binding away
        // before the service is destroyed.
        ClinicalMediaStore::bind(std::make_shared<LocalDbMediaEnvironment>(*service));
        // The clinic identity the service runs under in these tests. The media keys are the text
        // of a JSON array whose single entry is the clinic code, the same code that begins a
        // stored media path such as the one in the missing photo test.
        TenantBindingRecord binding;
        binding.clinicCode = QStringLiteral("CLINIC7");
        binding.tenantNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
        binding.mediaStorageKeys = QStringLiteral("[\"CLINIC7\"]");
        service->tenantBindingRecords().write(binding);
        // The setting takes its value from the record's own field, so the two places that name the
        // tenant cannot disagree.
        service->saveSetting(QStringLiteral("local_data_tenant_namespace"), *binding.tenantNamespace);
        (void)service->getDeviceId();

        // The booking and messaging services as the start-up composition installs them.
        LocalDbService& db = *service;
        // The result is kept in a member because the ratings test later lends its launcher and
        // templates to the review queue's environment.
        messaging = MessagingServices::install(db, std::make_shared<NoUrls>());

        // The environment is filled here and handed over when a hub is opened. A test that
        // replaces one of its functions, such as bookCourse or bills, therefore does so before
        // calling openHub.
        env = PatientScreensWiring::forLocalDb(db);
        env.clock = clock;
        // The tests derive their expected dates from this fixed moment. It is the last day of a
        // 31-day month in a leap year, so adding a month has to settle on a shorter month's end,
        // and a span of a year has to count 29 February.
        clock->setLocal(2028, 1, 31, 10, 0);
        // Answers in the same call, with no dialog. The time offered is kept for checking. No test
        // here sets chosenTime, so the answer is an empty optional, which stands for a cancelled
        // time question.
        env.hub.pickTime = [this](QWidget*, QTime initial, const QString&, std::function<void(std::optional<QTime>)> done) {
            askedTime = initial;
            done(chosenTime);
        };
        // Accepts the suggested date at once and keeps the three dates it was asked with, so a
        // test can check both the suggestion and the allowed range. Because the answer comes
        // inside the call, whatever follows the date question is already open when the hub's
        // method returns.
        env.hub.pickDate = [this](QWidget*, QDate initial, QDate first, QDate last, const QString&,
                                  std::function<void(std::optional<QDate>)> done) {
            askedDates = {initial, first, last};
            done(initial);
        };
        // Writes the file into the fixture's temporary directory instead of asking where to put
        // it, so the copy disappears with the directory.
        env.hub.saveFile = [this](const QByteArray& bytes, const QString&, const QString& name, const QStringList&) {
            const QString path = dir.path() + u'/' + name;
            QFile file(path);
            file.open(QIODevice::WriteOnly);
            file.write(bytes);
            savedFiles << path;
            return ClinicalFileSaveResult::saved(path);
        };

        window = std::make_unique<QWidget>();
        snacks = new SnackbarRecorder(window.get());
        window->resize(1280, 800);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new ClinicalNavigator;
        layout->addWidget(new ClinicalEscapeIsBack(nav, nav));
        scope = new AppThemeScope(window.get(), 0, false);
        // An empty bottom route. openHub remembers the current top and waits for it to change, and
        // popping a hub needs something to return to.
        nav->push(new QWidget);
        // The window has to be shown for isVisible() to mean anything: Qt reports a child as
        // hidden while its window is, and the retention and allergy tests rely on that answer.
        window->show();
    }
    void TearDown() override
    {
        // The screens go first, so no widget is left to start a new read while the rest is taken
        // down. From here nav, snacks and scope no longer point to live objects.
        window.reset();
        // The hub's reads still under way (a reload after an event, the viewer's next page) run
        // to their end before the database they read goes.
        QThreadPool::globalInstance()->waitForDone();
        ClinicalMediaStore::bind(nullptr);
        // The order is screens, background reads, media binding, database, service. The null check
        // covers a SetUp that stopped early.
        if (service && service->database())
            service->database()->close();
        service.reset();
    }

    // Writes through the same patient records object the hub's environment uses. An empty mobile
    // is left out of the row rather than stored as an empty value. The helper returns void because
    // ASSERT_TRUE needs that, and a failure in it ends the helper, not the calling test.
    void addPatient(const QString& number, const QString& name, const QString& mobile)
    {
        SyncStoredRow fields;
        fields.insert(QStringLiteral("patient_number"), SyncStoredValue(number));
        fields.insert(QStringLiteral("patient_name"), SyncStoredValue(name));
        if (!mobile.isEmpty())
            fields.insert(QStringLiteral("mobile_number"), SyncStoredValue(mobile));
        fields.insert(QStringLiteral("gender"), SyncStoredValue(QStringLiteral("Female")));
        ASSERT_TRUE(env.records()->upsertPatient(fields));
    }
    // Opens a hub through the patient route and returns it once its first load has settled: no
    // longer loading, related records read at least once without failure, and a view other than
    // "loading". A number that is not on file also gets through, with the view "not-found". The
    // last processEvents lets work queued by the load, such as a rebuild, take place before the
    // caller looks.
    PatientDetailScreen* openHub(const QString& number)
    {
        QWidget* from = nav->topRoute();
        PatientRoutes::openPatient(from, number, env);
        waitUntil([&] { return nav->topRoute() != from; });
        auto* hub = qobject_cast<PatientDetailScreen*>(nav->topRoute());
        waitUntil([&] { return !hub->isLoading() && hub->relatedLoads() > 0 && !hub->relatedRecordsFailed()
                               && hub->shownView() != QLatin1String("loading"); });
        QCoreApplication::processEvents();
        return hub;
    }
    // Searches the top route and nothing below it, so a dialog's field is found while that dialog
    // is on top. Gives null when there is no such child, which lets tests use it both to wait for
    // a dialog and to fetch its widgets.
    template <typename T = ClinicalButton>
    T* inTop(const char* name)
    {
        return nav->topRoute() ? nav->topRoute()->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }
    // The message on screen at this moment, or an empty string. It suits checks that nothing was
    // said; a message that may already have closed is looked for with waitForSnack instead.
    QString snack() const
    {
        auto* current = ClinicalSnackbar::current(window.get());
        return current && current->widget() ? current->widget()->message() : QString();
    }
    // The next message shown since the last one waited for is this text: the recorder keeps
    // each message as it is shown, so a snackbar that closed itself on a busy loop still counts.
    bool snackShown(const QString& text)
    {
        const QStringList& all = snacks->messages();
        // The search starts after the last match and skips messages that differ. With A, B, A
        // recorded and the mark at 0, asking for B moves the mark to 2, and asking next for A
        // finds the third message, not the first again.
        for (qsizetype i = snacksSeen; i < all.size(); ++i) {
            if (all.at(i) == text) {
                snacksSeen = i + 1;
                return true;
            }
        }
        // A miss leaves the mark where it was, so waitForSnack can ask repeatedly until the
        // message arrives.
        return false;
    }
    void waitForSnack(const QString& text)
    {
        waitUntil([&] { return snackShown(text); });
    }
    // Reads one integer straight from the database, past the hub, so a check sees what was stored
    // rather than what is shown. It serves for more than counting: the retention test reads a hold
    // flag with it.
    qint64 count(const QString& sql, const QList<SqlValue>& args = {})
    {
        return service->database()->queryValue(sql, args).toInteger();
    }
    // Counts the rows queued for one kind of record. Tests take the number before they act and
    // compare against it afterwards, so rows queued by their own preparation do not count as a
    // result.
    qint64 outbox(const QString& entity)
    {
        return count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE entity_type = ?"), {entity});
    }
    void shot(const QString& name)
    {
        const QString target = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR");
        // An unset variable reads as an empty string, so an ordinary run leaves here before making
        // a folder or rendering.
        if (target.isEmpty())
            return;
        QDir().mkpath(target);
        // Lets pending layout and paint events run, so the picture shows the state the test has
        // just reached.
        QTest::qWait(0);
        window->grab().save(target + u'/' + name + QStringLiteral(".png"));
    }

    // Must stay declared before prefs: members are initialised in the order of declaration, and
    // the preferences path is built from this directory.
    QTemporaryDir dir;
    std::shared_ptr<InMemorySecureStorage> secure = std::make_shared<InMemorySecureStorage>();
    std::shared_ptr<Preferences> prefs = std::make_shared<Preferences>(dir.path() + QStringLiteral("/prefs.ini"));
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    LocalDbTestFeatures dbFeatures;
    std::unique_ptr<LocalDbService> service;
    MessagingServices::Installed messaging;
    PatientScreensEnvironment env;
    // The first is the answer the time question gives and the second is what the hub offered when
    // it asked. Both are optional so that "no answer" and "never asked" can be told from a real
    // time.
    std::optional<QTime> chosenTime;
    std::optional<QTime> askedTime;
    // Holds the latest date question as suggested date, earliest date and latest date, in that
    // order.
    QList<QDate> askedDates;
    QStringList savedFiles;
    std::unique_ptr<QWidget> window;
    SnackbarRecorder* snacks = nullptr;  // owned by the window
    // Index of the first recorded message that has not yet been matched or passed over.
    qsizetype snacksSeen = 0;
    ClinicalNavigator* nav = nullptr;
    AppThemeScope* scope = nullptr;
};

// Follows one patient whose documents were filed under two spellings of the number, and checks
// that a hub opened by one spelling finds, changes and reloads both. The steps build on each
// other: the rename, text correction and deletion act on the same document, and the viewer then
// opens the one that is left.
TEST_F(PatientHubScreen_, AHubOpenedByAnAliasShowsAndEditsEveryDocumentOfThePatient)
{
    addPatient(QStringLiteral("P1234"), QStringLiteral("Asha Rao"), QStringLiteral("919812012345"));
    env.fileDocument(QStringLiteral("P1234"), pngBytes(Qt::darkCyan), QStringLiteral("Rx: Amoxicilin"));
    env.fileDocument(QStringLiteral("1234"), pngBytes(Qt::darkRed), QString());  // filed under the bare digits
    // Taken after the two filings, so that the three or more rows expected later come from the
    // rename, the correction and the deletion.
    const qint64 documentEvents = outbox(QStringLiteral("document"));

    // Opened with the bare digits: the record, and both documents.
    PatientDetailScreen* hub = openHub(QStringLiteral("1234"));
    ASSERT_EQ(hub->shownView(), QStringLiteral("record"));
    ASSERT_EQ(hub->documents().size(), 2);
    EXPECT_TRUE(hub->spellings().contains(QStringLiteral("P1234")));
    EXPECT_EQ(hub->page()->findChildren<ClinicalCard*>(QStringLiteral("document-card")).size(), 2);
    shot(QStringLiteral("hub-record"));

    // Each card's options menu is made when it is first opened, with the actions for its kind.
    QStringList offered;
    for (QToolButton* options : hub->page()->findChildren<QToolButton*>(QStringLiteral("document-options"))) {
        // Queued before the click because a tool button's popup menu can run its own event loop
        // and hold click() until it closes. The waiting timer then fires inside that loop and
        // closes the menu, and the test goes on to the next card.
        QTimer::singleShot(0, [] {
            if (QWidget* popup = QApplication::activePopupWidget())
                popup->close();
        });
        options->click();
        auto* menu = options->findChild<QMenu*>();
        ASSERT_NE(menu, nullptr);
        // Opened inside the program's window, whichever edge the card is at.
        EXPECT_TRUE(options->window()->geometry().contains(QRect(menu->pos(), menu->sizeHint())))
            << menu->pos().x() << ',' << menu->pos().y();
        QStringList labels;
        for (QAction* action : menu->actions())
            labels << action->text();
        offered << labels.join(u',');
    }
    EXPECT_EQ(offered, QStringList(2, QStringLiteral("Text in this photo,Rename,Delete")));  // two photographed documents

    // Rename the first through its dialog.
    JsonObject first = hub->documents().first();
    for (const JsonObject& row : hub->documents())
        if (!ValueText::of(row.value(QStringLiteral("file_content"))).isEmpty())
            first = row;
    const QString firstId = ValueText::of(first.value(QStringLiteral("id")));
    // The row is a copy taken before the rename and is passed unchanged to the text and delete
    // actions too. It still carries the old name, so the checks fetch the document again by its
    // id.
    hub->handleDocAction(QStringLiteral("rename"), first);
    auto* name = inTop<ClinicalTextField>("rename-field");
    ASSERT_NE(name, nullptr);
    // The spaces around the name show that it is trimmed before it is stored. The corrected text
    // further down ends in a space for the same reason.
    name->setText(QStringLiteral("  Blood report  "));
    inTop("rename-save")->activate();
    waitForSnack(QStringLiteral("Document renamed."));
    EXPECT_EQ(ValueText::of(service->localDocuments().getDocumentById(firstId)->value(QStringLiteral("file_name")).json()),
              QStringLiteral("Blood report"));

    // Correct the text read from the photo.
    hub->handleDocAction(QStringLiteral("text"), first);
    auto* text = inTop<ClinicalTextField>("photo-text-field");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), QStringLiteral("Rx: Amoxicilin"));
    text->setText(QStringLiteral("Rx: Amoxicillin 500 mg "));
    inTop("photo-text-save")->activate();
    waitForSnack(QStringLiteral("Text saved. Search will find this document by it."));
    EXPECT_EQ(ValueText::of(service->localDocuments().getDocumentById(firstId)->value(QStringLiteral("file_content")).json()),
              QStringLiteral("Rx: Amoxicillin 500 mg"));

    // Delete it after the confirmation; Cancel first writes nothing.
    hub->handleDocAction(QStringLiteral("delete"), first);
    inTop("delete-cancel")->activate();
    // One turn of the event loop gives a deletion started by mistake the chance to show itself
    // before the count is checked.
    QTest::qWait(0);
    EXPECT_EQ(hub->documents().size(), 2);
    hub->handleDocAction(QStringLiteral("delete"), first);
    inTop("delete-confirm")->activate();
    waitForSnack(QStringLiteral("Document deleted."));
    waitUntil([&] { return hub->documents().size() == 1; });
    // Deletion marks the row and keeps it: the document can still be fetched by its id, with a
    // text value in deleted_at, while the hub's list no longer has it.
    EXPECT_TRUE(service->localDocuments().getDocumentById(firstId)->value(QStringLiteral("deleted_at")).json().isString());
    EXPECT_GE(outbox(QStringLiteral("document")), documentEvents + 3) << "rename, text and delete each go out to the clinic";

    // An event naming the canonical number reloads a hub opened by its alias.
    const quint64 before = hub->loadGeneration();
    service->eventBus()->emit(QStringLiteral("patient_updated"), JsonObject{{QStringLiteral("patient_id"), JsonValue(QStringLiteral("P1234"))}});
    waitUntil([&] { return hub->loadGeneration() > before; });
    const quint64 reloaded = hub->loadGeneration();
    service->eventBus()->emit(QStringLiteral("patient_updated"), JsonObject{{QStringLiteral("patient_id"), JsonValue(QStringLiteral("P77"))}});
    // There is nothing to wait for when no reload is expected, so a short fixed pause gives a
    // wrong one time to start.
    QTest::qWait(20);
    EXPECT_EQ(hub->loadGeneration(), reloaded) << "another patient's event changes nothing";

    // The remaining document opens in the viewer, read through the sealed media store.
    waitUntil([&] { return !hub->page()->findChildren<ClinicalCard*>(QStringLiteral("document-card")).isEmpty(); });
    hub->page()->findChild<ClinicalCard*>(QStringLiteral("document-card"))->activate();
    auto* viewer = qobject_cast<PatientDocumentViewer*>(nav->topRoute());
    ASSERT_NE(viewer, nullptr);
    waitUntil([&] { return viewer->pageState() != QLatin1String("loading"); });
    EXPECT_EQ(viewer->pageState(), QStringLiteral("image"));
    // "1 of 1" is six characters long, hence the six taken from the right. The total shows that
    // the deleted document is not among the viewer's pages.
    EXPECT_EQ(viewer->barText().right(6), QStringLiteral("1 of 1"));
}

// Compares three reloads: one that brings a new document, one that finds nothing new and one that
// finds a changed patient row. Just the last may raise the page build count.
TEST_F(PatientHubScreen_, ALoadStepRebuildsOnlyThePartOfTheRecordItChanged)
{
    addPatient(QStringLiteral("P1234"), QStringLiteral("Asha Rao"), QStringLiteral("919812012345"));
    env.fileDocument(QStringLiteral("P1234"), pngBytes(Qt::darkCyan), QString());
    PatientDetailScreen* hub = openHub(QStringLiteral("P1234"));
    ASSERT_EQ(hub->shownView(), QStringLiteral("record"));
    waitUntil([&] { return hub->page()->findChildren<ClinicalCard*>(QStringLiteral("document-card")).size() == 1; });
    const int builds = hub->pageBuilds();
    // A QPointer turns null when its widget is destroyed. A pointer that is still set therefore
    // proves that the same widget survived, which finding a widget of the same name would not.
    QPointer<QWidget> page = hub->page();
    QPointer<QWidget> identity = page->findChild<QWidget*>(QStringLiteral("identity-pane"));
    ASSERT_TRUE(identity);

    // A document filed elsewhere: the reload brings it into the documents, and nothing else is built again.
    env.fileDocument(QStringLiteral("P1234"), pngBytes(Qt::darkRed), QString());
    const JsonObject named{{QStringLiteral("patient_id"), JsonValue(QStringLiteral("P1234"))}};
    service->eventBus()->emit(QStringLiteral("document_added"), named);
    waitUntil([&] { return hub->page()->findChildren<ClinicalCard*>(QStringLiteral("document-card")).size() == 2; });
    EXPECT_EQ(hub->page(), page.data());
    EXPECT_TRUE(identity) << "the identity pane stays as it was";
    EXPECT_EQ(hub->pageBuilds(), builds);
    EXPECT_EQ(hub->documents().size(), 2);

    // A reload that finds everything as it was changes nothing on screen.
    const quint64 before = hub->loadGeneration();
    service->eventBus()->emit(QStringLiteral("patient_updated"), named);
    // Opening the hub, the document event and this event account for the three loads waited for,
    // so the wait is not satisfied by the two earlier ones.
    waitUntil([&] { return hub->loadGeneration() > before && hub->relatedLoads() >= 3; });
    // A finished read hands its result to the event loop, and handling that result can start
    // further work. Waiting for the pool and then running events, several times over, follows such
    // a chain to its end; a single round could stop halfway and miss a late rebuild.
    for (int step = 0; step < 8; ++step) {  // every read of the reload, and the rebuild after it
        QThreadPool::globalInstance()->waitForDone();
        QTest::qWait(0);
    }
    EXPECT_EQ(hub->pageBuilds(), builds);
    EXPECT_TRUE(identity);

    // A changed row builds the page again, with the new name in its header.
    SyncStoredRow renamed;
    renamed.insert(QStringLiteral("patient_number"), SyncStoredValue(QStringLiteral("P1234")));
    renamed.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Asha R. Rao")));
    ASSERT_TRUE(env.records()->upsertPatient(renamed));
    waitUntil([&] { return hub->pageBuilds() > builds; });
    waitUntil([&] { return hub->patientRow() && ValueText::of(hub->patientRow()->value(QStringLiteral("patient_name"))) == QLatin1String("Asha R. Rao"); });
    EXPECT_EQ(hub->shownView(), QStringLiteral("record"));
    EXPECT_EQ(hub->page()->findChildren<ClinicalCard*>(QStringLiteral("document-card")).size(), 2);
}

TEST_F(PatientHubScreen_, ARebindWhileADialogIsOpenWritesNothingAndShowsTheRecordUnavailable)
{
    addPatient(QStringLiteral("P1234"), QStringLiteral("Asha Rao"), QStringLiteral("919812012345"));
    env.fileDocument(QStringLiteral("P1234"), pngBytes(Qt::darkCyan), QString());
    PatientDetailScreen* hub = openHub(QStringLiteral("P1234"));
    ASSERT_EQ(hub->documents().size(), 1);
    // Copied before the rebind, because the hub empties its list of documents once the record is
    // unavailable.
    const JsonObject row = hub->documents().first();
    const QString id = ValueText::of(row.value(QStringLiteral("id")));
    const qint64 ratings = count(QStringLiteral("SELECT COUNT(*) FROM star_ratings"));

    hub->handleDocAction(QStringLiteral("rename"), row);
    inTop<ClinicalTextField>("rename-field")->setText(QStringLiteral("Renamed after the rebind"));
    // The event is sent while the database underneath stays the same, so a write by the open
    // dialog could still succeed. The unchanged name therefore shows that the hub held the write
    // back.
    service->eventBus()->emit(QStringLiteral("local_db_binding_changed"));
    waitUntil([&] { return hub->shownView() == QLatin1String("unavailable"); });
    // The dialog outlives the loss of the record and its button can still be pressed. The hub has
    // to refuse at the moment of saving, not just when a dialog is opened.
    inTop("rename-save")->activate();
    QTest::qWait(20);
    EXPECT_NE(ValueText::of(service->localDocuments().getDocumentById(id)->value(QStringLiteral("file_name")).json()),
              QStringLiteral("Renamed after the rebind"));
    EXPECT_TRUE(snack().isEmpty());
    EXPECT_TRUE(hub->documents().isEmpty());
    EXPECT_FALSE(hub->patientRow().has_value());

    // Every later action does nothing: no dialog opens, nothing is written.
    const int routes = nav->routeCount();
    hub->ratePatient();
    hub->joinWaitlist();
    hub->launch(PatientHubScreen::timeline);
    QTest::qWait(20);
    EXPECT_EQ(nav->routeCount(), routes);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM star_ratings")), ratings);
    shot(QStringLiteral("hub-unavailable"));
    ASSERT_NE(hub->page()->findChild<ClinicalButton*>(QStringLiteral("back-to-directory")), nullptr);
    hub->page()->findChild<ClinicalButton*>(QStringLiteral("back-to-directory"))->activate();
    waitUntil([&] { return nav->routeCount() == routes - 1; });
}

// A hub stays with the patient it was opened for. Given a different number it turns unavailable
// instead of loading the second patient, so one patient's open work cannot continue on another's
// record.
TEST_F(PatientHubScreen_, AnotherNumberForTheSameHubIsNeverFollowed)
{
    addPatient(QStringLiteral("P1234"), QStringLiteral("Asha Rao"), QStringLiteral("919812012345"));
    PatientDetailScreen* hub = openHub(QStringLiteral("P1234"));
    hub->setPatientNumber(QStringLiteral("P5678"));
    waitUntil([&] { return hub->shownView() == QLatin1String("unavailable"); });
    EXPECT_TRUE(hub->bindingLost());
}

// Runs the hub's scheduling actions one after another on the same patient, so the later counts
// include the earlier bookings. The environment's date and time questions answer themselves; the
// remaining dialogs are worked through their buttons.
TEST_F(PatientHubScreen_, SchedulingFromTheHubBooksFollowUpsCoursesWaitlistAndRatings)
{
    addPatient(QStringLiteral("P1234"), QStringLiteral("Asha Rao"), QStringLiteral("919812012345"));
    PatientDetailScreen* hub = openHub(QStringLiteral("P1234"));
    const qint64 appointmentEvents = outbox(QStringLiteral("appointment"));

    // "In 1 month" on 31 January 2028 lands on 29 February; cancelling the time books the date alone.
    hub->createPatientAppointment();
    auto* sheet = qobject_cast<ClinicalActionSheet*>(nav->topRoute());
    ASSERT_NE(sheet, nullptr);
    // Row 0 is the one-month choice. The timeline test presses row 1 and gets 31 March, which is
    // two months from the same day.
    sheet->rows().at(0)->click();
    waitForSnack(QStringLiteral("Next appointment scheduled for 29 Feb 2028"));
    EXPECT_EQ(askedTime, QTime(10, 0));
    waitUntil([&] { return hub->appointments().size() == 1; });
    // Compares the beginning of the value, since the stored date can be followed by a time of day.
    EXPECT_TRUE(ValueText::of(hub->appointments().first().value(QStringLiteral("appointment_date"))).startsWith(QStringLiteral("2028-02-29")));

    // A course of 4 weekly visits, first one 7 days on; one transaction.
    hub->bookCourse();
    // Suggested, earliest and latest: 31 January plus 7 days is 7 February, the earliest is today,
    // and the latest is today plus 365 days. That is 30 January 2029 and not the 31st, because the
    // span contains 29 February 2028. The extra parentheses keep the commas inside the braces from
    // splitting the macro's arguments.
    ASSERT_EQ(askedDates, (QList<QDate>{QDate(2028, 2, 7), QDate(2028, 1, 31), QDate(2029, 1, 30)}));
    ASSERT_NE(inTop("course-book"), nullptr);
    inTop("course-book")->activate();
    waitForSnack(QStringLiteral("4 appointments booked."));
    // The one follow-up from before and the four visits of the course.
    waitUntil([&] { return hub->appointments().size() == 5; });
    // The four visits carry the same rule text, and the separate follow-up is not counted with
    // them. The card check below draws the same line on screen: four course labels among five
    // appointments.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM appointments WHERE patient_id = ? AND recurrence_rule = ?"),
                    {QStringLiteral("P1234"), QStringLiteral("FREQ=WEEKLY;INTERVAL=1;COUNT=4")}),
              4);
    EXPECT_GE(outbox(QStringLiteral("appointment")), appointmentEvents + 5);
    waitUntil([&] { return hub->page()->findChildren<QObject*>(QStringLiteral("appointment-course")).size() == 4; });

    // A waitlist wish for Monday mornings.
    hub->joinWaitlist();
    inTop<ClinicalChoiceChip>("waitlist-band-1")->click();
    inTop<ClinicalChoiceChip>("waitlist-day-1")->click();
    inTop<ClinicalTextField>("waitlist-note")->setText(QStringLiteral("After school"));
    inTop("waitlist-add")->activate();
    waitForSnack(QStringLiteral("Asha Rao is on the waitlist. They will be ranked when a slot frees up."));
    const QList<WaitlistEntry> waiting = service->records().waitlist().waiting();
    ASSERT_EQ(waiting.size(), 1);
    EXPECT_EQ(waiting.first().patientId, QStringLiteral("P1234"));

    // Five stars: saved, and the review queue opens over the messaging screens' environment,
    // plugged into the hub as the shell plugs it, listing the patient just rated.
    const auto booking = AppointmentService::overLocalDb(*service);
    MessagingRoutes::plugLaunchers(std::make_shared<const MessagingScreensEnvironment>(
        MessagingScreensWiring::forLocalDb(*service, *messaging.launcher, *messaging.templates, *booking)));
    // The launchers are plugged in through a static call and would stay for later tests. A
    // destructor takes them out even when a failed assertion leaves the test early.
    struct Unplug {
        ~Unplug() { MessagingRoutes::plugLaunchers(nullptr); }
    } unplug;
    hub->ratePatient();
    hub->ratePatient();  // one rating at a time
    EXPECT_TRUE(hub->ratingOpen());
    ASSERT_NE(inTop("rating-save"), nullptr);
    // Saving is closed until a star has been chosen, so a rating without a value cannot be stored.
    EXPECT_FALSE(inTop("rating-save")->isEnabled());
    inTop("rating-star-5")->activate();
    inTop("rating-save")->activate();
    waitForSnack(QStringLiteral("Five-star rating saved and added to the review queue."));
    waitUntil([&] { return nav->topRoute()->property("launcher").toString() == QLatin1String("review-queue"); });
    auto* queue = qobject_cast<FiveStarDashboardScreen*>(nav->topRoute());
    ASSERT_NE(queue, nullptr);
    waitUntil([&] { return !queue->isLoading(); });
    ASSERT_EQ(queue->rows().size(), 1);
    EXPECT_EQ(queue->rows().first().id, QStringLiteral("P1234"));
    // Exactly one live rating: the second ratePatient call above neither opened another dialog nor
    // stored another row.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM star_ratings WHERE patient_id = ? AND rating = 5 AND deleted_at IS NULL"),
                    {QStringLiteral("P1234")}),
              1);
    EXPECT_FALSE(hub->ratingOpen());
}

// Separates two kinds of failure. An ordinary error leaves the hub on the record and tells the
// user that nothing was added. A rebound database means the record itself can no longer be relied
// on, so the hub gives it up.
TEST_F(PatientHubScreen_, AFailedCourseSaysNothingWasBookedAndAStaleOneTurnsTheHubUnavailable)
{
    addPatient(QStringLiteral("P1234"), QStringLiteral("Asha Rao"), QStringLiteral("919812012345"));
    QString failure = QStringLiteral("appointment_store_failed");
    // The string is captured by reference, so changing it between the two bookings changes what
    // the same function throws. The hub is opened after the replacement because it takes its
    // functions from env.
    env.hub.bookCourse = [&failure](const LocalWriteBinding&, const ClinicDateTime&, const QString&, const QString&,
                                    const QString&, const Recurrence&) -> QStringList {
        if (failure == QLatin1String("appointment_database_rebound"))
            throw AppointmentDatabaseRebound();
        throw StateError(failure);
    };
    PatientDetailScreen* hub = openHub(QStringLiteral("P1234"));
    hub->bookCourse();
    inTop("course-book")->activate();
    waitForSnack(QStringLiteral("The course was not booked. Nothing was added."));
    EXPECT_EQ(hub->shownView(), QStringLiteral("record"));

    failure = QStringLiteral("appointment_database_rebound");
    hub->bookCourse();
    inTop("course-book")->activate();
    waitUntil([&] { return hub->shownView() == QLatin1String("unavailable"); });
}

// Goes through opting out, the reversed offer afterwards, an unreadable list and a patient without
// a number for messages. In the last two cases the hub explains itself and opens no dialog.
TEST_F(PatientHubScreen_, TheMessagingPreferenceFailsClosed)
{
    addPatient(QStringLiteral("P1234"), QStringLiteral("Asha Rao"), QStringLiteral("919812012345"));
    PatientDetailScreen* hub = openHub(QStringLiteral("P1234"));
    hub->editMessagingConsent();
    waitUntil([&] { return inTop("consent-confirm") != nullptr; });
    // The button follows the state that was read: a patient who may be messaged is offered the
    // stop, and after the opt-out the same action offers the start instead.
    EXPECT_EQ(inTop("consent-confirm")->label(), QStringLiteral("Stop messaging"));
    inTop("consent-confirm")->activate();
    waitForSnack(QStringLiteral("This patient will not be messaged."));
    EXPECT_TRUE(MessagingConsentService::instance().isOptedOut(QStringLiteral("919812012345")));

    hub->editMessagingConsent();
    waitUntil([&] { return inTop("consent-confirm") != nullptr; });
    EXPECT_EQ(inTop("consent-confirm")->label(), QStringLiteral("Start messaging again"));
    inTop("consent-cancel")->activate();
    waitUntil([&] { return nav->topRoute() == hub; });

    // An unreadable list never reads as "may be messaged": no dialog, the error.
    PatientScreensEnvironment broken = env;
    broken.hub.isOptedOut = [](const QString&) -> bool { throw MessagingConsentUnavailable(); };
    auto* blind = new PatientDetailScreen(broken, QStringLiteral("P1234"));
    nav->push(blind);
    waitUntil([&] { return blind->shownView() == QLatin1String("record") && blind->relatedLoads() > 0; });
    // Counted with the second hub already on the stack, so that any consent dialog would show up
    // as one route more.
    const int routes = nav->routeCount();
    blind->editMessagingConsent();
    waitForSnack(QStringLiteral("Messaging preferences are unreadable; sending is blocked until they are repaired."));
    EXPECT_EQ(nav->routeCount(), routes);

    // A phone alone is shown as the mobile but is not the number messages go to.
    SyncStoredRow phoneOnly;
    phoneOnly.insert(QStringLiteral("patient_number"), SyncStoredValue(QStringLiteral("P77")));
    phoneOnly.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Dev")));
    phoneOnly.insert(QStringLiteral("phone"), SyncStoredValue(QStringLiteral("9812099999")));
    ASSERT_TRUE(env.records()->upsertPatient(phoneOnly));
    PatientDetailScreen* other = openHub(QStringLiteral("P77"));
    other->editMessagingConsent();
    waitForSnack(QStringLiteral("This patient has no mobile number."));
}

// Covers what opens for a patient who is not on file, what an unplugged screen shows in place of
// its own page, and what a plugged one is told about the patient.
TEST_F(PatientHubScreen_, LaunchersOpenTheirScreensOrTheNotInThisBuildPage)
{
    // Not found: the screens that need the row open nothing; the others open for "Unknown patient".
    PatientDetailScreen* hub = openHub(QStringLiteral("P999"));
    ASSERT_EQ(hub->shownView(), QStringLiteral("not-found"));
    const int routes = nav->routeCount();
    for (PatientHubScreen needsRow : {PatientHubScreen::billForm, PatientHubScreen::billHistory, PatientHubScreen::editPatient}) {
        hub->launch(needsRow);
        EXPECT_EQ(nav->routeCount(), routes);
    }
    hub->launch(PatientHubScreen::certificate);
    ASSERT_EQ(nav->routeCount(), routes + 1);
    EXPECT_EQ(nav->topRoute()->objectName(), QStringLiteral("route-placeholder"));
    EXPECT_EQ(nav->topRoute()->property("launcher").toString(), QStringLiteral("certificate"));
    nav->pop();

    // A plugged screen gets the patient's number and name, and closing it reloads the patient.
    PatientHubLaunch seen;
    // The table of launchers is reached through static calls, so this factory would serve other
    // tests as well. It stores what it was given in a local and returns a page that can be
    // recognised by its name.
    PatientHubLaunchers::plug(PatientHubScreen::certificate, [&seen](const PatientHubLaunch& launch) {
        seen = launch;
        auto* page = new QWidget;
        page->setObjectName(QStringLiteral("plugged-certificate"));
        return page;
    });
    hub->launch(PatientHubScreen::certificate);
    // Taken out straight after the launch. The factory has already made its page by then, so the
    // page stays open while the table no longer refers to the local it writes to.
    PatientHubLaunchers::plug(PatientHubScreen::certificate, nullptr);
    ASSERT_EQ(nav->topRoute()->objectName(), QStringLiteral("plugged-certificate"));
    EXPECT_EQ(seen.patientNumber, QStringLiteral("P999"));
    EXPECT_EQ(seen.patientName, QStringLiteral("Unknown patient"));
    const quint64 before = hub->loadGeneration();
    nav->pop();
    // Checked without waiting: the reload is started within pop() itself, though its reads may
    // finish later. The edit form's close is checked in the same way in the timeline test.
    EXPECT_GT(hub->loadGeneration(), before);

    // The prescription editor takes the stored name untrimmed (and "Unknown" without one).
    JsonObject row;
    row.insert(QStringLiteral("patient_name"), JsonValue(QStringLiteral("  ")));
    row.insert(QStringLiteral("name"), JsonValue(QStringLiteral("Asha")));
    // The stored patient_name is two spaces. The prescription entry passes it on exactly as it is,
    // while the certificate entry treats it as blank and falls back to the name field, "Asha". For
    // a row without either, the prescription entry answers "Unknown", not the "Unknown patient"
    // seen above.
    EXPECT_EQ(PatientHubLaunchers::nameFor(PatientHubLaunchers::entry(PatientHubScreen::prescription), row), QStringLiteral("  "));
    EXPECT_EQ(PatientHubLaunchers::nameFor(PatientHubLaunchers::entry(PatientHubScreen::certificate), row), QStringLiteral("Asha"));
    EXPECT_EQ(PatientHubLaunchers::nameFor(PatientHubLaunchers::entry(PatientHubScreen::prescription), JsonObject()),
              QStringLiteral("Unknown"));
}

TEST_F(PatientHubScreen_, TheHeaderOpensTheEditFormAndTheTimeline)
{
    addPatient(QStringLiteral("P1234"), QStringLiteral("Asha Rao"), QStringLiteral("919812012345"));
    PatientDetailScreen* hub = openHub(QStringLiteral("P1234"));
    hub->page()->findChild<ClinicalButton*>(QStringLiteral("hub-timeline"))->activate();
    auto* timeline = qobject_cast<PatientTimelineScreen*>(nav->topRoute());
    ASSERT_NE(timeline, nullptr);
    waitUntil([&] { return timeline->shownState() != QLatin1String("loading"); });
    // Plain "empty" means there is nothing to list with no filter set. The state "empty-filtered",
    // checked later, means that the chosen filters left nothing.
    EXPECT_EQ(timeline->shownState(), QStringLiteral("empty"));
    nav->pop();

    // A follow-up puts an appointment in the index; the timeline lists it, and the filters narrow it.
    hub->createPatientAppointment();
    qobject_cast<ClinicalActionSheet*>(nav->topRoute())->rows().at(1)->click();
    waitForSnack(QStringLiteral("Next appointment scheduled for 31 Mar 2028"));
    hub->openTimeline();
    timeline = qobject_cast<PatientTimelineScreen*>(nav->topRoute());
    waitUntil([&] { return timeline->shownState() == QLatin1String("rows"); });
    ASSERT_EQ(timeline->hits()->size(), 1);
    EXPECT_EQ(timeline->hits()->first().entity, ClinicalSearchEntity::appointment);
    // Two quick toggles: only the newest load is shown, so the list always matches the chips.
    timeline->toggle(ClinicalSearchEntity::bill);
    timeline->toggle(ClinicalSearchEntity::appointment);
    waitUntil([&] { return timeline->shownState() != QLatin1String("loading"); });
    EXPECT_EQ(timeline->shownState(), QStringLiteral("rows"));
    timeline->toggle(ClinicalSearchEntity::appointment);
    waitUntil([&] { return timeline->shownState() != QLatin1String("loading"); });
    EXPECT_EQ(timeline->shownState(), QStringLiteral("empty-filtered"));
    EXPECT_EQ(timeline->chips().at(0)->accessibleName(), QStringLiteral("Stop filtering by Bill"));
    nav->pop();

    // The edit form closing after a save reloads the record.
    hub->page()->findChild<ClinicalButton*>(QStringLiteral("hub-edit-patient"))->activate();
    ASSERT_EQ(nav->topRoute()->property("launcher").toString(), QStringLiteral("edit-patient"));
    const quint64 before = hub->loadGeneration();
    // Closes the form with the result true, the way a saved edit reports back to the hub.
    nav->pop(QVariant(true));
    EXPECT_GT(hub->loadGeneration(), before);
}

TEST_F(PatientHubScreen_, APhotoMissingOnThisDeviceIsAskedForWhenTheRecordOpens)
{
    // Shared with the function below, so the list stays alive for as long as the avatar
    // environment keeps its copy of that function.
    auto asked = std::make_shared<QStringList>();
    PatientAvatar::Environment avatar;
    LocalDbService* db = service.get();
    avatar.toLocalPath = [db](const QString& p) { return db->toLocalPathSync(p); };
    avatar.clinicalDataRoot = [db] { return db->dataRootPath().value_or(QString()); };
    // Notes which path was asked for and fetches nothing, so the photo stays missing and the
    // request itself is what the test sees.
    avatar.recoverMedia = [asked](const QString& p) { asked->append(p); };
    avatar.loadImage = [](const QString& path, const QString& storagePath, int size) { return ClinicalMediaImage(path, storagePath).load(size); };
    PatientAvatar::setEnvironment(avatar);
    const QString photo = QStringLiteral("CLINIC7/P1234/2028-01-31/images/P1234.jpg");
    addPatient(QStringLiteral("P1234"), QStringLiteral("Asha Rao"), QStringLiteral("919812012345"));
    // Sets the path directly in the table, and no file is written for it. The record therefore
    // names a photo that this device does not hold.
    service->database()->execute(QStringLiteral("UPDATE patients SET profile_photo_path = ? WHERE patient_number = 'P1234'"),
                                 {photo});
    openHub(QStringLiteral("P1234"));
    EXPECT_TRUE(asked->contains(photo)) << asked->join(u',').toStdString();
    // The avatar's environment is set through a static call and refers to this test's service, so
    // it is cleared before the service goes.
    PatientAvatar::setEnvironment({});
}

// A record that names no photo shows the one filed today as "<number>.jpg" under the number's
// images folder (where registration files it before the row records it), never a file of the
// old profile photos folder.
TEST_F(PatientHubScreen_, WithoutARecordedPhotoTheHubShowsTodaysPhotoOfTheNumber)
{
    addPatient(QStringLiteral("P1234"), QStringLiteral("Asha Rao"), QStringLiteral("919812012345"));
    const StoragePathManager& paths = service->storagePaths();
    // Stores a picture through the media store, as the program's own files are, giving both the
    // absolute place and the relative path it belongs to.
    auto put = [&](const QString& relative, const QByteArray& bytes) {
        ClinicalMediaStore::writeFile(paths.resolveToAbsolutePath(relative), relative, bytes);
    };
    // A decoy with the right file name in the old folder. The first load must come back empty in
    // spite of it.
    put(QStringLiteral("patients/profile_photos/P1234.jpg"), pngBytes(Qt::red));
    PatientDetailScreen* hub = openHub(QStringLiteral("P1234"));
    // Starts a load, waits until it reports that it has finished and returns what the hub then
    // holds, so the empty answer checked first is a finished answer and not one still on its way.
    auto loadAvatar = [&] {
        bool finished = false;
        hub->loadAvatar([&] { finished = true; });
        waitUntil([&] { return finished; });
        return hub->avatarBytes();
    };
    EXPECT_TRUE(loadAvatar().isEmpty());

    const QByteArray photo = pngBytes(Qt::darkGreen);
    // The path comes from the service's own path manager, so the test files the photo where the
    // program would look for it instead of repeating the layout by hand.
    const QString today = paths.generateRelativePath(QStringLiteral("P1234.jpg"), QStringLiteral("P1234"), QStringLiteral("images"));
    put(today, photo);
    // The same photo in the next day's folder, so that a day turning before the hub looks
    // changes nothing.
    QStringList parts = today.split(u'/');
    ASSERT_EQ(parts.size(), 5);
    // The path has five parts: clinic, number, date, folder and file name. Index 2 is the date, so
    // a photo under 2028-01-31 gets a twin under 2028-02-01.
    parts[2] = QDate::fromString(parts[2], Qt::ISODate).addDays(1).toString(Qt::ISODate);
    put(parts.join(u'/'), photo);
    EXPECT_EQ(loadAvatar(), photo);
}

}  // namespace

// Follows the hold through the database, the outbox and the section's text as it is set and
// released. The hub is opened by the bare digits while the checks read the row of the full number,
// so the write also has to find the right row from the alias.
TEST_F(PatientHubScreen_, TheRetentionHoldIsWrittenThroughThePatientWriteAndTheSectionFollowsTheStore)
{
    addPatient(QStringLiteral("P1234"), QStringLiteral("Asha Rao"), QStringLiteral("919812012345"));
    PatientDetailScreen* hub = openHub(QStringLiteral("1234"));
    ASSERT_EQ(hub->shownView(), QStringLiteral("record"));
    waitUntil([&] { return hub->retention()->status().has_value(); });
    auto* section = hub->page()->findChild<QWidget*>(QStringLiteral("section-retention"));
    ASSERT_NE(section, nullptr);
    EXPECT_TRUE(section->isVisible());
    // Looks the label up again on each call, because a change of state can rebuild the section. A
    // missing label gives an empty string, which fails the comparison instead of crashing the
    // test.
    auto line = [&] {
        QCoreApplication::processEvents();
        auto* l = hub->page()->findChild<ClinicalTextLabel*>(QStringLiteral("retention-text"));
        return l ? l->text() : QString();
    };
    EXPECT_EQ(line(), QStringLiteral("No visit, bill or document recorded yet. The keep-until date is set from the first one."));
    const qint64 patientEvents = outbox(QStringLiteral("patient"));
    auto held = [&] {
        return count(QStringLiteral("SELECT retention_hold FROM patients WHERE patient_number = 'P1234'"));
    };

    auto* toggle = hub->page()->findChild<ClinicalButton*>(QStringLiteral("retention-toggle"));
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->label(), QStringLiteral("Hold this record"));
    toggle->activate();
    // Waits for the running write to end as well as for the new state, so the checks below do not
    // look in the middle of the operation.
    waitUntil([&] { return !hub->retention()->isRunning() && hub->retention()->status()->held; });
    EXPECT_EQ(held(), 1);
    EXPECT_GT(outbox(QStringLiteral("patient")), patientEvents) << "the hold travels to the clinic's other devices";
    EXPECT_EQ(line(), QStringLiteral("On hold. This record is never listed for review and cannot be erased while the hold stands."));
    // Fetched again because the section may have been built anew for the new state, and the
    // earlier pointer could refer to a button that is gone.
    toggle = hub->page()->findChild<ClinicalButton*>(QStringLiteral("retention-toggle"));
    EXPECT_EQ(toggle->label(), QStringLiteral("Release the hold"));

    toggle->activate();
    waitUntil([&] { return !hub->retention()->isRunning() && !hub->retention()->status()->held; });
    EXPECT_EQ(held(), 0);
    EXPECT_EQ(line(), QStringLiteral("No visit, bill or document recorded yet. The keep-until date is set from the first one."));
    EXPECT_TRUE(snack().isEmpty());

    // A rebind before the hold is written: nothing is written and the record is unavailable.
    service->eventBus()->emit(QStringLiteral("local_db_binding_changed"), JsonObject{});
    waitUntil([&] { return hub->shownView() == QLatin1String("unavailable"); });
    EXPECT_FALSE(hub->retention()->status().has_value());
    hub->retention()->toggleHold();
    // Had the refused toggle started a write after all, it would be finished by now and the flag
    // would read 1.
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_EQ(held(), 0);
}

TEST_F(PatientHubScreen_, APatientWithoutALiveRowShowsNoRetentionSection)
{
    PatientDetailScreen* hub = openHub(QStringLiteral("P999"));
    // Waits until the retention status has been asked for at least once. Without that, the missing
    // section could just mean that no answer had come yet.
    waitUntil([&] { return hub->retention()->reads() > 0; });
    QCoreApplication::processEvents();
    auto* section = hub->page() ? hub->page()->findChild<QWidget*>(QStringLiteral("section-retention")) : nullptr;
    // Both forms of absence are accepted: no section on the page, or one that is there but hidden.
    EXPECT_TRUE(section == nullptr || !section->isVisible());
    EXPECT_FALSE(hub->retention()->status().has_value());
}

// Sixty documents are more than the pane can show, so building cards on demand becomes visible:
// fewer than sixty at first, and the complete list in the record's order after scrolling.
TEST_F(PatientHubScreen_, ALongRecordMakesItsCardsAsTheyComeIntoViewInTheRecordsOrder)
{
    addPatient(QStringLiteral("P1234"), QStringLiteral("Asha Rao"), QStringLiteral("919812012345"));
    for (int i = 0; i < 60; ++i)
        env.fileDocument(QStringLiteral("P1234"), pngBytes(QColor::fromHsv(i * 6, 120, 200)), QString());
    PatientDetailScreen* hub = openHub(QStringLiteral("P1234"));
    waitUntil([&] { return hub->documents().size() == 60; });
    QCoreApplication::processEvents();
    auto* holder = hub->page()->findChild<QWidget*>(QStringLiteral("documents-collection"));
    ASSERT_NE(holder, nullptr);
    auto cards = [&] { return holder->findChildren<ClinicalCard*>(QStringLiteral("document-card")); };
    EXPECT_LT(cards().size(), 60) << "the cards below the view are made when they come into it";
    EXPECT_GE(cards().size(), 1);

    // Scrolled to the end of the pane: every card, in the record's order.
    auto* scroll = hub->page()->findChild<QScrollArea*>(QStringLiteral("collection-scroll"));
    ASSERT_NE(scroll, nullptr);
    // Cards made along the way change the holder's height, so the target is worked out anew on
    // each turn: 200 pixels above the holder's lower edge, but no further than the scroll bar
    // allows. The limit of 200 turns ends the loop if the cards stop coming.
    for (int turn = 0; turn < 200 && cards().size() < 60; ++turn) {
        scroll->verticalScrollBar()->setValue(qMin(scroll->verticalScrollBar()->maximum(),
                                                   holder->mapTo(scroll->widget(), QPoint(0, holder->height())).y() - 200));
        QCoreApplication::processEvents();
    }
    const QList<ClinicalCard*> all = cards();
    ASSERT_EQ(all.size(), 60);
    QStringList shown;
    for (ClinicalCard* card : all)
        shown << card->property("documentId").toString();
    QStringList expected;
    for (const JsonObject& row : hub->documents())
        expected << ValueText::of(row.value(QStringLiteral("id")));
    EXPECT_EQ(shown, expected);
}

// The allergy banner stands whole in the side pane at the program's own window size: its
// wrapped text is never cut to the height it would have on one wide line. Both answers that
// wrap are tried: the "not recorded" warning and a long list of allergies.
TEST_F(PatientHubScreen_, TheAllergyBannerIsShownWholeInTheSidePane)
{
    // Narrower than the 1280 set by the fixture, which leaves less width for the banner's text and
    // so makes it wrap.
    window->resize(1200, 800);
    addPatient(QStringLiteral("P31"), QStringLiteral("Rohan Iyer"), QStringLiteral("+919123456780"));
    SyncStoredRow withAllergies;
    withAllergies.insert(QStringLiteral("patient_number"), SyncStoredValue(QStringLiteral("P32")));
    withAllergies.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Asha Verma")));
    // The column holds the text of a JSON array, so the list is written in that form and not as
    // plain words with commas.
    withAllergies.insert(QStringLiteral("allergies"),
                         SyncStoredValue(QStringLiteral("[\"Penicillin\",\"Amoxicillin\",\"Sulfonamides\",\"Aspirin\","
                                                        "\"Ibuprofen\",\"Codeine\",\"Cephalexin\",\"Erythromycin\","
                                                        "\"Tetracycline\"]")));
    ASSERT_TRUE(env.records()->upsertPatient(withAllergies));
    for (const QString& number : {QStringLiteral("P31"), QStringLiteral("P32")}) {
        SCOPED_TRACE(number.toStdString());
        PatientDetailScreen* hub = openHub(number);
        ASSERT_NE(hub, nullptr);
        auto* area = hub->findChild<QScrollArea*>(QStringLiteral("allergy-scroll"));
        ASSERT_NE(area, nullptr);
        QCoreApplication::processEvents();
        QWidget* banner = area->widget();
        ASSERT_NE(banner, nullptr);
        ASSERT_TRUE(area->isVisible());
        // Well inside half the page: nothing of it may be scrolled out of view.
        EXPECT_GE(area->viewport()->height(), banner->heightForWidth(area->viewport()->width()));
        EXPECT_EQ(area->verticalScrollBar()->maximum(), 0);
        nav->pop();
        QCoreApplication::processEvents();
    }
}

// Upcoming visits come first, the soonest first (one booked for the day alone before the day's
// timed ones), then the previous visits, the latest first; each card names its booked time.
TEST_F(PatientHubScreen_, TheAppointmentsListTheNextVisitFirstWithItsBookedTime)
{
    addPatient(QStringLiteral("P1234"), QStringLiteral("Asha Rao"), QStringLiteral("919812012345"));
    // The insert call requires the binding the write is meant for. It is captured once here, and
    // the six inserts share it.
    const std::optional<LocalWriteBinding> binding = service->records().captureBinding();
    ASSERT_TRUE(binding.has_value());
    // One booking to insert. An empty time means the visit is booked for the day alone, and empty
    // notes mean the card has nothing to show after its date and time.
    struct Booked {
        const char* id;
        QDate day;
        const char* time;
        const char* notes;
    };
    // Today is 31 January 2028, 10:00.
    const Booked booked[] = {
        {"far", QDate(2028, 3, 15), "", "Review"},
        {"last-month", QDate(2027, 12, 20), "11:00", "First visit"},
        {"soon-late", QDate(2028, 2, 5), "16:30", "Follow-up"},
        {"yesterday", QDate(2028, 1, 30), "09:00", ""},
        {"soon-early", QDate(2028, 2, 5), "09:15", "Follow-up"},
        {"soon-any-time", QDate(2028, 2, 5), "", "Dressing"},
    };
    // The bookings go in out of date order, so the order checked below cannot simply be the order
    // of insertion.
    for (const Booked& b : booked) {
        AppointmentRecords::NewAppointment visit;
        visit.id = QString::fromLatin1(b.id);
        visit.date = ClinicDateTime::localMidnight(b.day);
        visit.appointmentTime = QString::fromLatin1(b.time);
        visit.patientId = QStringLiteral("P1234");
        visit.patientName = QStringLiteral("Asha Rao");
        visit.notes = QString::fromLatin1(b.notes);
        service->records().appointments().insertAppointment(visit, *binding);
    }
    PatientDetailScreen* hub = openHub(QStringLiteral("P1234"));
    waitUntil([&] { return hub->appointments().size() == 6; });
    QCoreApplication::processEvents();
    auto* pane = hub->page()->findChild<QWidget*>(QStringLiteral("appointments-collection"));
    ASSERT_NE(pane, nullptr);
    waitUntil([&] { return pane->findChildren<ClinicalCard*>(QStringLiteral("appointment-card")).size() == 6; });
    QStringList shown;
    for (ClinicalCard* card : pane->findChildren<ClinicalCard*>(QStringLiteral("appointment-card")))
        shown << card->findChild<ClinicalTextLabel*>(QStringLiteral("detail-appointment"))->text();
    // Three visits share 5 February: the untimed one leads, then 9:15, then 16:30, shown as 4:30
    // PM. 15 March ends the upcoming group. Then come 30 January and 20 December, newest first.
    // Empty parts are left out together with their dot, so yesterday's card stops after its time.
    EXPECT_EQ(shown, (QStringList{QStringLiteral("05 Feb 2028 \u00b7 Dressing"),
                                  QStringLiteral("05 Feb 2028 \u00b7 9:15 AM \u00b7 Follow-up"),
                                  QStringLiteral("05 Feb 2028 \u00b7 4:30 PM \u00b7 Follow-up"),
                                  QStringLiteral("15 Mar 2028 \u00b7 Review"),
                                  QStringLiteral("30 Jan 2028 \u00b7 9:00 AM"),
                                  QStringLiteral("20 Dec 2027 \u00b7 11:00 AM \u00b7 First visit")}));
    QStringList ids;
    for (const JsonObject& row : hub->appointments())
        ids << ValueText::of(row.value(QStringLiteral("id")));
    // The hub's own list has the same order as the cards, so the sorting is done in the data and
    // the cards follow it.
    EXPECT_EQ(ids, (QStringList{QStringLiteral("soon-any-time"), QStringLiteral("soon-early"), QStringLiteral("soon-late"),
                                QStringLiteral("far"), QStringLiteral("yesterday"), QStringLiteral("last-month")}));
}

// Before the first bill the section is ready for one; once a bill is saved (here from another
// screen of the clinic) the record shows it rather than an empty section.
TEST_F(PatientHubScreen_, AfterABillTheRecordShowsItInsteadOfAnEmptyBillsSection)
{
    addPatient(QStringLiteral("P1234"), QStringLiteral("Asha Rao"), QStringLiteral("919812012345"));
    PatientDetailScreen* hub = openHub(QStringLiteral("P1234"));
    // Finds the section anew on each call, after letting pending events run, because a rebuild may
    // have replaced the widget since the last look.
    auto bills = [&] {
        QCoreApplication::processEvents();
        return hub->page()->findChild<QWidget*>(QStringLiteral("section-bills"));
    };
    auto texts = [&] {
        QStringList out;
        for (ClinicalTextLabel* label : bills()->findChildren<ClinicalTextLabel*>())
            out << label->text();
        return out;
    };
    ASSERT_NE(bills(), nullptr);
    EXPECT_TRUE(texts().contains(QStringLiteral("Ready for the next bill")));

    // The counter gives each saved bill its own id and invoice number: the other patient's bill
    // becomes bill-1 and this patient's bill-2.
    int saved = 0;
    auto save = [&](const QString& patient, double amount) {
        ++saved;
        // Goes straight to the bill store and not through the hub. The hub has to notice the new
        // bill by itself; the test asks for no reload.
        service->records().bills().saveBill(JsonObject{
            {QStringLiteral("id"), QStringLiteral("bill-%1").arg(saved)},
            {QStringLiteral("invoiceNo"), QStringLiteral("INV-20280131-%1").arg(saved)},
            {QStringLiteral("patientId"), patient},
            {QStringLiteral("patientName"), QStringLiteral("Asha Rao")},
            {QStringLiteral("amount"), JsonValue(amount)},
            {QStringLiteral("description"), QStringLiteral("Consultation")},
            {QStringLiteral("type"), 0},
            {QStringLiteral("date"), QStringLiteral("2028-01-31T10:00:00.000")},
            {QStringLiteral("paymentMode"), QStringLiteral("Cash")},
            {QStringLiteral("status"), QStringLiteral("Pending")},
            {QStringLiteral("createdBy"), QStringLiteral("Front desk PC")},
        });
    };
    save(QStringLiteral("P9999"), 800);  // another patient's bill changes nothing here
    save(QStringLiteral("P1234"), 300);
    waitUntil([&] { return hub->bills().size() == 1; });
    QTest::qWait(0);  // the section is refilled by the rebuild the read scheduled
    const QStringList shown = texts();
    EXPECT_FALSE(shown.contains(QStringLiteral("Ready for the next bill"))) << shown.join(u'|').toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("31 Jan 2028"))) << shown.join(u'|').toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("\u20b9300.00 \u00b7 Pending \u00b7 Consultation"))) << shown.join(u'|').toStdString();
    // Two bills are in the store by now, and the count on screen names just the one that belongs
    // to this patient.
    EXPECT_TRUE(shown.contains(QStringLiteral("1 bill for this patient.")));
}

// Two reads of one collection may answer out of order; the one started last is what stays.
TEST_F(PatientHubScreen_, AnOlderReadOfACollectionThatAnswersLastChangesNothing)
{
    addPatient(QStringLiteral("P1234"), QStringLiteral("Asha Rao"), QStringLiteral("919812012345"));
    // Both semaphores start at zero. The first tells the test that the older read has begun, and
    // the second keeps that read waiting until the test lets it answer.
    QSemaphore held;
    QSemaphore olderMayAnswer;
    // Set on the test's thread and taken by a read running on another one, hence atomic.
    std::atomic<bool> holdNext = false;
    env.hub.bills = [&](const QString&) -> QList<JsonObject> {
        // The exchange reads and clears the flag in one step, so one read is held for each time it
        // is set. The reads before it and the newer one after it pass straight through.
        if (holdNext.exchange(false)) {
            held.release();
            olderMayAnswer.acquire();
            return {JsonObject{{QStringLiteral("id"), QStringLiteral("older")}}};
        }
        return {JsonObject{{QStringLiteral("id"), QStringLiteral("newer")}}};
    };
    PatientDetailScreen* hub = openHub(QStringLiteral("P1234"));
    waitUntil([&] { return hub->bills().size() == 1; });
    holdNext = true;
    bool olderDone = false;
    hub->loadBills([&](bool) { olderDone = true; });
    // This blocks the test's own thread, which works because the read runs on a different one.
    // Without the wait, the newer read could reach the function first, take the flag and be the
    // one held.
    held.acquire();  // the older read is under way, and waits
    bool newerDone = false;
    hub->loadBills([&](bool) { newerDone = true; });
    waitUntil([&] { return newerDone; });
    // Released once the newer result is in place, so the older answer is certain to arrive last.
    olderMayAnswer.release();
    waitUntil([&] { return olderDone; });
    QTest::qWait(0);
    ASSERT_EQ(hub->bills().size(), 1);
    // The older read did finish and report back, yet its row does not replace the newer one.
    EXPECT_EQ(ValueText::of(hub->bills().first().value(QStringLiteral("id"))), QStringLiteral("newer"));
}
