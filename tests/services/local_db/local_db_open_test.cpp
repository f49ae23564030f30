/*
 * Tests how the service opens the clinic database: finding or minting the key, setting an
 * unreadable file aside, recovering a restore, running the schema steps and cleaning up after a
 * failure. A test usually prepares files, secure storage or preferences, opens a service, and then
 * checks the files, notices, boot stages and binding counts that result. Faults and pauses come in
 * through the fixture's fake storage and schema and through the hooks of dbFeatures, which have to
 * be set before init runs. Tests that expect an error use makeService and call init themselves,
 * while openService is for opens that should succeed.
 */
#include "support/local_db_test_features.h"
#include "services/local_db/local_db_media_recovery_work.h"
#include "local_db_test_fixture.h"

#include "runtime/secure_random.h"
#include "services/local_db/clinic_restore_in_progress_exception.h"
#include "services/local_db/clinic_restore_validation.h"
#include "services/local_db/local_db_media_environment.h"
#include "services/desktop_database_encryption.h"
#include "services/local_db/local_db_sync_lifecycle.h"
#include "services/local_db/sync_bootstrap_lifecycle.h"
#include "services/local_db/secure_setting_persistence_exception.h"
#include "services/local_db/sync_admission_authority_floor_binding_exception.h"

#include <QFileInfo>

#include <thread>

using namespace local_db_service_test;
using Step = LocalDbSchemaSteps::Step;

namespace {

// Turns the outcome into a string, so a test can compare the message in one line. A run that does
// not throw yields "<no error>", which matches no expected message and so fails the comparison.
// Only the one exception type is caught; another one escapes and fails the test.
QString errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const HalvyraError& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

class LocalDbOpenTest : public LocalDbFixture {
protected:
    // A clinic with one stored setting, closed again.
    void makeClinic()
    {
        // The setting marks this particular clinic. Reading group-7 after a reopen shows that the
        // same data was found, and reading nothing shows that an empty database took its place.
        auto& s = openService();
        s.saveSetting(QStringLiteral("clinic_group_id"), QStringLiteral("group-7"));
        // Closed so that a test can read or change the files before another service opens them.
        closeService();
    }
};

}  // namespace

TEST_F(LocalDbOpenTest, FirstRunMintsKeyCreatesEncryptedFileAndRecordsNoNotice)
{
    auto& s = openService();
    EXPECT_TRUE(s.isReady());
    const auto key = storedKey();
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(SecureRandom::isCanonicalUuid(*key));
    // A UUID starts with 8 digits, a hyphen, 4 digits and a hyphen, 14 characters in all, so index
    // 14 is the version digit.
    EXPECT_EQ(key->at(14), u'4');  // version 4
    EXPECT_TRUE(QFileInfo::exists(dbPath()));
    EXPECT_FALSE(DesktopDatabaseEncryption::isPlaintextDatabase(dbPath()));
    EXPECT_TRUE(ClinicalStartupNotices::notices().isEmpty());
    EXPECT_EQ(rootEntries().filter(QStringLiteral(".bak")), QStringList());
    EXPECT_EQ(schema->creates, 1);
    // The whole list is compared, so this also shows that an ordinary open does not pass through
    // the database-restore-recovery stage.
    EXPECT_EQ(stageList(), (QStringList{QStringLiteral("database-root-migration"), QStringLiteral("database-root"),
                                        QStringLiteral("database-key"), QStringLiteral("database-open")}));
    // The counter rises when a handle is bound and again when it is unbound, so 1 means one bind
    // and no retry.
    EXPECT_EQ(s.bindingCounter(), 1u);
    EXPECT_EQ(s.dataRootPath(), supportRoot);
    EXPECT_EQ(pumpBindingEvents(), 1);
}

