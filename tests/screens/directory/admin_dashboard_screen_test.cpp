// The patient directory and its CSV export over the database service's encrypted clinic
// database: the search's debounce, the single read in flight, the rebind after a restore, the
// import refusals and the export's bytes, grant and denials, each read back from disk.

#include "support/local_db_test_features.h"
#include "screens/directory/admin_dashboard_screen.h"
#include "services/clinic_users/clinic_user_store.h"

#include "support/test_staff_roster.h"

#include "screens/directory/patient_directory_card.h"
#include "screens/directory/patient_directory_wiring.h"
#include "screens/csv_import/csv_import_completion_action.h"
#include "screens/csv_import/csv_import_preview_screen.h"
#include "services/app_event_bus.h"
#include "services/clinical_data_root.h"
#include "services/clinical_file_save.h"
#include "services/clinical_file_save_dialog.h"
#include "services/csv_export_encoding.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/patients/patient_csv_export.h"
#include "services/patients/patient_records.h"
#include "services/perf/cooperative_pacer.h"
#include "services/security/crypto_primitives.h"
#include "services/security/privileged_action_denied.h"
#include "services/security/privileged_action_guard.h"
#include "storage/database.h"
#include "runtime/state_error.h"
#include "widgets/clinical/clinical_text_label.h"
#include "support/in_memory_secure_storage.h"
#include "support/test_child_process.h"
#include "support/wait_until.h"
#include "theme/app_theme_scope.h"
#include "platform/preferences.h"
#include "storage/database_factory.h"
#include "widgets/clinical/clinical_action_sheet.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_icon_button.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QDir>
#include <QProcess>
#include <QThread>
#include <QFile>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QPointer>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>

namespace {

// The save dialog answers the path the test chose.
class FixedPathDialog : public ClinicalFileSaveDialog {
public:
    // Unset until a test assigns it, so pickSavePath() then answers nullopt. It is read at each
    // call, and one dialog serves the whole test, so a path can be set after the screen is open.
    std::optional<QString> path;
    std::optional<QString> pickSavePath(const QString&, const QString&, FileType, const QStringList&,
                                        const QByteArray*) override
    {
        return path;
    }
};

// Wraps the real directory read: records the queries and holds reads while gated.
struct GatedReads {
    // Guards the fields below, because the wrapped read calls enter() away from the test's thread
    // while the test asks queries() and works the gate.
    std::mutex mutex;
    std::condition_variable cv;
    QStringList asked;
    bool gated = false;
    // While gated, the ordinal of the last read let through. If one read has been asked when
    // gate() is called, this becomes 1; the next read takes ordinal 2 and waits until this reaches
    // 2 or the gate opens.
    int released = 0;

    // The query is recorded before the wait, so a test can wait for queries() to grow and know
    // that the read is now held. The wait gives up the mutex, which lets queries() and open() run
    // meanwhile.
    void enter(const QString& query)
    {
        std::unique_lock lock(mutex);
        asked << query;
        const int mine = asked.size();
        cv.wait(lock, [&] { return !gated || released >= mine; });
    }
    // Reads that have already entered stay admitted, since their ordinals are not above the count
    // taken here. Only reads asked from now on are held.
    void gate()
    {
        std::lock_guard lock(mutex);
        gated = true;
        released = asked.size();
    }
    void releaseOne()
    {
        std::lock_guard lock(mutex);
        ++released;
        cv.notify_all();
    }
    // Lets every held read go and stops holding later ones. The count in released needs no change,
    // because the wait's condition is met by gated being false alone.
    void open()
    {
        std::lock_guard lock(mutex);
        gated = false;
        cv.notify_all();
    }
    // Returns a copy taken under the lock, so the caller can compare it while another read adds
    // its query.
    QStringList queries()
    {
        std::lock_guard lock(mutex);
        return asked;
    }
};

// Each test gets its own temporary data root, service and window. open() copies env into the
// screen, so a test that replaces one of its callbacks must do so before open(). The default
// callbacks capture the fixture itself, so denial, duringPrompt and the gate can still be changed
// while the screen is open.
class AdminDashboardScreenTest : public ::testing::Test {
protected:
    // The order matters: the service is opened and bound first, then the environment is built from
    // it and its callbacks are wrapped, and the window comes last. open() adds the directory
    // later, so each test can prepare patients and callbacks before the first read.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ClinicalDataRoot::Options roots;
        const QString base = dir.path();
        // The path is captured by value because ClinicalDataRoot keeps these functions beyond
        // SetUp(), where the local string is gone. Both folders lie under the temporary directory
        // and go away with it.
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
        TenantBindingRecord binding;
        binding.clinicCode = QStringLiteral("CLINIC7");
        binding.tenantNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
        binding.mediaStorageKeys = QStringLiteral("[\"CLINIC7\"]");
        service->tenantBindingRecords().write(binding);
        (void)service->getDeviceId();
        // The sync bootstrap the device id set going ends here, not in the middle of a test:
        // its lifecycle's change tells every open directory that the binding changed.
        service->waitForSyncStateBootstrap();

        env = PatientDirectoryWiring::forLocalDb(*service, PrivilegedActionGuard::instance(), ClinicUserStore::shared());
        // The real read is copied out before the member is replaced. A wrapper that called
        // env.readDirectory itself would call the wrapper again without end.
        auto real = env.readDirectory;
        env.readDirectory = [this, real](const QString& query) {
            // The gate comes before the real read. A read held here has not yet asked the database
            // anything, so a rebind made meanwhile falls between the request and the actual
            // reading.
            reads.enter(query);
            return real(query);
        };
        // Stands in for the confirmation. The digest is recorded first, so authorized also counts
        // the requests that are then denied. duringPrompt runs next, and only afterwards is denial
        // looked at, so a test can act in the middle of a prompt that still ends in a grant.
        env.authorizeExport = [this](const QByteArray& digest) {
            // Held for the whole callback, the time in duringPrompt included. std::mutex is not
            // recursive, so a duringPrompt that locked grantMutex again would break this. The
            // guard also lets go when the denial is thrown.
            std::lock_guard lock(grantMutex);
            authorized << digest;
            if (duringPrompt)
                duringPrompt();
            if (!denial.isEmpty())
                throw PrivilegedActionDenied(denial);
            // The grant carries the digest it was asked for, which consumeExport compares with the
            // digest being redeemed. Tokens are numbered by request, so the first is grant-1 and a
            // denied request uses up a number too.
            PrivilegedActionGrant grant;
            grant.digest = digest;
            grant.token = QStringLiteral("grant-") + QString::number(authorized.size());
            return grant;
        };
        // Checks on every export that the grant is redeemed for the same digest it was given for,
        // and records the redemption. A test that expects no write can therefore check that
        // consumed stayed empty.
        env.consumeExport = [this](const PrivilegedActionGrant& grant, const QByteArray& digest) {
            std::lock_guard lock(grantMutex);
            consumed << digest;
            EXPECT_EQ(grant.digest, digest);
        };
        env.pickImportFile = [this](QWidget*) {
            ++picks;
            return QString();
        };
        dialog = std::make_shared<FixedPathDialog>();
        // The dialog is set for the whole process, not for this screen, so TearDown() has to take
        // it out again before the next test.
        ClinicalFileSave::setDialog(dialog);

        window = std::make_unique<QWidget>();
        // A fixed size, because the tests of painting and scrolling depend on how many cards fit:
        // some need several cards in view, and one needs 35 cards to overflow the window.
        window->resize(1100, 800);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        // The layout gives the navigator to the window, so the plain pointer is valid until
        // window.reset() and must not be deleted by hand.
        nav = new ClinicalNavigator;
        layout->addWidget(nav);
        scope = new AppThemeScope(window.get(), 0, false);
        // An empty first page under the directory, so that popping the directory leaves the
        // navigator with a route to go back to.
        nav->push(new QWidget);
        window->show();
    }
    // The gate opens first: a test that ended early may have left a read held, and waitForDone()
    // would then never return. The window goes next, and the pool is drained before the service is
    // closed, because a running read still uses the service and the fixture's own members.
    void TearDown() override
    {
        reads.open();
        window.reset();
        ClinicalFileSave::setDialog(nullptr);
        QThreadPool::globalInstance()->waitForDone();
        // Both can be null here. googletest runs TearDown() even when SetUp() stopped at its first
        // assertion, and a test may have left the service with no database bound.
        if (service && service->database())
            service->database()->close();
        service.reset();
    }

