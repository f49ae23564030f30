#include "app/compose.h"
#include "app/clinic_services.h"
#include "app/halvyra_main.h"
#include "app/registry_runtime.h"
#include "app/registry_runtime_wiring.h"
#include "platform/preferences.h"
#include "registry_standin.h"
#include "registry_standin_operator.h"
#include "runtime/halvyra_error.h"
#include "runtime/secure_random.h"
#include "runtime/ui_task.h"
#include "screens/app_root_view.h"
#include "screens/auth_wrapper.h"
#include "screens/backup/backup_screens_environment.h"
#include "screens/emergency_recovery_request.h"
#include "screens/meltaris_app.h"
#include "screens/sync_setup_screen.h"
#include "services/backup/clinic_backup_restore.h"
#include "services/backup/local_db_clinic_backup.h"
#include "services/clinical_data_root.h"
#include "services/clinical_startup_notices.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/media/clinical_media_store.h"
#include "services/patients/patient_photo_store.h"
#include "services/patients/patient_records.h"
#include "services/registry/external_url_launcher.h"
#include "services/registry/registry_setup_coordinator.h"
#include "services/security/epoch_key_store.h"
#include "services/security/registry_envelope_adoption.h"
#include "services/local_db/restore_test_clinic.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "storage/sql_row.h"
#include "support/in_memory_secure_storage.h"
#include "support/registry_test_clinic.h"
#include "support/wait_until.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

// A clinic whose only PC is lost gets its records back: a new PC set up from scratch asks the
// registry for emergency recovery, the registry's operator completes it with the clinic's offline
// kit (the stand-in's own operator command), the new PC is admitted with the clinic key, and the
// full backup the lost PC took is restored there, photos included. Each PC is the program as it
// starts (its composition, start-up and screens) over the registry stand-in on 127.0.0.1 over TLS.
namespace {

const QString kPassphrase = QStringLiteral("monsoon ledger of the lost reception pc");
const QString kPatient = QStringLiteral("P-2041");
const QString kPatientName = QStringLiteral("Meenakshi Sundaram");

// The sign-in "browser" the program gets on a machine without a desktop (scripts/run's
// BROWSER): scripts/standin-browser follows the stand-in's consent back to the program.
class StandinBrowser final : public ExternalUrlLauncher {
public:
    StandinBrowser(QString ca, QString logFolder) : _ca(std::move(ca)), _logFolder(std::move(logFolder)) {}
    bool openExternal(const QUrl& url) override
    {
        QProcess browser;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HALVYRA_STANDIN_CA"), _ca);
        env.insert(QStringLiteral("TMPDIR"), _logFolder);
        browser.setProcessEnvironment(env);
        browser.start(QStringLiteral(HALVYRA_SOURCE_DIR "/scripts/standin-browser"), {url.toString()});
        return browser.waitForFinished(-1) && browser.exitCode() == 0;
    }

private:
    QString _ca;
    QString _logFolder;
};

// One PC of the clinic: its own data folder, keyring, preferences and device keys, running the
// program's composition and start-up against the stand-in.
class ClinicPc {
public:
    explicit ClinicPc(RegistryStandin& standin) : _standin(standin) {}
    ~ClinicPc() { stop(); }