// The expected sequence of a full run, used by two tests. It has to match the order in which the
// open calls the steps, so a new step must be entered here at its exact position.
const std::vector<Step>& everyOpenStep()
{
    static const std::vector<Step> steps = {
        Step::syncSchemaV27,
        Step::syncTransportSchemaV28,
        Step::cryptoOutboxSchemaV28,
        Step::privilegedActionReceipts,
        Step::syncDriveWatermark,
        Step::globalSyncColumns,
        Step::patientWorkflowColumns,
        Step::mediaVersionColumns,
        Step::clinicalSearchIndex,
        Step::csvImportSchema,
        Step::profilePhotoColumn,
        Step::authorizedDeviceColumns,
        Step::patientSearchTable,
        Step::accessLogInstall,
        Step::accessLogPrune,
        Step::contactIndexes,
        Step::dentalAppointmentLinkRepairSchema,
        Step::dentalSpecialtyLinkRepairSchema,
        Step::screeningBatchWorkingNameSchema,
        Step::screeningBatchDeleteProgressSchema,
        Step::periodontalDraftSchema,
        Step::watchedFolderSchema,
        Step::providerSignatureFilingJournalSchema,
    };
    return steps;
}

// Comparing the complete lists catches a missing, repeated or swapped step as well as a new one.
TEST_F(LocalDbOpenTest, OpenRunsTheSchemaStepsInTheirFixedOrder)
{
    openService();
    EXPECT_EQ(schema->takeSteps(), everyOpenStep());
}

TEST_F(LocalDbOpenTest, SchemaStepsRunUntilTheyChangeNothingThenTheirStampSkipsThem)
{
    // The steps that repair or prune rows run at every open.
    const std::vector<Step> rowSteps{Step::patientWorkflowColumns, Step::clinicalSearchIndex, Step::accessLogPrune};
    // Returns the steps of this one open, since the earlier ones were taken before it.
    const auto reopen = [&] {
        closeService();
        openService();
        return schema->takeSteps();
    };
    // The first open's steps make tables (the import's): no stamp. The second changes nothing
    // and leaves one; the third skips the schema steps.
    openService();
    EXPECT_EQ(schema->takeSteps(), everyOpenStep());
    EXPECT_EQ(reopen(), everyOpenStep());
    // Of the 23 steps, the stamp skips 20. The three left keep their relative order from the full
    // list, where they are 7th, 9th and 15th.
    EXPECT_EQ(reopen(), rowSteps);
    EXPECT_EQ(reopen(), rowSteps);

    // A schema changed behind the program's back (an older build, a file put back by hand) runs
    // them again, until they change nothing once more.
    service->database()->execute(QStringLiteral("CREATE TABLE stray (x TEXT)"));
    // One full run is enough this time: the stray table was made before the open, so the steps
    // themselves change nothing and the stamp is renewed at once. After the first run it took a
    // second, because that one had made tables.
    EXPECT_EQ(reopen(), everyOpenStep());
    EXPECT_EQ(reopen(), rowSteps);
}

TEST_F(LocalDbOpenTest, ReopenUsesTheStoredKeyAndFindsTheClinic)
{
    makeClinic();
    const auto key = storedKey();
    auto& s = openService();
    EXPECT_EQ(storedKey(), key);
    EXPECT_EQ(s.getSetting(QStringLiteral("clinic_group_id")), QStringLiteral("group-7"));
    // Still 1 from makeClinic: the reopen found a schema and did not create another.
    EXPECT_EQ(schema->creates, 1);
    EXPECT_TRUE(ClinicalStartupNotices::notices().isEmpty());
    EXPECT_EQ(rootEntries().filter(QStringLiteral(".bak")), QStringList());
}