    // The optional fields are left out of the row when empty, not stored as empty text, and the
    // export tests rely on patients with different fields. The assertion at the end returns only
    // from this helper, so the calling test is marked as failed but goes on.
    void addPatient(const QString& number, const QString& name, const QString& mobile = QString(),
                    const QString& dateOfBirth = QString())
    {
        SyncStoredRow fields;
        fields.insert(QStringLiteral("patient_number"), SyncStoredValue(number));
        fields.insert(QStringLiteral("patient_name"), SyncStoredValue(name));
        if (!mobile.isEmpty())
            fields.insert(QStringLiteral("mobile_number"), SyncStoredValue(mobile));
        if (!dateOfBirth.isEmpty())
            fields.insert(QStringLiteral("date_of_birth"), SyncStoredValue(dateOfBirth));
        ASSERT_TRUE(service->patients().upsertPatient(fields));
    }

    // Pushes a new directory and returns once its first read has ended, whether it gave rows or an
    // error. The screen belongs to the navigator, and the fixture's QPointer turns null when it is
    // destroyed.
    AdminDashboardScreen* open()
    {
        AdminDashboardScreen::Options options;
        options.env = env;
        options.openPatient = [this](QWidget*, const QString& number) { opened << number; };
        options.registrationScreen = [this] {
            auto* page = new QWidget;
            page->setObjectName(QStringLiteral("registration"));
            registration = page;
            return page;
        };
        options.openList = [this](const QString& list) { lists << list; };
        screen = new AdminDashboardScreen(std::move(options));
        nav->push(screen);
        // Both conditions are needed. isLoading() is about what the screen shows, while
        // loadInFlight() is about the read itself, and a reload after a patient event runs without
        // showing the loading view.
        waitUntil([&] { return !screen->isLoading() && !screen->loadInFlight(); });
        return screen;
    }

    // The restore's close and reopen of the clinic database.
    void rebind()
    {
        // The service has no database between these two calls. A directory opened before this
        // finds another binding afterwards, even though the same clinic data is opened again, and
        // turns stale.
        service->bindDatabase(nullptr);
        service->init();
    }

    // Answers an empty string when no snackbar is open, so a comparison with a sentence fails with
    // a readable difference and does not follow a null pointer.
    QString snack() const
    {
        ClinicalSnackbarController* c = ClinicalSnackbar::current(screen);
        return c && c->isOpen() && c->widget() ? c->widget()->message() : QString();
    }

    // What a person does to replace the search text in one edit (a paste over a selection).
    void replaceSearch(const QString& text)
    {
        QWidget* editor = screen->searchField()->editor();
        editor->setFocus();
        // Selecting everything first makes the next key replace the old text. The new text then
        // goes in as a single key event, so the field changes once, where keyClicks() would change
        // it once for each character. Empty text needs Backspace, since an event without text
        // would leave the selection standing.
        QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
        if (text.isEmpty())
            QTest::keyClick(editor, Qt::Key_Backspace);
        else
            QTest::sendKeyEvent(QTest::Click, editor, Qt::Key_unknown, text, Qt::NoModifier);
    }

    // Gives the patient numbers of the cards on show. Cards past a narrower answer stay as hidden
    // children for a while, and the list's cards stay behind when a state view takes its place, so
    // both the card and its parent are checked.
    QStringList cardNames() const
    {
        QStringList out;
        for (ClinicalCard* card : screen->contentArea()->findChildren<ClinicalCard*>(QStringLiteral("patient-card")))
            if (!card->isHidden() && card->parentWidget()->isVisible())
                out << card->property("patientNumber").toString();
        return out;
    }

    // Runs one export through the menu's action and returns its closing message. The spy is made
    // before the action, because an export that is refused at once could send its signal before
    // the call returns.
    QString exportAndWait()
    {
        QSignalSpy finished(screen, &AdminDashboardScreen::exportFinished);
        screen->handleMoreAction(AdminDashboardScreen::DirectoryAction::exportCsv);
        waitUntil([&] { return finished.size() == 1; });
        return finished.first().first().toString();
    }

    // With HALVYRA_SCREENSHOT_DIR set, the window as it is now.
    void shot(const QString& name)
    {
        const QString target = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR");
        if (target.isEmpty())
            return;
        QCoreApplication::processEvents();
        QDir().mkpath(target);
        window->grab().save(target + QStringLiteral("/directory-") + name + QStringLiteral(".png"));
    }