    void start()
    {
        stop();
        ClinicalDataRoot::Options roots;
        const QString base = dir.path();
        roots.applicationSupport = [base] { return base + QStringLiteral("/support"); };
        roots.documents = [base] { return base + QStringLiteral("/documents"); };
        holders = std::make_unique<RegistryRuntimeHolders>();
        window = std::make_unique<QMainWindow>();
        SupabaseConfig registry;
        registry.origin = _standin.registryOrigin();
        registry.anonKey = registry.pinnedAnonKey = _standin.clinic().anonKey();
        registry.googleClientId = RegistryStandin::googleClientId();
        registry.googleOAuthOrigin = _standin.googleOrigin();
        registry.trustedCaFile = _standin.caCertificatePath();
        Platform platform;
        platform.window = window.get();
        platform.database.secureStorage = secure;
        platform.database.preferences = prefs;
        platform.database.dataRoot = std::make_shared<ClinicalDataRoot>(roots);
        platform.database.factoryProvider = [f = factory] { return f; };
        platform.database.schema = LocalDbSchemaAdapter::create();
        platform.secureStorage = secure;
        platform.deviceKeys = keys;
        platform.registry = registry;
        platform.registryHolders = holders.get();
        platform.browser = std::make_shared<StandinBrowser>(_standin.caCertificatePath(), dir.path());
        platform.googleLoopbackPort = 0;
        main = new HalvyraMain(window.get(), HalvyraMain::Options{});
        main->showSplash();
        std::unique_ptr<ClinicServices> services = compose(platform);
        service = services->sharedDatabase();
        main->start(std::move(services));
        waitUntil([this] { return main->disposition().has_value(); });
    }

    void stop()
    {
        QPointer<HalvyraMain> owner(main);
        window.reset();
        if (owner)
            owner->finishAuthorizationCalls();
        QThreadPool::globalInstance()->waitForDone();
        main = nullptr;
        if (service && service->database())
            service->database()->close();
        service.reset();
        holders.reset();
        ClinicalMediaStore::bind(nullptr);
    }

    // The setup screen filled in and saved as staff do it; answers the screen once it has
    // finished saving (null once the device went on to home).
    QPointer<SyncSetupScreen> setUp(const QString& deviceName, const QString& bootstrapCode = QString())
    {
        SyncSetupScreen* setup = nullptr;
        waitUntil([&] { return (setup = window->findChild<SyncSetupScreen*>()) != nullptr; });
        setup->clinicGroupField()->setText(_standin.clinic().clinicId());
        setup->deviceNameField()->setText(deviceName);
        setup->joinCodeField()->setText(_standin.clinic().joinCode());
        setup->bootstrapCodeField()->setText(bootstrapCode);
        const QPointer<SyncSetupScreen> saving(setup);
        setup->save();
        waitUntil([&] { return saving.isNull() || !saving->isSaving(); });
        return saving;
    }

    bool authorized() const { return service->getSetting(QStringLiteral("is_authorized")) == QStringLiteral("true"); }
    MeltarisApp& app() const { return *main->clinicalApp(); }
    const BackupScreensEnvironment& backups() const { return *app().callbacks().backup; }
    const RegistryRuntime::Services& registryServices() const { return holders->runtime()->services(); }

    // Waits until the access gate is quiet: no pass running and none asked for. Each pass starts
    // by stopping the runtime, which ends the privileged grants given before it (a known limit of
    // the gate), so a privileged action waits for the passes that admission and restores set off.
    // A pass is asked for through a queued call, so the queue is drained before it is judged quiet.
    void settle()
    {
        AuthWrapper* gate = nullptr;
        waitUntil([&] { return (gate = window->findChild<AuthWrapper*>()) != nullptr; });
        for (;;) {
            waitUntil([&] { return !gate->isValidationRunning(); });
            const int passes = gate->passesRun();
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            if (!gate->isValidationRunning() && gate->passesRun() == passes)
                return;
        }
    }