TEST_F(LocalDbOpenTest, LostKeySetsEveryFileAsideUnderOneStampAndOpensAnEmptyClinic)
{
    makeClinic();
    // The side files are written by hand so that all four names exist. Their content only has to
    // be recognisable after the move.
    writeBytes(dbPath() + QStringLiteral("-wal"), QByteArray("wal bytes"));
    writeBytes(dbPath() + QStringLiteral("-shm"), QByteArray("shm bytes"));
    writeBytes(dbPath() + QStringLiteral("-journal"), QByteArray("journal bytes"));
    const QByteArray mainBytes = readBytes(dbPath());
    // Only the key goes; the encrypted file stays, which is what separates a lost key from a first
    // run.
    secure->inner.remove(QStringLiteral("tessaro._sqlite_db_key"));  // the keyring was reset

    auto& s = openService();
    // The suffix goes after the complete name, side-file ending included, and is the same for the
    // four files, so they can be recognised as one set.
    const QString suffix = QStringLiteral(".unreadable-key-1717000000123.bak");
    EXPECT_EQ(readBytes(dbPath() + suffix), mainBytes);
    EXPECT_EQ(readBytes(dbPath() + QStringLiteral("-wal") + suffix), QByteArray("wal bytes"));
    EXPECT_EQ(readBytes(dbPath() + QStringLiteral("-shm") + suffix), QByteArray("shm bytes"));
    EXPECT_EQ(readBytes(dbPath() + QStringLiteral("-journal") + suffix), QByteArray("journal bytes"));
    // SQLite finds a WAL by the name of its database, so one left here would sit beside the new,
    // unrelated file.
    EXPECT_FALSE(QFileInfo::exists(dbPath() + QStringLiteral("-wal")));

    const auto notices = ClinicalStartupNotices::notices();
    // Stops the test on a wrong count, because the lines below index the first notice.
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0].id, QStringLiteral("database-key-lost"));
    EXPECT_EQ(notices[0].severity, ClinicalNoticeSeverity::serious);
    EXPECT_EQ(notices[0].title, QStringLiteral("This clinic could not be opened, and a new empty one was made"));
    EXPECT_EQ(notices[0].body,
              QStringLiteral("The key that decrypts your records is no longer on this device, so the existing database "
                             "cannot be read. Nothing was deleted \u2014 the file is still here. Restore from a backup "
                             "or contact support before entering new records."));
    // Points at the moved main file, the one a person would need for recovering the records.
    EXPECT_EQ(notices[0].detail, dbPath() + suffix);

    EXPECT_TRUE(s.isReady());
    EXPECT_EQ(s.getSetting(QStringLiteral("clinic_group_id")), std::nullopt);
    // One creation by makeClinic and one for the empty clinic that replaced it.
    EXPECT_EQ(schema->creates, 2);
}

// A read that fails says nothing about whether a key exists, so it must not be handled like a
// missing key. Otherwise a locked keyring would set a good clinic aside and mint a key that cannot
// read it.
TEST_F(LocalDbOpenTest, FailedSecureStorageReadFailsTheOpenAndMovesNothing)
{
    makeClinic();
    const QByteArray mainBytes = readBytes(dbPath());
    const auto key = storedKey();
    secure->failReads = true;

    auto& s = makeService();
    EXPECT_EQ(errorOf([&] { s.init(); }), QStringLiteral("secure_storage_read_failed"));
    EXPECT_FALSE(s.isReady());
    EXPECT_EQ(storedKey(), key);  // no key minted over the real one
    EXPECT_EQ(readBytes(dbPath()), mainBytes);
    EXPECT_EQ(rootEntries().filter(QStringLiteral(".bak")), QStringList());
    EXPECT_TRUE(ClinicalStartupNotices::notices().isEmpty());
    // Once secure storage failed, this process does not ask it again: every later open fails too.
    secure->failReads = false;
    EXPECT_EQ(errorOf([&] { s.init(); }), QStringLiteral("secure_storage_unavailable"));

    // The next start, with the keyring answering, opens the same clinic.
    auto& next = openService();
    EXPECT_EQ(next.getSetting(QStringLiteral("clinic_group_id")), QStringLiteral("group-7"));
}

TEST_F(LocalDbOpenTest, KeyFromPreferencesMovesIntoSecureStorage)
{
    makeClinic();
    const auto key = storedKey();
    // Moves the key back to where it may still be found: absent from secure storage, present in
    // the preferences.
    secure->inner.remove(QStringLiteral("tessaro._sqlite_db_key"));
    prefs->setString(QStringLiteral("_sqlite_db_key"), *key);

    auto& s = openService();
    EXPECT_EQ(storedKey(), key);
    // The copy in the preferences has to go once secure storage holds the key, or the key would
    // stay readable there.
    EXPECT_FALSE(prefs->contains(QStringLiteral("_sqlite_db_key")));
    EXPECT_EQ(s.getSetting(QStringLiteral("clinic_group_id")), QStringLiteral("group-7"));
    EXPECT_TRUE(ClinicalStartupNotices::notices().isEmpty());
}