    // A file that cannot be opened gives a marker text, which keeps it apart from a file that
    // exists but is empty.
    static QByteArray readFile(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // Declared first on purpose. Members are built in this order, so prefs can use the path, and
    // destroyed in reverse, so the directory is removed only after everything that keeps files in
    // it.
    QTemporaryDir dir;
    std::shared_ptr<InMemorySecureStorage> secure = std::make_shared<InMemorySecureStorage>();
    std::shared_ptr<Preferences> prefs = std::make_shared<Preferences>(dir.path() + QStringLiteral("/prefs.ini"));
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    LocalDbTestFeatures dbFeatures;
    std::unique_ptr<LocalDbService> service;
    PatientDirectoryEnvironment env;
    GatedReads reads;
    // Guards authorized and consumed while an export calls back. The tests read both lists without
    // it, but only after exportFinished has arrived.
    std::mutex grantMutex;
    QList<QByteArray> authorized;
    QList<QByteArray> consumed;
    // Empty means the grant is given; any other text is thrown as the code of a
    // PrivilegedActionDenied.
    QString denial;
    std::function<void()> duringPrompt;
    int picks = 0;
    std::shared_ptr<FixedPathDialog> dialog;
    std::unique_ptr<QWidget> window;
    ClinicalNavigator* nav = nullptr;
    AppThemeScope* scope = nullptr;
    // Turns null when the navigator destroys the page, which lets a test wait for the real end of
    // the screen and not only for the pop.
    QPointer<AdminDashboardScreen> screen;
    QPointer<QWidget> registration;
    QStringList opened;
    QStringList lists;
};

TEST_F(AdminDashboardScreenTest, TypingStartsOneReadAfterTheDebounceAndRespellingsDoNotSearchAgain)
{
    // The names are chosen around the query: "ram" is found in Ramesh Iyer and Ram Kumar, while
    // Sita Rao has only "ra". Two cards therefore show that the search was applied, and three that
    // it was cleared.
    addPatient(QStringLiteral("P1"), QStringLiteral("Ramesh Iyer"), QStringLiteral("9812012345"));
    addPatient(QStringLiteral("P2"), QStringLiteral("Sita Rao"));
    addPatient(QStringLiteral("P3"), QStringLiteral("Ram Kumar"));
    open();
    // Opening makes exactly one read, with the empty query that stands for the whole directory.
    // The counts below build on this one.
    EXPECT_EQ(reads.queries(), QStringList{QString()});
    EXPECT_EQ(screen->statusChip()->label(), QStringLiteral("3 shown"));
    EXPECT_EQ(screen->shownState(), QStringLiteral("list"));

    QWidget* editor = screen->searchField()->editor();
    editor->setFocus();
    QTest::keyClicks(editor, QStringLiteral("Ram"));
    // Three keystrokes, one pending timer of 300 ms, no read yet; the list shows loading.
    EXPECT_EQ(reads.queries().size(), 1);
    EXPECT_TRUE(screen->debounceTimer()->isActive());
    EXPECT_EQ(screen->debounceTimer()->interval(), 300);
    // The query is held in lower case from the first keystroke on, before any read starts.
    // Respellings can then be compared with it as plain text.
    EXPECT_EQ(screen->currentQuery(), QStringLiteral("ram"));
    EXPECT_EQ(screen->statusChip()->label(), QStringLiteral("Loading patients"));
    EXPECT_EQ(screen->shownState(), QStringLiteral("loading"));
    EXPECT_FALSE(screen->importButton()->isEnabled());

    waitUntil([&] { return !screen->isLoading(); });
    EXPECT_EQ(reads.queries(), (QStringList{QString(), QStringLiteral("ram")}));
    EXPECT_EQ(cardNames().size(), 2);
    shot(QStringLiteral("search"));
    EXPECT_TRUE(cardNames().contains(QStringLiteral("P1")));
    EXPECT_TRUE(cardNames().contains(QStringLiteral("P3")));

    // The same query spelt with spaces and capitals starts nothing.
    replaceSearch(QStringLiteral("  RAM "));
    // The text with its spaces and capitals comes down to "ram" again, the query already answered.
    // No timer starts, and the list stays on show with no loading view.
    EXPECT_FALSE(screen->debounceTimer()->isActive());
    EXPECT_FALSE(screen->isLoading());

    // No match, then "Clear search" goes back to the whole list.
    replaceSearch(QStringLiteral("zzz"));
    waitUntil([&] { return !screen->isLoading(); });
    EXPECT_EQ(screen->shownState(), QStringLiteral("no-results"));
    auto* view = screen->contentArea()->findChild<ClinicalStateView*>();
    ASSERT_NE(view, nullptr);
    auto* clear = screen->contentArea()->findChild<ClinicalButton*>(QStringLiteral("directory-clear-search"));
    ASSERT_NE(clear, nullptr);
    // Clearing empties the field and goes through the same search path as typing, so the whole
    // list comes back from a new read and not from rows kept aside.
    clear->activate();
    EXPECT_EQ(screen->searchField()->text(), QString());
    waitUntil([&] { return !screen->isLoading(); });
    EXPECT_EQ(screen->statusChip()->label(), QStringLiteral("3 shown"));
}

TEST_F(AdminDashboardScreenTest, PatientEventsReloadOncePerBurstInPlaceAndStopWithTheScreen)
{
    addPatient(QStringLiteral("P1"), QStringLiteral("Ramesh Iyer"));
    open();
    ASSERT_EQ(reads.queries().size(), 1);
    // A burst of the three kinds of patient event: one timer of 300 ms, no read yet.
    for (const char* type : {"patient_updated", "patient_created", "file_downloaded", "patient_updated"})
        env.bus->emit(QString::fromLatin1(type));
    // Waits for the timer and not for a read, so the checks that follow fall inside the 300 ms
    // pause.
    waitUntil([&] { return screen->eventRefreshTimer()->isActive(); });
    EXPECT_EQ(screen->eventRefreshTimer()->interval(), 300);
    // Stored after the events but before the timer fires. The two cards expected below show that
    // the reload read the database after the pause, since a read at the first event would have
    // found one patient.
    addPatient(QStringLiteral("P2"), QStringLiteral("Sita Rao"));
    EXPECT_EQ(reads.queries().size(), 1);
    // The reload keeps the list in place: the loading view never stands in for it.
    QStringList states;
    // The state is sampled on every turn of the wait, because a loading view that appeared only
    // briefly would be gone by the time the wait is over.
    waitUntil([&] {
        states << screen->shownState();
        return reads.queries().size() == 2 && !screen->loadInFlight();
    });
    EXPECT_FALSE(states.contains(QStringLiteral("loading")));
    EXPECT_EQ(reads.queries(), (QStringList{QString(), QString()}));
    EXPECT_EQ(cardNames().size(), 2);
    EXPECT_FALSE(screen->eventRefreshTimer()->isActive());

    // Closing the screen with a reload pending reads nothing more.
    env.bus->emit(QStringLiteral("patient_updated"));
    waitUntil([&] { return screen->eventRefreshTimer()->isActive(); });
    // A second pointer to the same screen. The pop may destroy the page only later, and the pause
    // below should start once the screen is really gone.
    QPointer<AdminDashboardScreen> closing(screen);
    nav->pop();
    waitUntil([&] { return closing.isNull(); });
    // Longer than the timer's 300 ms, so a timer that outlived the screen would have fired by now
    // and added a third read.
    QTest::qWait(400);
    EXPECT_EQ(reads.queries().size(), 2);
}

TEST_F(AdminDashboardScreenTest, AReplacedStateViewIsHiddenAtOnceAndLetGoAfterTheAnswerIsShown)
{
    addPatient(QStringLiteral("P1"), QStringLiteral("Ramesh Iyer"));
    addPatient(QStringLiteral("P2"), QStringLiteral("Sita Rao"));
    open();
    // The four answers replace the loading view with different things: "ram" and "sita" give one
    // card each, "zzz" gives the view for no results, and "rao" goes from that view back to a
    // list.
    for (const QString& query : {QStringLiteral("ram"), QStringLiteral("sita"), QStringLiteral("zzz"), QStringLiteral("rao")}) {
        replaceSearch(query);
        // The loading view shown (views it replaced may still wait to be let go).
        QPointer<ClinicalStateView> loading;
        for (ClinicalStateView* view : screen->contentArea()->findChildren<ClinicalStateView*>())
            if (view->isVisible())
                loading = view;
        ASSERT_TRUE(loading);
        ASSERT_EQ(screen->shownState(), QStringLiteral("loading"));
        bool hiddenWhenShown = false;
        // Looks at the view in the very moment the answer is shown, before the event loop turns
        // again. The connection serves one signal only, because the lambda refers to variables of
        // this turn of the loop, which are gone when the next answer arrives.
        QObject::connect(screen, &AdminDashboardScreen::loadFinished, screen,
                         [&] { hiddenWhenShown = loading && !loading->isVisible(); }, Qt::SingleShotConnection);
        waitUntil([&] { return !screen->isLoading() && !screen->loadInFlight(); });
        EXPECT_TRUE(hiddenWhenShown) << query.toStdString();
        // Hidden is not yet destroyed. The pointer turns null only when the view is deleted, which
        // may take further turns of the event loop.
        waitUntil([&] { return loading.isNull(); });
    }
    // Only what is shown is left: the list, and no state view behind it.
    waitUntil([&] { return screen->contentArea()->findChildren<ClinicalStateView*>().isEmpty(); });
    EXPECT_EQ(screen->shownState(), QStringLiteral("list"));
}

TEST_F(AdminDashboardScreenTest, OneReadRunsAtATimeAndOnlyTheLatestQueuedQueryFollows)
{
    addPatient(QStringLiteral("P1"), QStringLiteral("Ramesh Iyer"));
    addPatient(QStringLiteral("P2"), QStringLiteral("Sita Rao"));
    open();
    reads.gate();
    replaceSearch(QStringLiteral("sita"));
    // The typing has set the current query; the pause is then cut off and the read started by
    // hand, so the test decides when each request is made and does not depend on the clock.
    screen->debounceTimer()->stop();
    screen->loadPatients(QStringLiteral("sita"));
    waitUntil([&] { return reads.queries().size() == 2; });
    EXPECT_TRUE(screen->loadInFlight());

    // Two more requests while the read runs: one queued query, the latest.
    replaceSearch(QStringLiteral("ramesh"));
    screen->debounceTimer()->stop();
    // Typing alone queues nothing, even while a read runs. A query is queued only when
    // loadPatients() is called, which the debounce timer would normally do.
    EXPECT_FALSE(screen->queuedQuery().has_value());
    screen->loadPatients(QStringLiteral("rames"));
    screen->loadPatients(QStringLiteral("ramesh"));
    // There is one place in the queue, and "ramesh" has overwritten "rames". The earlier text
    // never reaches the database, as the list of queries at the end shows.
    EXPECT_EQ(screen->queuedQuery(), std::optional<QString>(QStringLiteral("ramesh")));
    EXPECT_EQ(reads.queries().size(), 2);

    reads.open();
    waitUntil([&] { return !screen->isLoading() && !screen->loadInFlight(); });
    // The overtaken "sita" answer was dropped; the queued query ran once.
    EXPECT_EQ(reads.queries(), (QStringList{QString(), QStringLiteral("sita"), QStringLiteral("ramesh")}));
    EXPECT_EQ(cardNames(), QStringList{QStringLiteral("P1")});
}

TEST_F(AdminDashboardScreenTest, ARestoreDuringTheListingLeavesTheDirectoryStaleAndBlocksEveryAction)
{
    addPatient(QStringLiteral("P1"), QStringLiteral("Ramesh Iyer"));
    open();
    reads.gate();
    replaceSearch(QStringLiteral("ram"));
    screen->debounceTimer()->stop();
    screen->loadPatients(QStringLiteral("ram"));
    waitUntil([&] { return reads.queries().size() == 2; });

    // The read is still held at the gate here, so the database is exchanged under a request that
    // was made for the previous binding.
    rebind();
    waitUntil([&] { return screen->isStale(); });
    EXPECT_EQ(screen->statusChip()->label(), QStringLiteral("Reopen required"));
    EXPECT_EQ(screen->statusChip()->tone(), ClinicalStatusTone::danger);
    EXPECT_EQ(screen->shownState(), QStringLiteral("stale"));
    shot(QStringLiteral("stale"));
    EXPECT_FALSE(screen->addButton()->isEnabled());
    EXPECT_FALSE(screen->importButton()->isEnabled());
    EXPECT_FALSE(screen->menuButton()->isEnabled());

    reads.open();
    waitUntil([&] { return !screen->loadInFlight(); });
    // The patient is in the reopened database and matches "ram", so a late answer that was
    // accepted would have left one row here. The empty list shows that it was dropped.
    EXPECT_TRUE(screen->patients().isEmpty());
    EXPECT_EQ(screen->shownState(), QStringLiteral("stale"));

    // Every action is refused, the search included.
    screen->addPatient();
    screen->openPatient(QStringLiteral("P1"));
    screen->handleMoreAction(AdminDashboardScreen::DirectoryAction::fiveStar);
    screen->handleMoreAction(AdminDashboardScreen::DirectoryAction::exportCsv);
    screen->startImport();
    replaceSearch(QStringLiteral("sita"));
    EXPECT_FALSE(registration);
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_TRUE(lists.isEmpty());
    EXPECT_FALSE(screen->isExporting());
    EXPECT_EQ(picks, 0);
    // The edit reached the field, but a stale directory starts no timer for it. With the count of
    // reads below, this shows that nothing is asked of the new binding.
    EXPECT_FALSE(screen->debounceTimer()->isActive());
    EXPECT_EQ(reads.queries().size(), 2);
}

TEST_F(AdminDashboardScreenTest, CardsOpenPatientsAndAddPatientReloadsOnReturn)
{
    open();
    EXPECT_EQ(screen->shownState(), QStringLiteral("empty"));
    EXPECT_EQ(screen->statusChip()->label(), QStringLiteral("0 shown"));
    auto* emptyAdd = screen->contentArea()->findChild<ClinicalButton*>(QStringLiteral("directory-empty-add"));
    ASSERT_NE(emptyAdd, nullptr);
    emptyAdd->activate();
    ASSERT_TRUE(registration);
    EXPECT_EQ(nav->topRoute(), registration.data());

    addPatient(QStringLiteral("P7"), QStringLiteral("Anaya Shah"), QStringLiteral("9812000007"));
    // Counted while the registration page is on top, so the wait below needs a read that began
    // after this point. It also waits for a row, since a growing count alone means only that a
    // read has begun.
    const int before = reads.queries().size();
    nav->pop();
    waitUntil([&] { return reads.queries().size() > before && !screen->loadInFlight() && !screen->patients().isEmpty(); });
    ASSERT_EQ(cardNames(), QStringList{QStringLiteral("P7")});
    auto* card = screen->contentArea()->findChild<ClinicalCard*>(QStringLiteral("patient-card"));
    EXPECT_TRUE(card->isInteractive());
    card->activate();
    EXPECT_EQ(opened, QStringList{QStringLiteral("P7")});
    // By keyboard and as assistive technology reads it.
    card->setFocus(Qt::TabFocusReason);
    QTest::keyClick(card, Qt::Key_Return);
    EXPECT_EQ(opened.size(), 2);
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(card);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->role(), QAccessible::Button);
    // Only the beginning and the end of the name are checked, which leaves open how the phone
    // number is introduced or grouped between them.
    EXPECT_TRUE(node->text(QAccessible::Name).startsWith(QStringLiteral("Anaya Shah, patient P7, phone ")));
    EXPECT_TRUE(node->text(QAccessible::Name).endsWith(QStringLiteral("9812000007")));

