// The sync diagnostics screen over the program's own wiring and a clinic device that meets the
// Drive stand-in: the Drive ports give the Drive services' own answers, the actions reach the
// real Drive sync service, and a failing service is reported by the screen's failure lines.

#include "screens/sync_diagnostics/sync_diagnostics_run.h"
#include "screens/sync_diagnostics/sync_diagnostics_screen.h"
#include "screens/sync_diagnostics/sync_diagnostics_wiring.h"
#include "services/drive/drive_sync_devices.h"
#include "services/local_db/local_db_drive_outbox.h"
#include "services/local_db/local_db_patient_erasure.h"
#include "support/wait_until.h"
#include "theme/app_theme_scope.h"
#include "widgets/clinical/clinical_button.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <gtest/gtest.h>

using namespace drivesync;

namespace {

// Drives the sync diagnostics screen against real device databases, Drive services and a fake
// Drive server, and checks both the wiring underneath and the log text on top. A test creates a
// device, passes its services through the wiring into an environment, opens the screen on it, then
// presses operation buttons and reads the log. The server, the settable clock and the peer list
// are shared by the devices of a test, so what one device uploads another can pull. Expected
// strings are mostly built from the services' own answers, read directly beside the screen.
// Screens borrow the devices' services, so a screen has to go before its device does.
QString text(const std::optional<QString>& value) { return value ? *value : QStringLiteral("null"); }
QString text(const std::optional<Instant>& value) { return value ? value->toIsoString() : QStringLiteral("null"); }
QString text(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// Fixture that owns the clock, peers, fake server, devices and current screen for one test. Member
// order matters: the server is built from the clock's raw pointer, so the clock is declared before
// it and outlives it.
class SyncDiagnosticsDriveTest : public ::testing::Test {
protected:
    SyncDiagnosticsDriveTest() : drive(TestCertificateAuthority::shared(), standInOptions(clock.get()))
    {
        // 09:00 UTC on 15 December 2026. The erasure row inserted by the first test is created at
        // this moment, with its next attempt one day later.
        clock->set(Instant::fromUtc(2026, 12, 15, 9));
    }
    void TearDown() override
    {
        // The screen goes first because its environment points into a device. The pool is then
        // drained, so that no background task still uses a database or service when the devices
        // are destroyed.
        screen.reset();
        QThreadPool::globalInstance()->waitForDone();
        devices.clear();
    }

    // Creates a device in its own subfolder, on the shared clock, peers and server. The reference
    // stays valid when more devices are added, since the vector holds pointers and only those
    // move. The ids used by the tests match the two in the peer list.
    Device& device(const QString& id)
    {
        devices.push_back(std::make_unique<Device>(dir.path() + u'/' + id, id, clock, peers, drive));
        Device& d = *devices.back();
        // Both settings are stored before any screen opens on this device, because open() waits
        // for the screen's admin check.
        d.service->saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
        d.service->saveSetting(QStringLiteral("is_authorized"), QStringLiteral("true"));
        return d;
    }
    // The program's wiring over the device's database and its Drive services.
    static SyncDiagnosticsEnvironment wiring(Device& d)
    {
        SyncDiagnosticsWiring::Parts parts;
        // Raw pointers: the device keeps ownership, so it must outlive the environment and any
        // screen built from it.
        parts.driveAuth = d.auth.get();
        parts.drive = d.sync.get();
        SyncDiagnosticsEnvironment env = SyncDiagnosticsWiring::forLocalDb(*d.service, std::move(parts));
        // Set after forLocalDb so that it replaces whatever wait the wiring chose.
        env.discoveryWaitMs = 0;
        return env;
    }
    // Replaces any current screen and returns once the admin check has finished and no work is
    // running. The log can therefore be read straight away, as the first test does without
    // pressing a button.
    void open(SyncDiagnosticsEnvironment env)
    {
        screen = std::make_unique<SyncDiagnosticsScreen>(std::move(env));
        new AppThemeScope(screen.get(), 0, false);
        screen->resize(1200, 900);
        screen->show();
        waitUntil([&] { return screen->adminChecked() && !screen->isRunning(); });
        // Delivers events still queued when the wait ended.
        QCoreApplication::processEvents();
    }
    // Presses the operation's button and returns what it appended to the log.
    QString press(const QString& operation)
    {
        // EXPECT is used with a manual null check because gtest's ASSERT macros return without a
        // value and cannot be used in a function that returns a QString. An unknown operation
        // fails the test and yields an empty string.
        ClinicalButton* button = screen->operationButton(operation);
        EXPECT_NE(button, nullptr) << qPrintable(operation);
        if (!button)
            return QString();
        EXPECT_TRUE(button->isEnabled()) << qPrintable(operation);
        // Marks where the new text starts. With 500 characters already logged, the result is
        // everything from position 500 on, which is meaningful only for an operation that appends
        // to the log.
        const int before = screen->log().size();
        // The spy is attached before the button is activated, so a signal emitted during
        // activation is not missed.
        QSignalSpy done(screen.get(), &SyncDiagnosticsScreen::workFinished);
        button->activate();
        waitUntil([&] { return done.size() == 1; });
        QCoreApplication::processEvents();
        return screen->log().mid(before);
    }
    // Moves the shared clock on one second, for example from 09:00:00 to 09:00:01, so that the
    // next action has a later time than the one before.
    void tick() { clock->set(clock->now().plusSeconds(1)); }
    // Counts files on the fake server whose app property "kind" has the given value. Each property
    // adds 1 when both key and value match and 0 otherwise.
    int filesOfKind(const QString& kind) const
    {
        int n = 0;
        for (const FakeDriveServer::File& f : drive.files(kAccount))
            for (const auto& [key, value] : f.appProperties)
                n += key == QLatin1String("kind") && value == kind;
        return n;
    }

    QTemporaryDir dir;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::shared_ptr<Peers> peers = std::make_shared<Peers>(QSet<QString>{"DEVA0001", "DEVB0002"});
    FakeDriveServer drive;
    std::vector<std::unique_ptr<Device>> devices;
    std::unique_ptr<SyncDiagnosticsScreen> screen;
};

}  // namespace

TEST_F(SyncDiagnosticsDriveTest, EveryWiredPortGivesItsServicesAnswerAndTheReportShowsIt)
{
    Device& a = device(QStringLiteral("DEVA0001"));
    for (int i = 0; i < 3; ++i)
        a.registerPatient(QStringLiteral("Patient %1").arg(i));
    // A refused upload leaves an upload error, a pending count and the client's last error.
    FakeDriveServer::Fault refused = *FakeDriveServer::parseFault(QStringLiteral("403"));
    // Narrows the fault to POST requests before it is queued.
    refused.method = "POST";
    drive.pushFault(refused);
    ASSERT_TRUE(a.sync->flushPendingEvents().has_value());
    // One blocked file of the erasure clean-up.
    a.db()->execute(QStringLiteral("INSERT INTO patient_erasure_media_queue (tenant_namespace, event_id, path, patient_id, "
                                   "doc_type, status, attempt_count, next_attempt_at, last_error_code, created_at, updated_at) "
                                   "VALUES (?, 'erase-1', 'patients/P9/x.jpg', 'P9', 'image', 'blocked', 3, "
                                   "'2026-12-16T09:00:00.000000Z', 'tenant_not_accepted', '2026-12-15T09:00:00.000000Z', "
                                   "'2026-12-15T09:00:00.000000Z')"),
                    {kTenant});

    // Built after the failed upload and the inserted row, so the ports have an error, a pending
    // count and a blocked file to report.
    const SyncDiagnosticsEnvironment env = wiring(a);
    const GoogleDriveAuthStatus status = a.auth->status();
    const SyncDiagnosticsDriveStatus wiredStatus = env.driveStatus();
    const SyncDiagnosticsDriveClientState client = env.driveClientState();
    const PatientErasureMediaQueueHealth health = a.service->patientErasureMediaQueueHealth();
    const SyncDiagnosticsErasureHealth wiredHealth = env.erasureMediaQueueHealth();
    // Both sides are flattened to text such as "code=1;" per reason, so the comparison covers
    // codes, counts and their order.
    QString reasons;
    for (auto it = health.perCode.cbegin(); it != health.perCode.cend(); ++it)
        reasons += it.key() + u'=' + QString::number(it.value()) + u';';
    QString wiredReasons;
    for (const auto& [code, count] : wiredHealth.reasons)
        wiredReasons += code + u'=' + QString::number(count) + u';';

    // Each row holds a port name for the failure message, the wired answer and the service's own
    // answer. An absent optional prints as "null", and an absent pending count becomes -1, so it
    // cannot match a count of zero or more.
    const struct {
        const char* port;
        QString wired, service;
    } cases[] = {
        {"driveStatus.supported", text(wiredStatus.supported), text(status.supported)},
        {"driveStatus.configured", text(wiredStatus.configured), text(status.configured)},
        {"driveStatus.connected", text(wiredStatus.connected), text(status.connected)},
        {"driveStatus.account", wiredStatus.account, status.accountEmail.value_or(QString())},
        {"driveStatus.message", wiredStatus.message, status.message},
        {"driveSyncServicePending", QString::number(env.driveSyncServicePending().value_or(-1)),
         QString::number(a.sync->pendingEventCount())},
        {"driveLastUploadError", text(env.driveLastUploadError()), text(a.sync->lastUploadError())},
        {"driveClientState.backingOff", text(client.backingOff), text(a.client->isBackingOff())},
        {"driveClientState.lastBackoffReason", text(client.lastBackoffReason), text(a.client->lastBackoffReason())},
        {"driveClientState.lastBackoffAt", text(client.lastBackoffAt), text(a.client->lastBackoffAt())},
        {"driveClientState.lastError", text(client.lastError), text(a.client->lastError())},
        {"erasureMediaQueueHealth.loaded", text(wiredHealth.loaded), text(health.available)},
        {"erasureMediaQueueHealth.pending", QString::number(wiredHealth.pending), QString::number(health.pending)},
        {"erasureMediaQueueHealth.blocked", QString::number(wiredHealth.blocked), QString::number(health.blocked)},
        {"erasureMediaQueueHealth.reasons", wiredReasons, reasons},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.wired, c.service) << c.port;
    // The fixture is one where each answer says something.
    EXPECT_TRUE(status.connected);
    // These checks keep the table from passing merely because both sides are empty or zero.
    EXPECT_GT(a.sync->pendingEventCount(), 0);
    // ASSERT, because the value is dereferenced for the expected log text below.
    ASSERT_TRUE(a.sync->lastUploadError().has_value());
    EXPECT_TRUE(a.client->lastError().has_value());
    EXPECT_EQ(health.blocked, 1);

    open(env);
    const QString log = screen->log();
    // The report shows two counts: this one is read from the outbox in the database, the other
    // comes from the sync service.
    const QString pending = QString::number(LocalDbDriveOutbox(*a.service).getPendingDriveEventCount());
    // Matched as one string, so the order of the lines and the closing blank line are checked too.
    EXPECT_TRUE(log.contains(QStringLiteral("📤 DRIVE OUTBOX:\n  Pending events: ") + pending + QStringLiteral("\n  Sync service pending: ")
                             + QString::number(a.sync->pendingEventCount()) + QStringLiteral("\n  Last upload error: ")
                             + *a.sync->lastUploadError() + QStringLiteral("\n\n")))
        << qPrintable(log);
    // The account line is expected only when there is a non-empty address. The refused upload
    // shows as the last API error while the API state still reads normal.
    EXPECT_TRUE(log.contains(QStringLiteral("GOOGLE DRIVE:\n  Supported: true\n  Configured: true\n  Connected: true\n")
                             + (status.accountEmail && !status.accountEmail->isEmpty()
                                    ? QStringLiteral("  Account: ") + *status.accountEmail + u'\n'
                                    : QString())
                             + QStringLiteral("  Status: ") + status.message + QStringLiteral("\n  API state: ✅ Normal\n")
                             + QStringLiteral("  Last API error: ") + *a.client->lastError() + u'\n'))
        << qPrintable(log);
    const int index = log.indexOf(QStringLiteral("PATIENT ERASURE FILE CLEANUP:\n"));
    // indexOf gives -1 when the heading is missing, and the text taken from that index would then
    // be meaningless.
    ASSERT_GE(index, 0);
    QString cleanup = QStringLiteral("PATIENT ERASURE FILE CLEANUP:\n  Pending: %1\n  Blocked: 1\n").arg(health.pending);
    // One labelled line per reason, in the map's key order, directly after the two totals.
    for (auto it = health.perCode.cbegin(); it != health.perCode.cend(); ++it)
        cleanup += QStringLiteral("  ") + SyncDiagnosticsRun::erasureMediaReasonLabel(it.key()) + QStringLiteral(": ")
                   + QString::number(it.value()) + u'\n';
    EXPECT_TRUE(log.mid(index).startsWith(cleanup)) << qPrintable(log.mid(index));
    // Every Drive action is offered now that its service is there.
    for (const QString& id : {QStringLiteral("primary-sync"), QStringLiteral("drive-sync"), QStringLiteral("drive-probe"),
                              QStringLiteral("push-drive"), QStringLiteral("drive-snapshot")})
        EXPECT_TRUE(screen->operationButton(id)->isEnabled()) << qPrintable(id);
}

// Runs the actions in sequence on one device, then syncs a second device from the result. The
// steps build on each other: the probe is measured against the segments left by the full upload,
// and the second device reads what the first one wrote.
TEST_F(SyncDiagnosticsDriveTest, TheActionsRunTheRealDriveSyncService)
{
    Device& a = device(QStringLiteral("DEVA0001"));
    Device& b = device(QStringLiteral("DEVB0002"));
    a.registerPatient(QStringLiteral("Asha Rao"));
    a.registerPatient(QStringLiteral("Ravi Kumar"));
    open(wiring(a));

    // The full upload queues every record and flushes it to Drive.
    const QString push = press(QStringLiteral("push-drive"));
    EXPECT_TRUE(push.contains(QStringLiteral("  Total enqueued: ")));
    EXPECT_TRUE(push.endsWith(QStringLiteral("  ✅ Flush complete. Remaining pending: 0\n"))) << qPrintable(push);
    EXPECT_EQ(LocalDbDriveOutbox(*a.service).getPendingDriveEventCount(), 0);
    // Taken as a baseline, since the number of segments in the full upload is not fixed here; the
    // probe must add exactly one to it.
    const int segments = filesOfKind(QStringLiteral("drive_sync_segment"));
    EXPECT_GE(segments, 1);

    // The write probe queues a diagnostic event and uploads it with the forced sync.
    tick();
    const QString probe = press(QStringLiteral("drive-probe"));
    EXPECT_TRUE(probe.startsWith(QStringLiteral("\nWRITING DRIVE SYNC PROBE...\n  Probe event queued to outbox.\n  Scanned files: ")))
        << qPrintable(probe);
    EXPECT_TRUE(probe.endsWith(QStringLiteral("Google Drive sync check complete.\n"))) << qPrintable(probe);
    EXPECT_EQ(filesOfKind(QStringLiteral("drive_sync_segment")), segments + 1);
    // The probe's own row must have left the pending state, which shows that it was uploaded and
    // not just queued.
    EXPECT_EQ(a.count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE entity_type = 'diagnostic' AND status = 'pending'")), 0);

    // The snapshot restates the clinic on Drive.
    tick();
    const QString snapshot = press(QStringLiteral("drive-snapshot"));
    // The part count comes from the server, so the number in the log has to agree with the files
    // really stored.
    const int parts = filesOfKind(QStringLiteral("drive_sync_snapshot"));
    ASSERT_GE(parts, 1);
    EXPECT_TRUE(snapshot.contains(QStringLiteral("✅ Snapshot published in %1 part(s)\n  Covers through: ").arg(parts)))
        << qPrintable(snapshot);

    // On the other device the primary sync pulls and applies what the first one wrote.
    screen.reset();
    tick();
    open(wiring(b));
    const QString primary = press(QStringLiteral("primary-sync"));
    EXPECT_TRUE(primary.contains(QStringLiteral("✅ Drive sync complete!\n"))) << qPrintable(primary);
    // Device B registered no patients itself, so the 2 can only be the ones registered on device
    // A.
    EXPECT_TRUE(primary.endsWith(QStringLiteral("  Local patients now: 2\n  Local ratings now: 0\n"))) << qPrintable(primary);
    EXPECT_EQ(b.patients(), 2);
}

TEST_F(SyncDiagnosticsDriveTest, AFailingOrStoppedServiceGivesTheScreensFailureLines)
{
    Device& a = device(QStringLiteral("DEVA0001"));
    a.registerPatient(QStringLiteral("Asha Rao"));
    // Drive refuses every upload: the full upload says nothing was uploaded.
    FakeDriveServer::Fault refused = *FakeDriveServer::parseFault(QStringLiteral("403"));
    refused.method = "POST";
    // Several copies are queued so that more than one POST can be refused during the upload.
    for (int i = 0; i < 4; ++i)
        drive.pushFault(refused);
    open(wiring(a));
    const QString push = press(QStringLiteral("push-drive"));
    EXPECT_TRUE(push.contains(QStringLiteral("  ❌ Flush failed: "))) << qPrintable(push);
    // The count is read after the press, so it is what the failed flush left in the outbox.
    EXPECT_TRUE(push.contains(QStringLiteral("     Nothing was uploaded. Remaining pending: ")
                              + QString::number(LocalDbDriveOutbox(*a.service).getPendingDriveEventCount())));
    EXPECT_GT(LocalDbDriveOutbox(*a.service).getPendingDriveEventCount(), 0);
    // Drops any unused refusals, so the failures below come from the stopped service and not from
    // the server.
    drive.clearFaults();

    // Drive sync stopped (its transport authorization gone): every Drive action fails and says so.
    a.sync->dispose();
    const QString sync = press(QStringLiteral("drive-sync"));
    // section() returns everything after the first occurrence of the error name, so the unknown
    // detail text is copied from the log itself. What is checked is that "Drive sync error: "
    // stands directly before the name and that nothing precedes the detail. If the name were
    // missing, the expected ending would not be found.
    EXPECT_TRUE(sync.endsWith(QStringLiteral("Drive sync error: ClinicalTransportAuthorizationRequired: ")
                              + QString(sync).section(QStringLiteral("ClinicalTransportAuthorizationRequired: "), 1)))
        << qPrintable(sync);
    EXPECT_FALSE(sync.contains(QStringLiteral("complete")));
    const QString primary = press(QStringLiteral("primary-sync"));
    EXPECT_TRUE(primary.contains(QStringLiteral("❌ Drive sync error: ClinicalTransportAuthorizationRequired"))) << qPrintable(primary);
    const QString snapshot = press(QStringLiteral("drive-snapshot"));
    EXPECT_TRUE(snapshot.endsWith(QStringLiteral("  ❌ Snapshot error: ClinicalTransportAuthorizationRequired\n")))
        << qPrintable(snapshot);
    // The server is checked as well as the log: the failed snapshot must have left no file behind.
    EXPECT_EQ(filesOfKind(QStringLiteral("drive_sync_snapshot")), 0);
    const QString probe = press(QStringLiteral("drive-probe"));
    // The probe must fail before it reports an event as queued.
    EXPECT_FALSE(probe.contains(QStringLiteral("Probe event queued"))) << qPrintable(probe);
    EXPECT_TRUE(probe.contains(QStringLiteral("Drive sync error: ClinicalTransportAuthorizationRequired"))) << qPrintable(probe);
    // A stopped service flushes nothing: the full upload is never reported as backed up.
    const QString again = press(QStringLiteral("push-drive"));
    // The match starts after the number, so the exact count of pending events is left open.
    EXPECT_TRUE(again.contains(QStringLiteral(" event(s) are still pending. Do not treat this device as backed up.")))
        << qPrintable(again);

    // Without the Drive parts the client's state and the recorded count are unavailable, not normal.
    a.sync->configure(GoogleDriveSyncService::Parts{});
    // The slice returned by press() is ignored and the whole log is read instead.
    press(QStringLiteral("media-recovery-status"));
    EXPECT_TRUE(screen->log().contains(QStringLiteral("  Sync service pending: unavailable\n")));
    EXPECT_TRUE(screen->log().contains(QStringLiteral("  API state: unavailable\n")));
    // Covers the entire log, so an earlier report that read normal must no longer be in it either.
    EXPECT_FALSE(screen->log().contains(QStringLiteral("✅ Normal")));
}