// Here the storage accepts the new key but does not keep it. The open has to notice before it
// creates the file, because a database encrypted with a key that was not kept could not be opened
// at the next start.
TEST_F(LocalDbOpenTest, SecureStorageThatDropsWritesNeverOpensADatabase)
{
    secure->inner.setDropWrites(true);
    auto& s = makeService();
    EXPECT_EQ(errorOf([&] { s.init(); }), SecureSettingPersistenceException().message());
    EXPECT_FALSE(QFileInfo::exists(dbPath()));
    EXPECT_FALSE(s.isReady());
}

TEST_F(LocalDbOpenTest, StoredKeyOfTheWrongShapeNeverReachesTheDatabase)
{
    makeClinic();
    const QByteArray before = readBytes(dbPath());
    // The values consist of hex letters with one foreign character in the middle: a quote, a space
    // and an underscore.
    for (const QString& bad : {QStringLiteral("abc'def"), QStringLiteral("abc def"), QStringLiteral("abc_def")}) {
        secure->put(QStringLiteral("tessaro._sqlite_db_key"), bad);
        auto& s = makeService();
        EXPECT_EQ(errorOf([&] { s.init(); }), QStringLiteral("The stored database key has an unexpected shape."))
            << bad.toStdString();
        // The bad value is neither replaced by a new key nor treated as a lost one, so the file
        // also stays where it is.
        EXPECT_EQ(storedKey(), bad);
        EXPECT_EQ(readBytes(dbPath()), before);
    }
}

// Without the marker file this situation would be a lost key, with the files set aside and a new
// key minted. A restore that is still pending forbids both, since its recovery needs the files in
// place and the existing key.
TEST_F(LocalDbOpenTest, PendingRestoreWithoutAnyKeyMintsNothingAndMovesNothing)
{
    makeClinic();
    secure->inner.remove(QStringLiteral("tessaro._sqlite_db_key"));
    writeBytes(dbPath() + QStringLiteral(".restore-pending"), QByteArray("{}"));
    bool rolledBack = false;
    auto& s = makeService();
    {
        auto& h = dbFeatures;
        // There is no key to hand over, so the hook must not be reached; it only records a call.
        h.rollbackPendingRestore = [&](const SecureBuffer&, const QString&, const LocalDbRestoreRecovery::FactoryProvider&) {
            rolledBack = true;
            return true;
        };
    }
    EXPECT_EQ(errorOf([&] { s.init(); }), QStringLiteral("restore_recovery_existing_key_required"));
    EXPECT_FALSE(storedKey().has_value());
    EXPECT_FALSE(rolledBack);
    EXPECT_EQ(rootEntries().filter(QStringLiteral(".bak")), QStringList());
}

TEST_F(LocalDbOpenTest, PendingRestoreIsRolledBackBeforeTheOpen)
{
    makeClinic();
    writeBytes(dbPath() + QStringLiteral(".restore-pending"), QByteArray("{}"));
    QString rollbackPath;
    QStringList stagesAtRollback;
    auto& s = makeService();
    {
        auto& h = dbFeatures;
        // Stands in for the real recovery and removes the marker as a finished rollback would. The
        // stages are copied during the call, because the list goes on growing afterwards and could
        // no longer show the order.
        h.rollbackPendingRestore = [&](const SecureBuffer& key, const QString& path,
                                       const LocalDbRestoreRecovery::FactoryProvider& provider) {
            EXPECT_FALSE(key.isEmpty());
            // Calling the provider must give the very factory the service was set up with.
            EXPECT_EQ(provider(), factory);
            rollbackPath = path;
            stagesAtRollback = stageList();
            QFile::remove(path + QStringLiteral(".restore-pending"));
            return true;
        };
    }
    s.init();
    EXPECT_EQ(rollbackPath, dbPath());
    EXPECT_EQ(stagesAtRollback.last(), QStringLiteral("database-restore-recovery"));
    EXPECT_EQ(stageList().last(), QStringLiteral("database-open"));
}