    screen->handleMoreAction(AdminDashboardScreen::DirectoryAction::fiveStar);
    screen->handleMoreAction(AdminDashboardScreen::DirectoryAction::birthdays);
    EXPECT_EQ(lists, (QStringList{QStringLiteral("five-star"), QStringLiteral("birthdays")}));
}

TEST_F(AdminDashboardScreenTest, ARowWithoutANumberShowsItAsUnavailableAndCannotBeOpened)
{
    // One row with both kinds of gap: the patient number is missing as a key, while the name is
    // present but null. Neither may lead to an empty line on the card.
    env.readDirectory = [](const QString&) {
        return QList<JsonObject>{JsonObject{{QStringLiteral("patient_name"), JsonValue()}}};
    };
    open();
    auto* card = screen->contentArea()->findChild<PatientDirectoryCard*>(QStringLiteral("patient-card"));
    ASSERT_NE(card, nullptr);
    EXPECT_FALSE(card->isInteractive());
    EXPECT_FALSE(card->showsChevron());
    EXPECT_EQ(card->title(), QStringLiteral("Unknown patient"));
    EXPECT_EQ(card->numberLine(), QStringLiteral("Patient ID unavailable"));
    EXPECT_EQ(card->chipLabels(), QStringList{QStringLiteral("Phone unavailable")});
    // Read as a group of the texts it shows, never as a button.
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(card);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->role(), QAccessible::Grouping);
    EXPECT_EQ(node->text(QAccessible::Name), QStringLiteral("Unknown patient, Patient ID unavailable, Phone unavailable"));
    EXPECT_TRUE(node->actionInterface() == nullptr || node->actionInterface()->actionNames().isEmpty());
}

TEST_F(AdminDashboardScreenTest, ALongListShowsItsFirstCardsAtOnceAndTheRestAfter)
{
    env.readDirectory = [](const QString&) {
        QList<JsonObject> rows;
        for (int i = 0; i < 35; ++i)
            rows << JsonObject{{QStringLiteral("patient_number"), QStringLiteral("P%1").arg(i)},
                               {QStringLiteral("patient_name"), QStringLiteral("Patient %1").arg(i)}};
        return rows;
    };
    open();
    // The count comes from the whole answer, so it reads 35 even if the later cards are not made
    // yet. The cards themselves are counted only after isFilling() has ended.
    EXPECT_EQ(screen->statusChip()->label(), QStringLiteral("35 shown"));
    waitUntil([&] { return !screen->isFilling(); });
    const auto cards = screen->contentArea()->findChildren<ClinicalCard*>(QStringLiteral("patient-card"));
    ASSERT_EQ(cards.size(), 35);
    // In the order of the answer.
    auto* list = screen->contentArea()->findChild<QWidget*>(QStringLiteral("directory-list"));
    ASSERT_NE(list, nullptr);
    // Looks at the first and the last place in the layout, 0 and 34. The last card is added in a
    // later turn than the first, so this also shows that later groups go in behind the earlier
    // ones.
    EXPECT_EQ(list->layout()->itemAt(0)->widget()->property("patientNumber").toString(), QStringLiteral("P0"));
    EXPECT_EQ(list->layout()->itemAt(34)->widget()->property("patientNumber").toString(), QStringLiteral("P34"));
}

// A narrower answer shows its own cards at once; the cards past it are hidden with it and let go
// once the window has painted it, not kept.
TEST_F(AdminDashboardScreenTest, ANarrowerAnswerLetsTheCardsPastItGo)
{
    env.readDirectory = [](const QString& query) {
        QList<JsonObject> rows;
        // The two answers use different prefixes. A card that kept its patient from the first
        // answer would still say P, even if the number of cards were right.
        const QString prefix = query.isEmpty() ? QStringLiteral("P") : QStringLiteral("Q");
        for (int i = 0; i < (query.isEmpty() ? 35 : 5); ++i)
            rows << JsonObject{{QStringLiteral("patient_number"), prefix + QString::number(i)},
                               {QStringLiteral("patient_name"), QStringLiteral("Patient ") + prefix + QString::number(i)}};
        return rows;
    };
    open();
    waitUntil([&] { return !screen->isFilling(); });
    // Counts every card that exists, hidden ones included, while cardNames() gives only those on
    // show. The test needs both: five shown at once, and later only five left in all.
    const auto cards = [&] { return screen->contentArea()->findChildren<ClinicalCard*>(QStringLiteral("patient-card")); };
    ASSERT_EQ(cards().size(), 35);
    replaceSearch(QStringLiteral("q"));
    QObject::connect(screen, &AdminDashboardScreen::loadFinished, screen, [&] {
        EXPECT_EQ(cardNames(), (QStringList{QStringLiteral("Q0"), QStringLiteral("Q1"), QStringLiteral("Q2"),
                                            QStringLiteral("Q3"), QStringLiteral("Q4")}));
    }, Qt::SingleShotConnection);
    waitUntil([&] { return screen->statusChip()->label() == QStringLiteral("5 shown"); });
    waitUntil([&] { return cards().size() == 5; });
    for (ClinicalCard* card : cards())
        EXPECT_TRUE(card->property("patientNumber").toString().startsWith(u'Q'));
}

// Cards that the answer's own paint shows, the first time each is painted after the answer: its
// index in the list, its patient and its height then.
class FirstCardPaints : public QObject {
public:
    struct Paint {
        int index;
        QString number;
        int height;
    };
    QList<Paint> paints;
    // The addresses serve only to recognise a card that was already recorded and are never
    // followed.
    QSet<QObject*> seen;

protected:
    // Installed on the application, so it sees the events of every object. It notes a card's state
    // before the card handles its paint event, which gives the height used in that frame, and
    // returns false so that the painting goes on as usual.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && watched->objectName() == QLatin1String("patient-card") && !seen.contains(watched)) {
            seen.insert(watched);
            auto* card = static_cast<QWidget*>(watched);
            paints.append({card->parentWidget()->layout()->indexOf(card), card->property("patientNumber").toString(),
                           card->height()});
        }
        return false;
    }
};