    QTemporaryDir dir;
    std::shared_ptr<InMemorySecureStorage> secure = std::make_shared<InMemorySecureStorage>();
    std::shared_ptr<Preferences> prefs = std::make_shared<Preferences>(dir.path() + QStringLiteral("/prefs.ini"));
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    std::shared_ptr<registrytest::WindowsLikeDevice> keys = std::make_shared<registrytest::WindowsLikeDevice>();
    std::shared_ptr<LocalDbService> service;
    std::unique_ptr<RegistryRuntimeHolders> holders;
    std::unique_ptr<QMainWindow> window;
    HalvyraMain* main = nullptr;

private:
    RegistryStandin& _standin;
};

// Runs `work` off the UI thread, as the Settings page runs its backup actions, and keeps the
// event loop turning until it has answered.
template <typename Work>
auto offTheUiThread(Work work)
{
    std::exception_ptr failure;
    QFuture<decltype(work())> future = QtConcurrent::run([&]() -> decltype(work()) {
        try {
            return work();
        } catch (...) {
            failure = std::current_exception();
            return {};
        }
    });
    waitUntil([&] { return future.isFinished(); });
    if (failure) {
        ADD_FAILURE() << "failed with " << HalvyraError::typeNameOf(failure).toStdString() << ": " << [&] {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
        }();
        std::rethrow_exception(failure);
    }
    return future.result();
}

// The restore of one file as the Settings page runs it: captured, authorised, restored.
ClinicBackupReport restoreFrom(ClinicPc& pc, const QString& path, const QString& passphrase)
{
    pc.settle();
    const BackupScreensEnvironment& backups = pc.backups();
    return offTheUiThread([&] {
        std::shared_ptr<BackupScreensEnvironment::AuthorizedRestore> request = backups.captureRestore(path);
        backups.authorizeRestore(*request);
        return backups.restore(*request, passphrase, backups.isFullArchive(path));
    });
}

// The operator's command line at the stand-in, as the operator types it.
struct OperatorRun {
    int exitCode = -1;
    QString said;
};
OperatorRun runOperator(const QString& dataFolder, const QStringList& words)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(HALVYRA_BINARY_DIR "/bin/halvyra-registry-standin"),
                  QStringList{QStringLiteral("--data-dir"), dataFolder, QStringLiteral("--operator")} + words);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit)
        return {};
    return {process.exitCode(), QString::fromUtf8(process.readAll()).trimmed()};
}

class DisasterRecovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        savedTemp = qgetenv("TEMP");
        qputenv("TEMP", dir.path().toUtf8());
        qputenv("HALVYRA_LAN_SYNC", "off");  // one PC at a time here; no LAN peer to meet
        for (const auto& n : ClinicalStartupNotices::notices())
            ClinicalStartupNotices::dismiss(n.id);
        RegistryStandin::Options options;
        options.dataFolder = dir.path() + QStringLiteral("/registry");
        options.port = 0;
        standin = std::make_unique<RegistryStandin>(options);
        standin->start();
    }
    void TearDown() override
    {
        standin.reset();
        qunsetenv("HALVYRA_LAN_SYNC");
        qputenv("TEMP", savedTemp);
        UiTask::closing() = false;
    }
    QString registryFolder() const { return dir.path() + QStringLiteral("/registry"); }

    QTemporaryDir dir;
    QByteArray savedTemp;
    std::unique_ptr<RegistryStandin> standin;
};

}  // namespace