TEST_F(LocalDbOpenTest, RestoreValidationIsAskedInsteadOfTheRollback)
{
    makeClinic();
    // The path is mutable because assertPending is const yet has to record what it was given.
    struct Validation final : ClinicRestoreValidation {
        mutable QString path;
        void assertPending(const SecureBuffer&, const QString& p) const override { path = p; }
    } validation;
    auto& s = makeService();
    // Passes a pointer to a local object, which lives through the call.
    s.initializeDatabase(&validation);
    EXPECT_EQ(validation.path, dbPath());
    EXPECT_TRUE(s.isReady());

    // A validation that no longer holds fails the reopen.
    closeService();
    // The exception has to come out of initializeDatabase unchanged, and the service must not end
    // up ready.
    struct Expired final : ClinicRestoreValidation {
        void assertPending(const SecureBuffer&, const QString&) const override
        {
            throw StateError(QStringLiteral("restore_validation_expired"));
        }
    } expired;
    auto& again = makeService();
    EXPECT_EQ(errorOf([&] { again.initializeDatabase(&expired); }), QStringLiteral("restore_validation_expired"));
    EXPECT_FALSE(again.isReady());
}

TEST_F(LocalDbOpenTest, RestoreFlagsRefuseTheOpen)
{
    auto& s = makeService();
    s.setRestoreInProgress(true);
    EXPECT_EQ(errorOf([&] { s.init(); }), QStringLiteral("ClinicRestoreInProgressException"));
    // The first flag is cleared before the second is set, so that each message can come from one
    // flag only.
    s.setRestoreInProgress(false);
    s.setRestoreRecoveryRequired(true);
    EXPECT_EQ(errorOf([&] { s.init(); }), QStringLiteral("restore_recovery_required"));
    // Both refusals come before a database file is created.
    EXPECT_FALSE(QFileInfo::exists(dbPath()));
}

TEST_F(LocalDbOpenTest, CallersDuringAnOpenShareOneAttempt)
{
    auto& s = makeService();
    // Atomic because the hooks run on the worker threads while others read the counts.
    std::atomic<int> opens{0};
    std::atomic<int> joined{0};
    {
        auto& h = dbFeatures;
        // The open goes on only once the three other callers wait for it.
        h.markBootStage = [&](const QString& stage) {
            if (stage == u"database-root-migration") {
                ++opens;
                // Holds the one opener at its first stage. Of four threads one opens, so three
                // must join; if a caller failed to join, this loop would not end and the test
                // would hang.
                while (joined.load() < 3)
                    std::this_thread::yield();
            }
        };
        h.joinOpenInFlight = [&] { ++joined; };
    }
    std::vector<std::thread> threads;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            s.init();
            ++succeeded;
        });
    // The hooks refer to local variables, so the threads must finish before the counts are read
    // and the test returns.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(opens.load(), 1);
    EXPECT_EQ(succeeded.load(), 4);
    EXPECT_EQ(s.bindingCounter(), 1u);
}

// Media files may change only once the database's start-up has finished: while its steps run the
// handle is already bound, but the media store is not admitted yet.
TEST_F(LocalDbOpenTest, MediaMutationsWaitForTheEndOfTheOpen)
{
    auto& s = makeService();
    LocalDbMediaEnvironment media(s);
    // Optional, so that a hook that was never called is told apart from one that saw false.
    std::optional<bool> admittedDuringOpen;
    {
        auto& h = dbFeatures;
        // This hook serves as a look inside the open, at a moment when a handle is already passed
        // along but the start-up has not finished.
        h.bindAdmissionAuthorityFloorStore = [&](const std::shared_ptr<Database>& db, bool) {
            admittedDuringOpen = db && media.admitsClinicalMediaMutations();
            return true;
        };
    }
    EXPECT_FALSE(media.admitsClinicalMediaMutations()) << "closed";
    s.init();
    ASSERT_TRUE(admittedDuringOpen.has_value());
    EXPECT_FALSE(*admittedDuringOpen);
    EXPECT_TRUE(media.admitsClinicalMediaMutations());
    // The database stays open here; the recovery flag alone is enough to withdraw admission.
    s.setRestoreRecoveryRequired(true);
    EXPECT_FALSE(media.admitsClinicalMediaMutations());
    s.setRestoreRecoveryRequired(false);
}