// The answer's first frame shows every card in view at its height with the answer's own patient.
// The cards an answer fills at once are those in the page's view; the rest follow a few per turn.
// Two faults showed other patients there: with the loading view in the list's place, the widgets
// around the list (sized to that view) were taken for the view's bounds, so the lower cards in
// view kept the last answer's patients; and a repaint already asked for when the answer came (a
// caret's blink, an animation's frame) painted the list before the layouts above it had run,
// its cards squeezed into the loading view's room.
TEST_F(AdminDashboardScreenTest, TheAnswersFirstFrameShowsItsOwnPatientsAtTheirHeight)
{
    env.readDirectory = [this](const QString& query) {
        // This read replaces the fixture's wrapper, so it has to pass through the gate itself.
        // Without this call the reads would be neither counted nor held.
        reads.enter(query);
        QList<JsonObject> rows;
        // Each answer has its own letter: A for the opening list, then B and C. A card left from
        // the answer before is then recognised, such as B3 in the frame that should show C3.
        const QString tag = query.isEmpty() ? QStringLiteral("A") : query.toUpper();
        for (int i = 0; i < 35; ++i)
            rows << JsonObject{{QStringLiteral("patient_number"), tag + QString::number(i)},
                               {QStringLiteral("patient_name"), QStringLiteral("Patient ") + tag + QString::number(i)}};
        return rows;
    };
    open();
    waitUntil([&] { return !screen->isFilling(); });
    for (const bool repaintWaiting : {false, true}) {
        for (const QString& query : {QStringLiteral("b"), QStringLiteral("c")}) {
            const QString label = query + (repaintWaiting ? QStringLiteral(" with a repaint waiting") : QString());
            replaceSearch(query);
            screen->debounceTimer()->stop();
            ASSERT_EQ(screen->shownState(), QStringLiteral("loading"));
            // The loading view laid out and painted, as during the pause.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QCoreApplication::processEvents();
            // The read is held so that a repaint can be asked for before the answer exists.
            // Otherwise the answer might arrive first and the two would be handled in the other
            // order.
            reads.gate();
            const qsizetype asked = reads.queries().size();
            screen->loadPatients(screen->currentQuery());
            waitUntil([&] { return reads.queries().size() == asked + 1; });
            if (repaintWaiting)
                screen->searchField()->update();
            reads.open();
            // The answer waits to be delivered, behind the repaint when one was asked for.
            QThreadPool::globalInstance()->waitForDone();
            FirstCardPaints watch;
            qApp->installEventFilter(&watch);
            // When the answer is shown, every place in the page's view that a card takes holds
            // a filled card: none is left for the later turns.
            int inView = 0;
            QStringList unfilled;
            QObject::connect(screen, &AdminDashboardScreen::loadFinished, screen, [&] {
                auto* list = screen->contentArea()->findChild<QWidget*>(QStringLiteral("directory-list"));
                QAbstractScrollArea* area = nullptr;
                // Climbs from the list through its parents to the nearest scroll area, whose
                // viewport is what really bounds the view.
                for (QWidget* w = list; w && !area; w = w->parentWidget())
                    area = qobject_cast<QAbstractScrollArea*>(w);
                if (!list || !area)
                    return;
                // The viewport's rectangle in the list's own coordinates, so it can be compared
                // directly with the places of the cards, which are measured from the list's top.
                const QRect view(list->mapFrom(area->viewport(), QPoint(0, 0)), area->viewport()->size());
                // The places the cards will take once all are filled: the shortest card's
                // height and the list's spacing from the list's top.
                auto* rows = static_cast<QVBoxLayout*>(list->layout());
                const int pitch = PatientDirectoryCard::shortestHeight(list) + rows->spacing();
                // Counts the places whose top lies above the bottom of the view. With a pitch of
                // 90 and a bottom of 400, places 0 to 4 count, since the last of them starts at
                // 360 and the next would start at 450. Using the shortest card gives the largest
                // number of places that could be needed.
                for (int i = 0; i < screen->patients().size() && i * pitch < view.bottom(); ++i) {
                    ++inView;
                    QWidget* card = i < rows->count() ? rows->itemAt(i)->widget() : nullptr;
                    if (!card || card->isHidden())
                        unfilled << QString::number(i);
                }
            }, Qt::SingleShotConnection);
            waitUntil([&] { return !screen->isLoading() && !screen->loadInFlight() && !screen->isFilling(); });
            // Without this check the next one could pass on nothing: if the lambda had returned
            // early or found no place in view, unfilled would be empty as well.
            EXPECT_GE(inView, 3) << label.toStdString();
            EXPECT_TRUE(unfilled.isEmpty()) << label.toStdString() << " unfilled " << unfilled.join(u',').toStdString();
            qApp->removeEventFilter(&watch);
            // Lets the remaining layouts run, so that the heights read below are the final ones
            // and can be compared with those of the first frame.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QCoreApplication::processEvents();
            auto* list = screen->contentArea()->findChild<QWidget*>(QStringLiteral("directory-list"));
            ASSERT_NE(list, nullptr);
            EXPECT_GE(watch.paints.size(), 4) << label.toStdString();
            for (const FirstCardPaints::Paint& paint : watch.paints) {
                // The number is built from the query and the card's place, so at place 7 of the
                // answer to "b" it must be B7. This catches an old patient as well as a right
                // patient in the wrong place.
                EXPECT_EQ(paint.number, query.toUpper() + QString::number(paint.index)) << label.toStdString();
                // The height it keeps once everything is laid out.
                EXPECT_EQ(paint.height, list->layout()->itemAt(paint.index)->widget()->height())
                    << label.toStdString() << " card " << paint.index;
            }
        }
    }
}

// A keystroke's loading view fits the page and the answer's list overflows it: the page keeps
// its scroll bar's room either way, so nothing above the list moves (a bar that came and went
// moved the whole page by its width, and every answer repainted the window).
TEST_F(AdminDashboardScreenTest, TheAnswerMovesNothingAboveTheList)
{
    env.readDirectory = [](const QString& query) {
        QList<JsonObject> rows;
        // Three rows for the opening list and 35 for the search, so the page is measured with a
        // list that is short, with the loading view and with a list that overflows.
        for (int i = 0; i < (query.isEmpty() ? 3 : 35); ++i)
            rows << JsonObject{{QStringLiteral("patient_number"), QStringLiteral("P%1").arg(i)},
                               {QStringLiteral("patient_name"), QStringLiteral("Patient %1").arg(i)}};
        return rows;
    };
    open();
    // Runs the waiting layouts before measuring, since a position read earlier could be that of
    // the previous arrangement. Positions are taken relative to the window so that the three can
    // be compared.
    const auto placeOf = [&](QWidget* w) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
        return QRect(w->mapTo(window.get(), QPoint(0, 0)), w->size());
    };
    const QRect shortList = placeOf(screen->searchField());
    replaceSearch(QStringLiteral("patient"));
    // The pause is skipped: the read starts as its timer would start it.
    screen->debounceTimer()->stop();
    ASSERT_EQ(screen->shownState(), QStringLiteral("loading"));
    const QRect loading = placeOf(screen->searchField());
    screen->loadPatients(screen->currentQuery());
    waitUntil([&] { return !screen->isLoading() && !screen->isFilling(); });
    ASSERT_EQ(screen->statusChip()->label(), QStringLiteral("35 shown"));
    const QRect longList = placeOf(screen->searchField());
    EXPECT_EQ(loading, shortList);
    EXPECT_EQ(longList, loading);
    auto* list = screen->contentArea()->findChild<QWidget*>(QStringLiteral("directory-list"));
    ASSERT_NE(list, nullptr);
    EXPECT_GT(list->height(), window->height());  // the list does overflow the page
}

TEST_F(AdminDashboardScreenTest, AFailedReadOffersTryAgain)
{
    bool fail = true;
    auto real = env.readDirectory;
    // The screen gets a copy of this function, but the flag is captured by reference, so changing
    // it later still reaches the copy. The failing branch throws before the fixture's wrapper is
    // called, so failed reads do not appear in reads.queries().
    env.readDirectory = [&fail, real](const QString& q) {
        if (fail)
            throw StateError(QStringLiteral("patient_directory_database_unavailable"));
        return real(q);
    };
    addPatient(QStringLiteral("P1"), QStringLiteral("Ramesh Iyer"));
    open();
    EXPECT_EQ(screen->shownState(), QStringLiteral("failed"));
    EXPECT_EQ(screen->statusChip()->tone(), ClinicalStatusTone::danger);
    fail = false;
    screen->contentArea()->findChild<ClinicalButton*>(QStringLiteral("directory-retry"))->activate();
    // The state is part of the condition because no read may be in flight yet just after the
    // button is pressed, and the wait would then end on the failed view.
    waitUntil([&] { return !screen->loadInFlight() && screen->shownState() == QLatin1String("list"); });
    EXPECT_EQ(screen->statusChip()->label(), QStringLiteral("1 shown"));
}