TEST_F(DisasterRecovery, ANewPcRecoveredByTheOperatorRestoresTheLostPcsFullBackupWithItsPhotos)
{
    // Another clinic's full backup, which no PC of this clinic takes back.
    const QString otherClinics = dir.path() + QStringLiteral("/other-clinic.hvbackup");
    {
        restoretest::RestoreTestClinic other(dir.path() + QStringLiteral("/other"),
                                             QStringLiteral("7a1d2e3f-4b5c-4d6e-8f70-8192a3b4c5d6"));
        other.addPatients(0, 2);
        ASSERT_TRUE(other.exportArchive(otherClinics).ok);
    }
    const QString clinicId = standin->clinic().clinicId();
    const QString backup = dir.path() + QStringLiteral("/usb-stick/clinic.hvbackup");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(backup).absolutePath()));
    const QByteArray photo = QByteArray("\xff\xd8\xff\xe0 a patient's face ", 18).repeated(4096);
    QByteArray firstClinicKey;

    // The clinic's only PC: the first administrator, a patient with a photo, a full backup.
    {
        ClinicPc old(*standin);
        old.start();
        const QPointer<SyncSetupScreen> saved = old.setUp(QStringLiteral("Reception"), standin->clinic().bootstrapCode());
        ASSERT_TRUE(saved.isNull() || !saved->setupMessage()) << saved->setupMessage()->toStdString();
        ASSERT_TRUE(old.authorized());
        old.settle();
        const PatientPhotoStore photos(old.service->storagePaths());
        const PatientPhotoStore::Stored stored = photos.store(kPatient, PatientPhotoStore::registrationFileName(kPatient), photo);
        SyncStoredRow fields = PatientPhotoStore::photoFields(kPatient, stored);
        fields.insert(QStringLiteral("patient_name"), SyncStoredValue(kPatientName));
        old.service->patients().upsertPatient(fields);
        firstClinicKey = old.registryServices().epochKeys->requireActive(clinicId, 1).commitment();
        old.settle();
        const ClinicBackupReport taken = offTheUiThread([&] {
            const auto authorization = old.backups().requestAuthorization();
            return old.backups().exportFull(backup, *authorization, kPassphrase);
        });
        ASSERT_TRUE(taken.ok) << taken.message.value_or(QString()).toStdString();
        SCOPED_TRACE("the lost PC checks its backup");
        const ClinicBackupReport checked = offTheUiThread([&] { return old.backups().check(backup, true, kPassphrase); });
        ASSERT_TRUE(checked.ok) << checked.message.value_or(QString()).toStdString();
        old.stop();
        // Lost: its data folder, keyring and device keys are gone with it.
        ASSERT_TRUE(QDir(old.dir.path()).removeRecursively());
    }

    // A new PC, set up from scratch: the registry knows it only as a device waiting for approval,
    // and no administrator device is left to approve it.
    ClinicPc pc(*standin);
    pc.start();
    const QPointer<SyncSetupScreen> setup = pc.setUp(QStringLiteral("New reception PC"));
    ASSERT_FALSE(setup.isNull());
    ASSERT_FALSE(setup->setupMessage()) << setup->setupMessage()->toStdString();
    ASSERT_TRUE(setup->isWaiting());
    EXPECT_FALSE(pc.authorized());

    // "Request emergency recovery" with the code of the clinic's offline kit.
    const OperatorRun code = runOperator(registryFolder(), {QStringLiteral("emergency-code")});
    ASSERT_EQ(code.exitCode, 0) << code.said.toStdString();
    EmergencyRecoveryRequestButton* request = nullptr;
    waitUntil([&] { return (request = pc.window->findChild<EmergencyRecoveryRequestButton*>()) != nullptr; });
    ASSERT_NE(request->openDialog(), nullptr);
    ClinicalDialog* dialog = request->dialog();
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<ClinicalTextField*>(QStringLiteral("emergency-recovery-code"))->setText(code.said);
    QMetaObject::invokeMethod(dialog->findChild<ClinicalButton*>(QStringLiteral("emergency-recovery-submit")), "activate");
    ClinicalTextLabel* result = nullptr;
    waitUntil([&] {
        return (result = dialog->findChild<ClinicalTextLabel*>(QStringLiteral("emergency-recovery-result"))) != nullptr;
    });
    const QRegularExpressionMatch id = QRegularExpression(QStringLiteral("Request ID: ([0-9a-f-]{36})")).match(result->text());
    ASSERT_TRUE(id.hasMatch()) << result->text().toStdString();
    EXPECT_TRUE(result->text().contains(QLatin1String("Access has not been restored.")));

    // Not completed by the operator, the request admits nothing: an id the operator mistyped is
    // refused, and the PC still waits.
    const OperatorRun mistyped = runOperator(registryFolder(), {QStringLiteral("recover"), SecureRandom::uuidV4()});
    EXPECT_EQ(mistyped.exitCode, 1) << mistyped.said.toStdString();
    EXPECT_EQ(offTheUiThread([&] { return pc.holders->setup()->refreshAuthorizedSession().status; }), QStringLiteral("pending"));
    EXPECT_FALSE(pc.authorized());

    // The operator completes it; the PC's next look at the registry admits it, as the clinic's
    // administrator, with the clinic key the lost PC had and the new one.
    const OperatorRun recovered = runOperator(registryFolder(), {QStringLiteral("recover"), id.captured(1)});
    ASSERT_EQ(recovered.exitCode, 0) << recovered.said.toStdString();
    QMetaObject::invokeMethod(dialog->findChild<ClinicalButton*>(QStringLiteral("emergency-recovery-cancel")), "activate");
    waitUntil([&] { return request->dialog() == nullptr; });
    waitUntil([&] {
        if (setup && setup->isWaiting())
            setup->firePollTimer();
        return pc.window->findChild<SyncSetupScreen*>() == nullptr;
    });
    pc.settle();
    EXPECT_TRUE(pc.authorized());
    EXPECT_EQ(pc.service->getSetting(QStringLiteral("is_admin")), QStringLiteral("true"));
    EXPECT_EQ(pc.service->getSetting(QStringLiteral("local_data_tenant_namespace")), std::optional<QString>(clinicId));
    EXPECT_NO_THROW(pc.registryServices().epochKeys->requireActive(clinicId, 2));
    EXPECT_EQ(pc.registryServices().epochKeys->requireRetainedForArchive(clinicId, [] {}, 1).commitment(), firstClinicKey);

    // Another clinic's backup, whose passphrase the staff have, is told as such: it checks as
    // sound but another clinic's, and is not restored.
    SCOPED_TRACE("the new PC");
    const ClinicBackupReport foreignCheck = offTheUiThread([&] { return pc.backups().check(otherClinics, true, restoretest::kPassphrase); });
    EXPECT_TRUE(foreignCheck.ok);
    EXPECT_EQ(foreignCheck.message.value_or(QString()), LocalDbClinicBackup::kOtherClinic);
    const ClinicBackupReport foreign = restoreFrom(pc, otherClinics, restoretest::kPassphrase);
    EXPECT_FALSE(foreign.ok);
    EXPECT_EQ(foreign.message.value_or(QString()), ClinicBackupRestore::kOtherTenant);
    EXPECT_EQ(pc.service->database()->queryValue(QStringLiteral("SELECT COUNT(*) FROM patients")).toInteger(), 0);

    // The lost PC's backup checks and restores here: the patient is back, and the photo opens.
    const ClinicBackupReport check = offTheUiThread([&] { return pc.backups().check(backup, true, kPassphrase); });
    EXPECT_TRUE(check.ok) << check.message.value_or(QString()).toStdString();
    EXPECT_NE(check.message.value_or(QString()), LocalDbClinicBackup::kOtherClinic);
    const ClinicBackupReport restored = restoreFrom(pc, backup, kPassphrase);
    ASSERT_TRUE(restored.ok) << restored.message.value_or(QString()).toStdString();
    EXPECT_TRUE(restored.fullArchive);
    EXPECT_EQ(restored.mediaFileCount, 1);
    const auto rows = pc.service->database()->query(
        QStringLiteral("SELECT patient_name, profile_photo_path FROM patients WHERE patient_number = ?"), {kPatient});
    ASSERT_EQ(int(rows.size()), 1);
    EXPECT_EQ(rows[0].at(0).toText(), kPatientName);
    const std::optional<QByteArray> opened = PatientPhotoStore(pc.service->storagePaths()).load(kPatient, rows[0].at(1).toText());
    ASSERT_TRUE(opened.has_value()) << "the photo opens on the new PC";
    EXPECT_EQ(*opened, photo);

    // Checked again on the restored PC, which has settings of its own and knows the lost PC from
    // the registry's device list, the backup still works: it is not behind the clinic.
    const ClinicBackupReport after = offTheUiThread([&] { return pc.backups().check(backup, true, kPassphrase); });
    EXPECT_TRUE(after.ok) << after.mismatch.value_or(QString()).toStdString();
}