TEST_F(LocalDbOpenTest, FailedOpenReleasesItsHandleAndTheNextInitStartsAfresh)
{
    // The 16th of the 23 steps, so the handle is bound when the failure comes and has to be
    // released again.
    schema->failingStep = Step::contactIndexes;
    // One failure only, which lets the second init below succeed on the same service.
    schema->failuresLeft = 1;
    // Media recovery as the service reaches it: only its drainer's drop is watched.
    struct WatchedMedia final : LocalDbMediaRecoveryWork {
        bool drainerDropped = false;
        void settleIncomingLeftovers() override {}
        void sweepQueueSoon() override {}
        void dropDrainer() override { drainerDropped = true; }
    };
    const auto media = std::make_shared<WatchedMedia>();
    auto& s = makeService();
    s.attachMediaRecovery(media);
    // A reference, not a copy, so the check after init sees the value as it is then.
    const bool& drainerDropped = media->drainerDropped;
    EXPECT_EQ(errorOf([&] { s.init(); }), QStringLiteral("installer_failed"));
    EXPECT_FALSE(s.isReady());
    EXPECT_EQ(s.database(), nullptr);
    EXPECT_EQ(s.syncLifecycle().current(), nullptr);
    EXPECT_TRUE(drainerDropped);
    EXPECT_EQ(s.bindingCounter(), 2u);  // bound, then unbound
    EXPECT_EQ(pumpBindingEvents(), 2);

    s.init();
    EXPECT_TRUE(s.isReady());
    // The third change is the new bind: 1 bound, 2 unbound by the failure, 3 bound again.
    EXPECT_EQ(s.bindingCounter(), 3u);
}

TEST_F(LocalDbOpenTest, RefusedAuthorityFloorStoreFailsTheOpen)
{
    auto& s = makeService();
    std::vector<bool> rebinds;
    {
        auto& h = dbFeatures;
        h.bindAdmissionAuthorityFloorStore = [&](const std::shared_ptr<Database>& db, bool rebind) {
            EXPECT_TRUE(db->isOpen());
            rebinds.push_back(rebind);
            // The size is read after the push, so the first call is accepted and the second
            // refused.
            return rebinds.size() == 1;
        };
    }
    s.init();
    s.bindDatabase(nullptr);  // as the restore's close does
    EXPECT_EQ(errorOf([&] { s.init(); }),
              QStringLiteral("SyncAdmissionAuthorityFloorBindingException: configure_or_rebind_rejected"));
    // The first bind of a service is not a rebind. The second one is, even though the handle was
    // taken away in between.
    EXPECT_EQ(rebinds, (std::vector<bool>{false, true}));
    EXPECT_FALSE(s.isReady());
}

TEST_F(LocalDbOpenTest, BindingTheBoundHandleChangesNothing)
{
    auto& s = openService();
    pumpBindingEvents();
    // Taken after the first bind, so an equal value later shows that the repeated bind did not
    // advance it.
    const auto generation = s.dentalModuleAuthorityPreparationGeneration();
    s.bindDatabase(s.database());
    EXPECT_EQ(s.bindingCounter(), 1u);
    EXPECT_EQ(s.dentalModuleAuthorityPreparationGeneration(), generation);
    // Still 1 although the events were already pumped above: the result is the total so far, not
    // the number of new ones.
    EXPECT_EQ(pumpBindingEvents(), 1);
}