TEST_F(AdminDashboardScreenTest, ADirectoryOpenedWithoutADatabaseOffersTryAgainUntilOneIsPutInPlace)
{
    // Taken away before the screen opens, so the screen starts out with no database as its
    // binding. That is why the failure counts as a failed read and not as a change of binding.
    service->bindDatabase(nullptr);
    open();
    // Nothing was rebound: the read fails, and the directory says so and offers to try again.
    EXPECT_FALSE(screen->isStale());
    EXPECT_EQ(screen->shownState(), QStringLiteral("failed"));
    EXPECT_TRUE(screen->addButton()->isEnabled());
    ASSERT_TRUE(screen->contentArea()->findChild<ClinicalButton*>(QStringLiteral("directory-retry")));

    // A database put in place afterwards is another binding.
    service->init();
    // The import is tried straight after init(), with no wait between them. It must be refused on
    // the changed binding before the file picker is opened, which the count of picks confirms.
    screen->startImport();
    EXPECT_TRUE(screen->isStale());
    EXPECT_EQ(screen->shownState(), QStringLiteral("stale"));
    EXPECT_EQ(picks, 0);
}

TEST_F(AdminDashboardScreenTest, WhileAnExportRunsItsMenuLineSaysSoAndCannotBeChosen)
{
    addPatient(QStringLiteral("P1"), QStringLiteral("Asha"));
    open();
    dialog->path = dir.filePath(QStringLiteral("out.csv"));
    // Holds the export inside its confirmation until the test sets the promise. This works only
    // because the confirmation runs off the interface's thread: the test itself goes on running
    // the event loop there, opening and closing the menu.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Atomic because the export's thread sets it while the test's thread polls it.
    std::atomic<bool> prompted{false};
    duringPrompt = [&] {
        prompted = true;
        released.wait();
    };
    QSignalSpy finished(screen, &AdminDashboardScreen::exportFinished);
    screen->handleMoreAction(AdminDashboardScreen::DirectoryAction::exportCsv);
    waitUntil([&] { return prompted.load(); });

    const auto openSheet = [&] {
        screen->showMenu();
        ClinicalActionSheet* sheet = nullptr;
        waitUntil([&] { return (sheet = window->findChild<ClinicalActionSheet*>()) != nullptr; });
        return sheet;
    };
    ClinicalActionSheet* sheet = openSheet();
    ASSERT_EQ(sheet->rows().size(), 3);
    EXPECT_EQ(sheet->rows()[0]->accessibleName(), QStringLiteral("Export CSV in progress"));
    EXPECT_FALSE(sheet->rows()[0]->isEnabled());
    EXPECT_TRUE(sheet->rows()[1]->isEnabled());
    // A click on a row that can be chosen would close the sheet. The events are run afterwards so
    // that such a closing would have happened before the same sheet is looked for again.
    QTest::mouseClick(sheet->rows()[0], Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(window->findChild<ClinicalActionSheet*>(), sheet);
    QTest::mouseClick(sheet->closeButton(), Qt::LeftButton);
    waitUntil([&] { return window->findChild<ClinicalActionSheet*>() == nullptr; });

    release.set_value();
    waitUntil([&] { return finished.size() == 1; });
    // The menu is opened anew, because the check is about the line as it is built after the export
    // has ended.
    sheet = openSheet();
    EXPECT_EQ(sheet->rows()[0]->accessibleName(), QStringLiteral("Export CSV"));
    EXPECT_TRUE(sheet->rows()[0]->isEnabled());
}

// An assistant, on a device with a staff roster, finds "Export CSV" disabled with the reason
// (the guard refuses her in any case, see the denial sentences).
TEST_F(AdminDashboardScreenTest, AnAssistantSeesWhySheCannotExport)
{
    TestStaffRoster staff(*service);
    ASSERT_TRUE(staff.signInAssistant());
    addPatient(QStringLiteral("P1"), QStringLiteral("Asha"));
    open();
    screen->showMenu();
    ClinicalActionSheet* sheet = nullptr;
    waitUntil([&] { return (sheet = window->findChild<ClinicalActionSheet*>()) != nullptr; });
    ASSERT_EQ(sheet->rows().size(), 3);
    EXPECT_FALSE(sheet->rows()[0]->isEnabled());
    QStringList texts;
    for (auto* label : sheet->rows()[0]->findChildren<ClinicalTextLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Only a doctor can export patient records."))) << texts.join(u'|').toStdString();
    // The role closes only the export. The next line of the same menu stays available to the
    // assistant.
    EXPECT_TRUE(sheet->rows()[1]->isEnabled());
    QTest::mouseClick(sheet->closeButton(), Qt::LeftButton);
    waitUntil([&] { return window->findChild<ClinicalActionSheet*>() == nullptr; });
}

TEST_F(AdminDashboardScreenTest, ImportRefusesWhatIsNotOneRegularFileOfAtMost25MiB)
{
    open();
    const QString big = dir.filePath(QStringLiteral("big.csv"));
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Setting the length is enough, since the size is what should lead to the refusal; no rows
        // have to be written.
        ASSERT_TRUE(f.resize(30LL * 1024 * 1024));
    }
    const QString exact = dir.filePath(QStringLiteral("exact.csv"));
    {
        QFile f(exact);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // One byte over the limit: 25 times 1024 times 1024 is 26,214,400. Together with the
        // larger file this shows that the limit is counted in units of 1024 and that the first
        // byte past it is refused.
        ASSERT_TRUE(f.resize(26'214'401));
    }
    // Covers the size, a blank path, a directory and a file that does not exist. The blank path
    // has a sentence of its own, while the last two share one, because neither is a regular file.
    const struct {
        QString path;
        QString sentence;
    } cases[] = {
        {big, QStringLiteral("CSV file is too large. Maximum size is 25 MB.")},
        {exact, QStringLiteral("CSV file is too large. Maximum size is 25 MB.")},
        {QStringLiteral("   "), QStringLiteral("Halvyra could not access the selected file.")},
        {dir.path(), QStringLiteral("Please select a regular CSV file.")},
        {dir.filePath(QStringLiteral("gone.csv")), QStringLiteral("Please select a regular CSV file.")},
    };
    for (const auto& c : cases) {
        screen->importFile(c.path);
        EXPECT_EQ(snack(), c.sentence) << qPrintable(c.path);
        // A refusal leaves the directory on top, so no preview was opened for the file.
        EXPECT_EQ(nav->topRoute(), screen.data());
    }
}

TEST_F(AdminDashboardScreenTest, ARegularFileThatCannotBeOpenedIsSaidToBeUnreadable)
{
    open();
    // A file without read permission; the superuser reads past that, and is refused a
    // write-only kernel setting instead.
    QString unreadable = dir.filePath(QStringLiteral("locked.csv"));
    {
        QFile f(unreadable);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("patient_name\r\nAsha\r\n");
    }
    ASSERT_TRUE(QFile::setPermissions(unreadable, QFileDevice::WriteOwner));
    if (QFile probe(unreadable); probe.open(QIODevice::ReadOnly))
        unreadable = QStringLiteral("/proc/sys/vm/drop_caches");
    // Checks the chosen path once more, whichever it is. Where the fallback does not exist or can
    // be read as well, the case cannot be set up, and the test is skipped instead of failing.
    if (QFile probe(unreadable); !QFileInfo(unreadable).isFile() || probe.open(QIODevice::ReadOnly))
        GTEST_SKIP() << "no regular file here refuses to be read";
    screen->importFile(unreadable);
    EXPECT_EQ(snack(), QStringLiteral("That CSV file could not be read. Check that it still exists and is not open in "
                                      "another application."));
    EXPECT_EQ(nav->topRoute(), screen.data());
}

TEST_F(AdminDashboardScreenTest, ImportAnotherFileReloadsAndOpensThePickerAgain)
{
    // Starts as true, so the check at the end can pass only if the picker was really called and
    // found no read running.
    bool readingAtPick = true;
    env.pickImportFile = [this, &readingAtPick](QWidget*) {
        ++picks;
        readingAtPick = screen->loadInFlight();
        return QString();
    };
    open();
    const QString csv = dir.filePath(QStringLiteral("patients.csv"));
    {
        QFile f(csv);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("patient_name,mobile_number\r\nAsha,9812012345\r\n");
    }
    screen->importFile(csv);
    ASSERT_NE(qobject_cast<CsvImportPreviewScreen*>(nav->topRoute()), nullptr);
    const int before = reads.queries().size();
    // The reload is held: the picker waits for it.
    reads.gate();
    // Closes the preview with the answer its completion would give. The navigator passes it back
    // as an integer in a QVariant, so the enum value is converted here.
    nav->pop(QVariant(int(CsvImportCompletionAction::importAnotherFile)));
    waitUntil([&] { return reads.queries().size() > before; });
    // Gives a picker that did not wait for the reload several turns of the event loop in which to
    // appear, before the count is checked.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(picks, 0);
    reads.open();
    waitUntil([&] { return picks == 1; });
    EXPECT_FALSE(readingAtPick);
    EXPECT_EQ(nav->topRoute(), screen.data());
}

// --- the export

TEST(PatientCsvExportTest, ColumnsAreTheUnionOfEveryPatientsKeysAndCellsAreGuardedAndQuoted)
{
    // The first page knows only the name and the number; city and visits come with the second. The
    // header taken from the first page is therefore too narrow, which is the case this test is
    // after.
    const QList<QList<JsonObject>> pages{
        {JsonObject{{QStringLiteral("patient_number"), QStringLiteral("P1")},
                    {QStringLiteral("patient_name"), QStringLiteral("Asha, K")}},
         JsonObject{{QStringLiteral("patient_number"), QStringLiteral("P2")},
                    {QStringLiteral("patient_name"), QStringLiteral("=SUM(A1)")}}},
        {JsonObject{{QStringLiteral("patient_number"), QStringLiteral("P3")},
                    {QStringLiteral("patient_name"), QStringLiteral("Ravi \"Bhai\"")},
                    {QStringLiteral("city"), QStringLiteral(" Pune")},
                    {QStringLiteral("visits"), JsonValue(qint64(4))}}},
    };
    int passes = 0;
    // The pacer gets a constant zero and an action that does nothing, so the result depends on
    // neither real time nor any pause.
    CooperativePacer pacer([] { return std::int64_t(0); }, [] {});
    const PatientCsvExport::Built built = PatientCsvExport::build(
        [&](const std::function<bool(const PatientMemberPage&)>& onPage) {
            ++passes;
            // Each pass offers the pages again from the first one, and ends early when the
            // receiver answers false. The function must be repeatable in this way, because the
            // builder may call it more than once.
            for (const auto& page : pages)
                if (!onPage(PatientMemberPage::fromMaps(page)))
                    return;
        },
        [] {}, pacer);
    // The third patient's keys widened the header: the read ran again.
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(built.patients, 3);
    // The columns are in alphabetical order, and a key a patient lacks gives an empty cell. A
    // comma, a quotation mark or a leading space puts the cell in quotes, a leading equals sign
    // gets an apostrophe before it, and no line break follows the last row.
    const QByteArray text = "city,patient_name,patient_number,visits\r\n"
                            ",\"Asha, K\",P1,\r\n"
                            ",'=SUM(A1),P2,\r\n"
                            "\" Pune\",\"Ravi \"\"Bhai\"\"\",P3,4";
    EXPECT_EQ(built.record.bytes, QByteArray("\xEF\xBB\xBF") + text);
    // The digest covers the text alone, while the bytes of the file begin with the three bytes of
    // the UTF-8 mark.
    EXPECT_EQ(built.record.digest, CryptoPrimitives::sha256(text));
}

// The export writes its records straight into the file's text; every kind of cell must come out
// as the page's guarded cells joined by row() do, byte for byte.
TEST(PatientCsvExportTest, RecordsAreTheTextOfTheGuardedCellsOfThePage)
{
    const QList<JsonValue> values{
        JsonValue(), QString(), QStringLiteral("Asha"), QStringLiteral(" lead"), QStringLiteral("trail "),
        QStringLiteral(" "), QStringLiteral("a,b"), QStringLiteral("two\nlines"), QStringLiteral("cr\rx"),
        QStringLiteral("say \"hi\""), QStringLiteral("\""), QStringLiteral("=1+1"), QStringLiteral("  =1 "),
        QStringLiteral("+91 98765"), QStringLiteral("-3,\"x\""), QStringLiteral("@me"), QStringLiteral("\tcmd"),
        QStringLiteral("\rcmd"), QString::fromUtf16(u"प्रिया 😀"), JsonValue(qint64(-250)), JsonValue(2.5),
        JsonValue(true), JsonArray{QStringLiteral("=x"), 1}, JsonObject{{QStringLiteral("k"), QStringLiteral("v, w")}},
        JsonArray{}};
    QList<JsonObject> page;
    QStringList columns;
    // The numbers are padded to two digits so that the names sort as they count. Without that, c10
    // would come before c2, and a header in sorted order would differ from the order used for the
    // expected text.
    for (qsizetype i = 0; i < values.size(); ++i)
        columns.append(QStringLiteral("c%1").arg(i, 2, 10, QLatin1Char('0')));
    // Each value in each column position, the last one missing from some rows.
    for (qsizetype shift = 0; shift < values.size(); ++shift) {
        JsonObject row;
        // Rows with an odd shift leave out the last column altogether, so a missing key is tested
        // as well as a null value.
        const qsizetype present = shift % 2 ? columns.size() - 1 : columns.size();
        // Each row moves the values on by one place. With a shift of 4, the first column gets
        // value 4 and column 24 gets value 3, since 28 modulo 25 is 3. Over the 25 rows each kind
        // of value meets the first, inner and last positions.
        for (qsizetype i = 0; i < present; ++i)
            row.insert(columns[i], values[(i + shift) % values.size()]);
        page.append(row);
    }
    CooperativePacer pacer([] { return std::int64_t(0); }, [] {});
    QStringList expected;
    QList<JsonValue> header;
    for (const QString& column : columns)
        header.append(CsvExportEncoding::csvExportSafeCell(column));
    // The header takes index 0 of the expected lines, so the row r of the page is compared with
    // index r + 1 below.
    expected.append(PatientCsvExport::row(header));
    CsvExportEncoding::appendPatientCsvPage(page, columns, [&](const QList<JsonValue>& cells) {
        expected.append(PatientCsvExport::row(cells));
    }, pacer);
    for (qsizetype r = 0; r < page.size(); ++r) {
        QString written;
        PatientCsvExport::appendRecord(written, page[r], columns);
        EXPECT_EQ(written, expected[r + 1]) << "row " << r;
    }
    const PatientCsvExport::Built built = PatientCsvExport::build(
        [&](const std::function<bool(const PatientMemberPage&)>& onPage) { onPage(PatientMemberPage::fromMaps(page)); },
        [] {}, pacer);
    // The reference is made the slow way, from the joined lines as one piece. Comparing the bytes
    // and both digests shows that writing straight into the text changes neither the content nor
    // what the grant is bound to.
    const CsvExportEncoding::Record reference = CsvExportEncoding::prepareCsvExport({expected.join(QStringLiteral("\r\n"))});
    EXPECT_EQ(built.record.bytes, reference.bytes);
    EXPECT_EQ(built.record.digest, reference.digest);
    EXPECT_EQ(built.record.fileDigest, reference.fileDigest);
}

TEST_F(AdminDashboardScreenTest, ExportWritesEveryLivePatientBehindOneGrantBoundToTheText)
{
    addPatient(QStringLiteral("P1"), QStringLiteral("=SUM(A1)"), QStringLiteral("9812012345"));
    addPatient(QStringLiteral("P2"), QStringLiteral("Asha, K"));
    addPatient(QStringLiteral("P3"), QStringLiteral("Ravi \"Bhai\""), QString(), QStringLiteral("2000-08-15"));
    open();
    const QString destination = dir.filePath(QStringLiteral("patients_complete_export.csv"));
    dialog->path = destination;
    const QString message = exportAndWait();
    EXPECT_EQ(message, QStringLiteral("CSV saved successfully to ") + destination);
    EXPECT_EQ(snack(), message);
    EXPECT_FALSE(screen->isExporting());

    const QByteArray bytes = readFile(destination);
    ASSERT_TRUE(bytes.startsWith("\xEF\xBB\xBF"));
    EXPECT_FALSE(bytes.endsWith("\n"));
    // Drops the three bytes of the UTF-8 mark, because the grant is bound to the text after it.
    const QByteArray text = bytes.mid(3);
    ASSERT_EQ(authorized.size(), 1);
    EXPECT_EQ(authorized.first(), CryptoPrimitives::sha256(text));
    // One redemption with the same digest as the one request. A second redemption, or one for
    // another text, would make the lists differ.
    EXPECT_EQ(consumed, authorized);
    // Splitting at the line feed works because no cell here contains one. Four parts are the
    // header and three patients; a line break at the end of the file would have made a fifth.
    const QList<QByteArray> lines = text.split('\n');
    ASSERT_EQ(lines.size(), 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(lines[i].endsWith('\r'));
    const QList<QByteArray> header = lines[0].chopped(1).split(',');
    // Only the third patient has a date of birth, so only it carries an age: the column is kept.
    EXPECT_TRUE(header.contains("age"));
    EXPECT_TRUE(header.contains("patient_name"));
    QList<QByteArray> sorted = header;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(header, sorted);
    // The commas on both sides show that this is a whole cell with nothing around the guarded
    // text. The next two checks do the same for the quoted cells.
    EXPECT_TRUE(lines[1].contains(",'=SUM(A1),"));
    EXPECT_TRUE(lines[2].contains(",\"Asha, K\","));
    EXPECT_TRUE(lines[3].contains(",\"Ravi \"\"Bhai\"\"\","));
    const qsizetype ageColumn = header.indexOf("age");
    // A plain split at commas is enough for this row, because none of its cells contains one. It
    // would not do for the second patient, whose name has a comma inside its quotes.
    EXPECT_TRUE(lines[1].split(',').at(ageColumn).isEmpty());
}

TEST_F(AdminDashboardScreenTest, EveryDenialHasItsSentenceAndWritesNothing)
{
    addPatient(QStringLiteral("P1"), QStringLiteral("Asha"));
    open();
    const QString destination = dir.filePath(QStringLiteral("out.csv"));
    {
        QFile f(destination);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The existing content is what the test looks for later: a denied export must neither
        // empty this file nor replace it.
        f.write("old export");
    }
    dialog->path = destination;
    const struct {
        QString code;
        QString sentence;
    } cases[] = {
        {QStringLiteral("presence_cancelled"), QStringLiteral("The export did not run because ")
                                                   + *describePresenceDenial(QStringLiteral("presence_cancelled"))
                                                   + QStringLiteral(". Nothing was exported.")},
        {QStringLiteral("administrator_required"), QStringLiteral("Only a clinic administrator can export patient records.")},
        {QStringLiteral("registry_unavailable"),
         QStringLiteral("The clinic registry could not be reached, so this export was not authorized. Check the "
                        "connection and try again.")},
        {QStringLiteral("grant_invalid"), QStringLiteral("This export was not authorized (grant_invalid).")},
        {QStringLiteral("doctor_required"), QStringLiteral("Only a doctor can export patient records.")},
    };
    // All the denials run on the same open screen, one after the other, so this also shows that a
    // denied export leaves the screen able to start the next.
    for (const auto& c : cases) {
        denial = c.code;
        EXPECT_EQ(exportAndWait(), c.sentence);
        EXPECT_EQ(readFile(destination), QByteArray("old export"));
    }
    EXPECT_TRUE(consumed.isEmpty());
}

TEST_F(AdminDashboardScreenTest, ARestoreDuringThePresencePromptLeavesTheOldFileInPlace)
{
    addPatient(QStringLiteral("P1"), QStringLiteral("Asha"));
    open();
    const QString destination = dir.filePath(QStringLiteral("out.csv"));
    {
        QFile f(destination);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old export");
    }
    dialog->path = destination;
    // The grant is still given after the rebind, since denial is empty. The refusal must therefore
    // come from a check of the binding made after the confirmation and before the grant is
    // redeemed, which is why consumed stays empty.
    duringPrompt = [this] { rebind(); };
    EXPECT_EQ(exportAndWait(), QStringLiteral("This device's authorization changed while the export was being prepared. "
                                              "Reopen this screen and try again."));
    EXPECT_EQ(readFile(destination), QByteArray("old export"));
    EXPECT_TRUE(consumed.isEmpty());
    // Hidden entries are listed too, because the name looked for begins with a dot and would
    // otherwise be left out of the list.
    QStringList leftovers = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    EXPECT_FALSE(leftovers.join(u' ').contains(QStringLiteral(".tessaro-save-")));
}

TEST_F(AdminDashboardScreenTest, AClinicWithoutPatientsAsksForNoConfirmation)
{
    open();
    EXPECT_EQ(exportAndWait(), QStringLiteral("No patients to export"));
    // The export found no rows and ended before asking for a grant, so nobody is made to confirm
    // an export of nothing.
    EXPECT_TRUE(authorized.isEmpty());
    EXPECT_EQ(screen->menuLabel(AdminDashboardScreen::DirectoryAction::exportCsv), QStringLiteral("Export CSV"));
}

// The child of the kill test: exports 60 patients over the file its parent names, leaving a
// marker once the grant is redeemed (the file is being written from then on).
TEST_F(AdminDashboardScreenTest, ExportChildForTheKillTest)
{
    if (TestChildProcess::role() != QLatin1String("export-writer"))
        GTEST_SKIP() << "run by KillDuringTheWriteLeavesTheOldFileOrTheWholeNewOne";
    // The parent's directory, separate from this fixture's own. The marker and the exported file
    // go there, so they outlast this process when it is killed.
    const QString target = qEnvironmentVariable("HALVYRA_KILL_DIR");
    // Each name contains a comma, so every row has a quoted cell. The counter is padded to five
    // digits: patient 7 gets the number 9812000007.
    for (int i = 0; i < 60; ++i)
        addPatient(QStringLiteral("P%1").arg(i), QStringLiteral("Patient %1, of the test clinic").arg(i), QStringLiteral("98120%1").arg(i, 5, 10, QLatin1Char('0')));
    // Replaced before open(), which copies the environment. The marker is closed at the end of its
    // block, before the pause, so the parent can see it while the export is still waiting.
    env.consumeExport = [target](const PrivilegedActionGrant&, const QByteArray&) {
        {
            QFile marker(target + QStringLiteral("/writing"));
            ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
        }
        // The staged file is written after this: a pause lets the parent's kill land before,
        // during or after the write and the rename.
        QThread::msleep(30);
    };
    open();
    dialog->path = target + QStringLiteral("/out.csv");
    EXPECT_TRUE(exportAndWait().startsWith(QStringLiteral("CSV saved successfully to ")));
}

TEST(PatientCsvExportKillTest, KillDuringTheWriteLeavesTheOldFileOrTheWholeNewOne)
{
    if (!TestChildProcess::role().isEmpty())
        GTEST_SKIP();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString destination = dir.filePath(QStringLiteral("out.csv"));
    int replaced = 0;
    for (int run = 0; run < 10; ++run) {
        // The marker of the run before must go first, or the parent would take it for the new
        // child's and kill that child long before its write.
        QFile::remove(dir.filePath(QStringLiteral("writing")));
        {
            QFile old(destination);
            ASSERT_TRUE(old.open(QIODevice::WriteOnly | QIODevice::Truncate));
            old.write("old export");
        }
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HALVYRA_TEST_CHILD"), QStringLiteral("export-writer"));
        environment.insert(QStringLiteral("HALVYRA_KILL_DIR"), dir.path());
        child.setProcessEnvironment(environment);
        // Joins the error output to the normal output, so that the message of a failed assertion
        // below carries all the child had to say.
        child.setProcessChannelMode(QProcess::MergedChannels);
        // Starts this same test program again, limited to the one test that plays the child; the
        // variable set above makes that test run and not skip.
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=AdminDashboardScreenTest.ExportChildForTheKillTest")});
        ASSERT_TRUE(child.waitForStarted());
        // Also ends when the child has stopped, so a child that failed before its write is
        // reported with its output by the next check and does not keep the parent waiting.
        waitUntil([&] { return QFile::exists(dir.filePath(QStringLiteral("writing"))) || child.state() == QProcess::NotRunning; });
        // The export reached its write (on a slow machine it may have finished already).
        ASSERT_TRUE(QFile::exists(dir.filePath(QStringLiteral("writing")))) << child.readAll().toStdString();
        // A different moment each run, from at once to 45 ms after the grant was redeemed.
        QThread::usleep(static_cast<unsigned long>(run) * 5000);
        child.kill();
        ASSERT_TRUE(child.waitForFinished());
        QFile f(destination);
        // The file must exist after every kill. A replacement that first removed the old file
        // could leave a moment with neither, and this check would find it.
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << run;
        const QByteArray bytes = f.readAll();
        if (bytes == "old export")
            continue;
        ++replaced;
        // Otherwise the whole new file: the header and all 60 rows, the last one complete.
        ASSERT_TRUE(bytes.startsWith("\xEF\xBB\xBF")) << run;
        // The header and 60 patients make 61 lines with 60 breaks between them and none after the
        // last. A file cut off before its last row would have fewer.
        EXPECT_EQ(bytes.count("\r\n"), 60) << run;
        EXPECT_FALSE(bytes.endsWith("\n")) << run;
    }
    // Reported but not checked, because it depends on the speed of the machine how many kills come
    // after the replacement. Any number from 0 to 10 is accepted, as long as each file was whole.
    RecordProperty("replaced", replaced);
    std::printf("kill runs that found the new file: %d of 10\n", replaced);
}

}  // namespace