TEST_F(LocalDbOpenTest, DatabaseOfANewerBuildIsRefusedAndKeepsItsVersion)
{
    makeClinic();
    {
        // Opens the file directly through the factory with the clinic's own key, because the
        // service offers these tests no way to stamp a foreign version.
        DatabaseOpenOptions o;
        o.key = SecureBuffer(storedKey()->toUtf8());
        o.singleInstance = false;
        auto db = factory->open(dbPath(), std::move(o));
        db->setUserVersion(40);
        // Closed before the service opens the same file.
        db->close();
    }
    auto& s = makeService();
    EXPECT_EQ(errorOf([&] { s.init(); }), QStringLiteral("schema_newer_than_build"));
    DatabaseOpenOptions o;
    o.key = SecureBuffer(storedKey()->toUtf8());
    o.singleInstance = false;
    auto db = factory->open(dbPath(), std::move(o));
    // Read back through the factory, since the refusing service has no open database to ask. A
    // refused open must not lower the version to its own.
    EXPECT_EQ(db->userVersion(), 40);
}

TEST_F(LocalDbOpenTest, TenantNamespaceFromTheDeviceSettingReachesTheSyncSchema)
{
    auto& s = openService();
    // The value has two spaces before it and one after it; the schema is expected to receive it
    // trimmed.
    s.saveSetting(QStringLiteral("local_data_tenant_namespace"), QStringLiteral("  0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40 "));
    closeService();
    // Forgets what the first open reported, from before the setting existed, so that the list
    // holds the second open only.
    schema->tenants.clear();
    openService();
    EXPECT_EQ(schema->tenants, QStringList{QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40")});
}

TEST_F(LocalDbOpenTest, OpenWithoutAnInstalledFactoryFailsBeforeTouchingTheFile)
{
    makeClinic();
    const QByteArray before = readBytes(dbPath());
    // Assembled by hand, because this test needs a provider that returns no factory. The remaining
    // parts are the fixture's own, so the stored key and the file are the ones makeClinic left.
    LocalDbService::Dependencies deps;
    deps.secureStorage = secure;
    deps.preferences = prefs;
    deps.dataRoot = std::make_shared<ClinicalDataRoot>(rootOptions());
    deps.factoryProvider = [] { return std::shared_ptr<DatabaseFactory>(); };
    deps.clock = clock;
    deps.schema = schema;
    deps.eventBus = &bus;
    LocalDbService s(std::move(deps), dbFeatures.features());
    EXPECT_EQ(errorOf([&] { s.init(); }), QStringLiteral("database_factory_not_installed"));
    EXPECT_EQ(readBytes(dbPath()), before);
    EXPECT_FALSE(s.isReady());
}

TEST_F(LocalDbOpenTest, CallersDuringAFailingOpenShareItsFailure)
{
    // The 5th step, well after the schema was created, so the attempt fails late and not at the
    // key or the file.
    schema->failingStep = Step::syncDriveWatermark;
    schema->failuresLeft = 1;
    auto& s = makeService();
    std::atomic<int> joined{0};
    {
        auto& h = dbFeatures;
        // The open goes on (and fails) only once the two other callers wait for it.
        h.markBootStage = [&](const QString& stage) {
            if (stage == u"database-root-migration")
                while (joined.load() < 2)
                    std::this_thread::yield();
        };
        h.joinOpenInFlight = [&] { ++joined; };
    }
    QStringList errors;
    // The workers append to one QStringList, which is not made for writes from several threads.
    std::mutex errorsMutex;
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            const QString e = errorOf([&] { s.init(); });
            std::lock_guard lock(errorsMutex);
            errors.append(e);
        });
    for (auto& t : threads)
        t.join();
    // The opener and the two that waited for it get the same message, three in total. The order of
    // the threads does not matter, because the entries are equal.
    EXPECT_EQ(errors, QStringList(3, QStringLiteral("installer_failed")));
    // One creation for three callers: those who joined did not start an attempt of their own after
    // the failure.
    EXPECT_EQ(schema->creates, 1);
    // The stage hook is still set, but joined has already reached 2, so its loop ends at once and
    // this call does not wait. The single planned failure is used up as well.
    s.init();  // a fresh attempt
    EXPECT_TRUE(s.isReady());
}
