// The sync diagnostics report, cards and operations over the database service's encrypted
// clinic database (refusal rows, the Drive outbox, settings and the device table), with the
// hosted registry and LAN as stand-ins.

#include "support/local_db_test_features.h"
#include "screens/sync_diagnostics/sync_diagnostics_run.h"
#include "screens/sync_diagnostics/sync_diagnostics_screen.h"
#include "screens/sync_diagnostics/sync_diagnostics_wiring.h"
#include "platform/preferences.h"
#include "runtime/debug_log.h"
#include "runtime/state_error.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_drive_outbox.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/patients/patient_records.h"
#include "services/sync/sync_field_merge.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/in_memory_secure_storage.h"
#include "support/wait_until.h"
#include "theme/app_theme_scope.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_divider.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QDir>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <atomic>

namespace {

// Pads on the left with the letter a, not with zeros, to 64 characters: hex64(1) is 63 a's and a
// 1, hex64(20) is 62 a's and 14. The values stay distinct for the 0 to 20 used here, but 10 and
// 170 would both come out as 64 a's.
QString hex64(int i) { return QStringLiteral("%1").arg(i, 64, 16, QLatin1Char('a')); }

// Each test gets its own service, database and port set. A test that replaces a port in env does
// so before open(), because the screen is built from env there.
class SyncDiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failure here leaves SetUp at once; the test body is then skipped but TearDown still
        // runs, so TearDown has to cope with a service that was not created.
        ASSERT_TRUE(dir.isValid());
        ClinicalDataRoot::Options roots;
        // The two root callbacks capture this path by value, so they do not depend on a local that
        // is gone once SetUp returns.
        const QString base = dir.path();
        roots.applicationSupport = [base] { return base + QStringLiteral("/support"); };
        roots.documents = [base] { return base + QStringLiteral("/documents"); };
        LocalDbService::Dependencies deps;
        deps.secureStorage = secure;
        deps.preferences = prefs;
        deps.dataRoot = std::make_shared<ClinicalDataRoot>(roots);
        deps.factoryProvider = [f = factory] { return f; };
        deps.schema = LocalDbSchemaAdapter::create();
        // The moved dependencies still share the secure storage, preferences and factory with the
        // fixture, which holds its own shared pointers to them.
        service = std::make_unique<LocalDbService>(std::move(deps), dbFeatures.features());
        service->init();
        TenantBindingRecord binding;
        binding.clinicCode = QStringLiteral("CLINIC7");
        binding.tenantNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
        binding.mediaStorageKeys = QStringLiteral("[\"CLINIC7\"]");
        service->tenantBindingRecords().write(binding);
        // Fifteen characters, so longer than both display limits: the report cuts it to ABCDEFGH…
        // and the identity card to ABCDEFGH…4XYZ.
        service->saveSetting(QStringLiteral("device_id"), QStringLiteral("ABCDEFGH1234XYZ"));
        // The group id differs from the clinic code on purpose of the checks: the report must
        // print CLINIC7-GROUP while the registry must be asked for CLINIC7, so mixing the two up
        // fails a test.
        service->saveSetting(QStringLiteral("clinic_group_id"), QStringLiteral("CLINIC7-GROUP"));
        service->saveSetting(QStringLiteral("clinic_code"), QStringLiteral("CLINIC7"));
        service->saveSetting(QStringLiteral("device_name"), QStringLiteral("Front desk"));
        // Administrator standing is a stored text setting, which lets tests take it away and give
        // it back, even while the screen is open.
        service->saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
        service->saveSetting(QStringLiteral("is_authorized"), QStringLiteral("true"));

        // Beyond the registry flag the parts keep their defaults, and the report then gives Drive
        // status and media recovery as unavailable, as the exact report test expects.
        SyncDiagnosticsWiring::Parts parts;
        parts.registryConfigured = true;
        // The ports work on this service by reference, so the service has to outlive the screen
        // and any worker still calling a port.
        env = SyncDiagnosticsWiring::forLocalDb(*service, std::move(parts));
        // The hosted registry's stand-in answers two devices; LAN has no peers.
        env.fetchCloudAuthorizedDevices = [this](const QString& code) -> std::optional<QList<JsonObject>> {
            // Remembers which code the run asked with. It is a plain string, so tests read it
            // after the run has finished.
            askedCode = code;
            return QList<JsonObject>{JsonObject{{QStringLiteral("device_id"), QStringLiteral("ABCDEFGH1234XYZ")}},
                                     JsonObject{{QStringLiteral("device_id"), QStringLiteral("DR1")}}};
        };
        env.connectedPeerCount = [] { return 0; };
        env.triggerDiscovery = [] {};
        // No pause after discovery is triggered, so the peer-discovery operation does not slow the
        // tests.
        env.discoveryWaitMs = 0;
        // The wired port is copied before it is replaced. The new lambda calls that copy, so the
        // real count is still returned; calling through env instead would make it call itself
        // without end.
        auto count = env.inboundQuarantineCount;
        env.inboundQuarantineCount = [this, count] {
            ++inboundReads;
            return count();
        };
    }
    void TearDown() override
    {
        // The order matters: the screen goes first so it starts no more work, then the pool is
        // drained because workers may still be using the service, and then the database is closed
        // and the service released.
        screen.reset();
        QThreadPool::globalInstance()->waitForDone();
        // Both pointers are checked because SetUp may have stopped before the service was created
        // or its database opened.
        if (service && service->database())
            service->database()->close();
        service.reset();
    }

    // Dereferences without a check, so it may be used only once SetUp has initialised the service.
    Database& db() { return *service->database(); }

    // Fills four places with counts that cannot be confused: 30 refusals from the LAN, 21 from the
    // Drive outbox, one failed upload and two devices. Tests that call this expect exactly these
    // numbers on the cards and in the state.
    void seedRefusalsAndOutbox()
    {
        // The last attempt differs by one minute per row, 09:00 to 09:29, with the minute padded
        // to two digits so that row 7 gives 09:07 and the text sorts in time order. Thirty rows is
        // also more than the eight the card lists.
        for (int i = 0; i < 30; ++i)
            db().execute(QStringLiteral("INSERT INTO sync_quarantine (quarantine_id, event_id, transport, source_ref, scope, "
                                        "payload_hash, error_code, attempt_count, first_seen_at, last_attempt_at, status, "
                                        "next_attempt_at) VALUES (?, ?, 'lan', ?, 'element', 'h', 'schema_mismatch', 2, "
                                        "'2026-12-01T09:00:00.000Z', ?, 'pending', '2026-12-02T09:00:00.000Z')"),
                         {QStringLiteral("in-%1").arg(i), QStringLiteral("ev-%1").arg(i), QStringLiteral("peer-%1").arg(i),
                          QStringLiteral("2026-12-01T09:%1:00.000Z").arg(i, 2, 10, QLatin1Char('0'))});
        // These rows share the table with the LAN refusals and differ by transport, so a query or
        // a clear that ignores the transport would show up as 51 instead of 30. Their last
        // attempts run from 10:00 to 10:20.
        for (int i = 0; i < 21; ++i)
            db().execute(QStringLiteral("INSERT INTO sync_quarantine (quarantine_id, event_id, transport, source_ref, scope, "
                                        "payload_hash, error_code, attempt_count, first_seen_at, last_attempt_at, status, "
                                        "next_attempt_at) VALUES (?, ?, 'drive_outbox', ?, 'element', 'h', 'envelope_refused', "
                                        "1, '2026-12-01T09:00:00.000Z', ?, 'pending', '2026-12-02T09:00:00.000Z')"),
                         {QStringLiteral("out-%1").arg(i), QStringLiteral("ob-%1").arg(i), hex64(i),
                          QStringLiteral("2026-12-01T10:%1:00.000Z").arg(i, 2, 10, QLatin1Char('0'))});
        // The failed status is what makes this upload count as parked; requeueing turns it back to
        // pending.
        db().execute(QStringLiteral("INSERT INTO drive_outbox (id, action, entity_type, entity_id, payload, created_at, status) "
                                    "VALUES ('parked-1', 'upsert', 'patient', 'P1', '{}', '2026-12-01T09:00:00.000Z', 'failed')"));
        // One row has this device's own id and the other a short id, so the report shows both a
        // cut id and one printed whole, with two different statuses.
        db().execute(QStringLiteral("INSERT INTO authorized_devices (device_id, name, status) VALUES "
                                    "('ABCDEFGH1234XYZ', 'Front desk', 'approved'), ('DR1', 'Doctor room', 'pending')"));
    }

    // Builds the screen from env as it is now and returns once the first check and run are over,
    // so callers can look at the log, cards and state straight away.
    SyncDiagnosticsScreen* open()
    {
        screen = std::make_unique<SyncDiagnosticsScreen>(env);
        scope = new AppThemeScope(screen.get(), 0, false);
        screen->resize(1200, 900);
        screen->show();
        // Both conditions are needed: the administrator check may be done while the run is still
        // reading, and the screen may not be running simply because the check has not finished. A
        // denied device also gets through, as it has no run to wait for.
        waitUntil([&] { return screen->adminChecked() && !screen->isRunning(); });
        // Delivers events still queued after the state changed, so that the widgets match the
        // state before a test looks at them.
        QCoreApplication::processEvents();
        return screen.get();
    }

    // With HALVYRA_SCREENSHOT_DIR set, the whole page (scrolled to each part) as it is now.
    void shot(const QString& name)
    {
        const QString target = qEnvironmentVariable("HALVYRA_SCREENSHOT_DIR");
        if (target.isEmpty())
            return;
        QCoreApplication::processEvents();
        QDir().mkpath(target);
        auto* scroll = screen->findChild<QScrollArea*>();
        const QList<QScrollArea*> areas = screen->findChildren<QScrollArea*>();
        QScrollArea* page = areas.isEmpty() ? nullptr : areas.first();
        // Three pictures: top, middle and bottom. With a scroll maximum of 900 the positions are
        // 0, 450 and 900, and the index goes into the file name, as in diagnostics-fixture0.png.
        for (int i = 0; i < 3; ++i) {
            if (page)
                page->verticalScrollBar()->setValue(page->verticalScrollBar()->maximum() * i / 2);
            QCoreApplication::processEvents();
            screen->grab().save(target + QStringLiteral("/diagnostics-") + name + QString::number(i) + QStringLiteral(".png"));
        }
        (void)scroll;
    }

    // Presses an operation's button as a user would and returns when its work is done. It expects
    // nothing else to be running, since it takes the first finished signal as its own.
    void press(const QString& operation)
    {
        ClinicalButton* button = screen->operationButton(operation);
        // A failed assertion here leaves this helper and not the calling test, which goes on to
        // its own checks; the operation's name is printed to show which press failed.
        ASSERT_NE(button, nullptr) << qPrintable(operation);
        ASSERT_TRUE(button->isEnabled()) << qPrintable(operation);
        // The spy is connected before the press so that a finish signal sent early cannot be
        // missed.
        QSignalSpy done(screen.get(), &SyncDiagnosticsScreen::workFinished);
        button->activate();
        waitUntil([&] { return done.size() == 1; });
        QCoreApplication::processEvents();
    }

    // Declared first because the preferences below build their path from it. Members are destroyed
    // in reverse order, so the folder is also removed after everything that uses it.
    QTemporaryDir dir;
    std::shared_ptr<InMemorySecureStorage> secure = std::make_shared<InMemorySecureStorage>();
    std::shared_ptr<Preferences> prefs = std::make_shared<Preferences>(dir.path() + QStringLiteral("/prefs.ini"));
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    LocalDbTestFeatures dbFeatures;
    std::unique_ptr<LocalDbService> service;
    SyncDiagnosticsEnvironment env;
    std::unique_ptr<SyncDiagnosticsScreen> screen;
    AppThemeScope* scope = nullptr;
    QString askedCode;
    // Atomic because the counting port may run on a pool thread while the test reads the number on
    // its own.
    std::atomic<int> inboundReads{0};
};

// Compares the whole report as one text, so an added, lost or moved line fails, and then checks
// that cards, buttons and column counts agree with the same seeded data.
TEST_F(SyncDiagnosticsTest, TheReportOfAFixtureDeviceIsExactAndItsCardsNameWhatIsParked)
{
    seedRefusalsAndOutbox();
    SyncStoredRow fields;
    fields.insert(QStringLiteral("patient_number"), SyncStoredValue(QStringLiteral("P1")));
    fields.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Asha Rao")));
    ASSERT_TRUE(service->patients().upsertPatient(fields));
    // Taken from the outbox itself and not written as a number, because saving the patient may
    // queue events of its own. It is read before the screen opens, and the report has to show the
    // same count.
    const std::int64_t pending = LocalDbDriveOutbox(*service).getPendingDriveEventCount();
    open();

    shot(QStringLiteral("fixture"));
    // The second line holds the current time, so it is checked for its start and then replaced by
    // fixed text. Splitting and joining on the newline also keeps the empty last piece, so the
    // final line break is compared too.
    QStringList lines = screen->log().split(u'\n');
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Time: 20")));
    lines[1] = QStringLiteral("Time: <now>");
    // The one placeholder is the pending count. The text also fixes how failure is contained:
    // Drive status and media recovery report that they are unavailable, yet the sections after
    // them are still written and the run reaches DONE.
    const QString expected = QStringLiteral(
        "━━━ SYNC DIAGNOSTICS ━━━\n"
        "Time: <now>\n"
        "\n"
        "📱 THIS DEVICE:\n"
        "  Clinic ID: CLINIC7-GROUP\n"
        "  Device ID: ABCDEFGH…\n"
        "  Device Name: Front desk\n"
        "  Admin: true\n"
        "  Authorized: true\n"
        "\n"
        "💾 LOCAL DATABASE:\n"
        "  Patients: 1\n"
        "  5-Star Ratings: 0\n"
        "\n"
        "📤 DRIVE OUTBOX:\n"
        "  Pending events: %1\n"
        "  Sync service pending: unavailable\n"
        "\n"
        "GOOGLE DRIVE:\n"
        "  Drive status failed: ServiceUnavailable: not available in this build\n"
        "  API state: unavailable\n"
        "\n"
        "☁️  SUPABASE:\n"
        "  Mode: Registry-Only\n"
        "  Configured: true\n"
        "  Network access: bounded REST/RPC only\n"
        "  Data-table sync enabled: false\n"
        "  Device registry reachable: true\n"
        "  Registry devices: 2\n"
        "\n"
        "📡 SAME-NETWORK PEERS:\n"
        "  Authenticated sessions: 0\n"
        "  Far-apart delivery: encrypted Google Drive events\n"
        "\n"
        "🔐 AUTHORIZED DEVICES (local DB):\n"
        "  Total: 2\n"
        "    • Front desk — approved (ABCDEFGH…)\n"
        "    • Doctor room — pending (DR1)\n"
        "\n"
        "🖼️ MEDIA RECOVERY QUEUE:\n"
        "  Status unavailable (ServiceUnavailable)\n"
        "\n"
        "PATIENT ERASURE FILE CLEANUP:\n"
        "  Pending: 0\n"
        "  Blocked: 0\n"
        "\n"
        "━━━ DONE ━━━\n")
                                 .arg(pending);
    EXPECT_EQ(lines.join(u'\n'), expected);
    EXPECT_EQ(askedCode, QStringLiteral("CLINIC7"));  // the clinic code stored on this device
    // Reading the report minted nothing.
    EXPECT_EQ(service->getSetting(QStringLiteral("device_id")), std::optional<QString>(QStringLiteral("ABCDEFGH1234XYZ")));

    // The list is compared in order: media recovery, the 21 outbound refusals, the one failed
    // upload, then the 30 inbound refusals.
    EXPECT_EQ(screen->parkedCardLabels(),
              (QStringList{QStringLiteral("Status unavailable"), QStringLiteral("21 records parked"), QStringLiteral("1 not uploading"), QStringLiteral("30 refused")}));
    QStringList texts;
    for (auto* label : screen->refusedSection()->findChildren<ClinicalTextLabel*>(QStringLiteral("parked-text")))
        texts << label->text();
    // Taking value(0) of the filtered list yields an empty string when no label matches, so a lost
    // card fails the comparison below instead of reading past the end.
    const QString outbound = texts.filter(QStringLiteral("not sent to Drive")).value(0);
    EXPECT_EQ(outbound, QStringLiteral("The records remain on this device and were not sent to Drive. Some parked records could "
                                       "not be inspected safely. Contact support; do not clear this audit record."));
    const QString inbound = texts.filter(QStringLiteral("This device refused")).value(0);
    EXPECT_TRUE(inbound.startsWith(QStringLiteral("This device refused 30 incoming record(s). Recent refusals:")));
    // The card states the full count of 30 but lists eight. The pattern ends at the hour, so it
    // matches whichever minutes are listed.
    EXPECT_EQ(inbound.count(QStringLiteral("\n• schema_mismatch — lan — attempts 2 — 2026-12-01T09:")), 8);
    // The cards' buttons and their icons.
    const auto cardButton = [&](const char* name) {
        return screen->refusedSection()->findChild<ClinicalButton*>(QLatin1String(name));
    };
    // Checked before the lines that follow use the pointer, since the lookup returns null when the
    // card has no such button.
    ASSERT_TRUE(cardButton("card-media-recovery-status"));
    EXPECT_EQ(cardButton("card-media-recovery-status")->label(), QStringLiteral("Retry status check"));
    EXPECT_EQ(cardButton("card-media-recovery-status")->icon(), ClinicalIcon::refresh);
    ASSERT_TRUE(cardButton("card-requeue-failed"));
    EXPECT_EQ(cardButton("card-requeue-failed")->icon(), ClinicalIcon::replay);

    // The identity card and the chips.
    EXPECT_EQ(SyncDiagnosticsRun::shortDeviceId(screen->state().deviceId), QStringLiteral("ABCDEFGH…4XYZ"));
    EXPECT_TRUE(screen->state().authorised);
    // Services this build does not have: their action cards are disabled.
    for (const QString& id : {QStringLiteral("primary-sync"), QStringLiteral("drive-snapshot"), QStringLiteral("media-recovery"),
                              QStringLiteral("push-drive")})
        EXPECT_FALSE(screen->operationButton(id)->isEnabled()) << qPrintable(id);
    // Discovery stays available because its ports were filled in SetUp, unlike the services
    // checked just above.
    EXPECT_TRUE(screen->operationButton(QStringLiteral("peer-discovery"))->isEnabled());

    // The cards' columns follow the page's width: 3 and 3 here, 2 and 2 at 800, 1 and 1 at 560.
    EXPECT_EQ(screen->metricColumnsShown(), 3);
    EXPECT_EQ(screen->actionColumnsShown(), 3);
    const struct {
        int width, metrics, actions;
    } widths[] = {{800, 2, 2}, {560, 1, 1}};
    // The new column counts arrive through the event loop after a resize, so each width waits for
    // both counts and does not read them at once.
    for (const auto& w : widths) {
        screen->resize(w.width, 900);
        waitUntil([&] { return screen->metricColumnsShown() == w.metrics && screen->actionColumnsShown() == w.actions; });
    }
}

// Checks outcomes in the database as well as in the log, and shows that administrator standing is
// tested when an operation runs and not just when the screen opens.
TEST_F(SyncDiagnosticsTest, RequeueAndClearChangeTheDatabaseAndAStaffDeviceIsRefused)
{
    seedRefusalsAndOutbox();
    open();
    press(QStringLiteral("requeue-failed"));
    EXPECT_TRUE(screen->log().endsWith(QStringLiteral("↻ Requeued 1 parked upload(s).\n")));
    // The log line alone would not prove the change, so the seeded row is read back: it went from
    // failed to pending.
    EXPECT_EQ(db().queryValue(QStringLiteral("SELECT status FROM drive_outbox WHERE id = 'parked-1'")).toText(),
              QStringLiteral("pending"));
    EXPECT_FALSE(screen->parkedCardLabels().contains(QStringLiteral("1 not uploading")));

    // The device loses its administrator standing while the screen is open: the clear is refused.
    service->saveSetting(QStringLiteral("is_admin"), QStringLiteral("false"));
    // The button is still enabled, as press() asserts, because the screen was opened as an
    // administrator. The refusal therefore comes from the operation's own check.
    press(QStringLiteral("clear-quarantine"));
    EXPECT_TRUE(screen->log().endsWith(QStringLiteral("  ❌ Clear error: AdminAccessRequired\n")));
    // All 30 LAN rows are still there after the refusal. The filter is needed because the 21
    // outbound rows live in the same table.
    EXPECT_EQ(db().queryValue(QStringLiteral("SELECT COUNT(*) FROM sync_quarantine WHERE transport = 'lan'")).toInteger(), 30);

    service->saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
    press(QStringLiteral("clear-quarantine"));
    // The count is 30 and not 51, so the clear covers the LAN refusals and does not report the
    // outbound ones.
    EXPECT_TRUE(screen->log().endsWith(QStringLiteral("✓ Cleared 30 refusal record(s).\n")));
    EXPECT_FALSE(screen->parkedCardLabels().contains(QStringLiteral("30 refused")));
}

TEST_F(SyncDiagnosticsTest, AStaffDeviceGetsAdminAccessRequiredAndNothingIsRead)
{
    // Set before open(), so the very first administrator check already fails.
    service->saveSetting(QStringLiteral("is_admin"), QStringLiteral("false"));
    open();
    EXPECT_TRUE(screen->adminDenied());
    auto* view = screen->findChild<ClinicalStateView*>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->kind(), ClinicalStateKind::warning);
    // The counting port set up in SetUp proves the refusal count was not read, which is stronger
    // than finding nothing on the screen.
    EXPECT_EQ(inboundReads.load(), 0);
    // The operation buttons do not exist for a denied device, so the lookup gives null and not a
    // disabled button.
    EXPECT_EQ(screen->operationButton(QStringLiteral("clear-quarantine")), nullptr);
    // Calls the entry points directly, without a button. Both have to turn the caller away on
    // their own, so the log stays empty.
    screen->runOperation(QStringLiteral("clear-quarantine"));
    screen->runDiagnostics();
    EXPECT_TRUE(screen->log().isEmpty());
}

// A change made apart that a newer change from another device overwrote is shown with both
// values and both times, in words; the patient's erasure takes it away with the rest.
TEST_F(SyncDiagnosticsTest, AnOverwrittenChangeIsShownWithBothValuesUntilThePatientIsErased)
{
    // Gives microseconds since the epoch for a UTC time on 31 December 2026, the unit the versions
    // below are built from.
    const auto at = [](int hour, int minute) { return Instant::fromUtc(2026, 12, 31, hour, minute, 0).micros(); };
    // The winning change: DR1 at 04:35 UTC, four minutes after this device's own change at 04:31.
    // The later version is the one that was kept.
    const SyncEventRecord kept(hex64(1), SyncEntityType::patient, QStringLiteral("P12"), SyncAction::upsert,
                               SyncVersion(at(4, 35), 0, QStringLiteral("DR1")), QStringLiteral("DR1"), 3, JsonObject());
    SyncStoredRow before;
    before.insert(QStringLiteral("mobile_number"), SyncStoredValue(QStringLiteral("919000000001")));
    SyncStoredRow after;
    after.insert(QStringLiteral("mobile_number"), SyncStoredValue(QStringLiteral("919000000002")));
    // The row before holds the value that lost and the row after the value that won, so swapping
    // them would swap the two numbers in the card's sentence.
    SyncFieldMerge::recordOverwritten(db(), SyncEntityType::patient, QStringLiteral("P12"), {QStringLiteral("mobile_number")},
                                      before, after, SyncVersion(at(4, 31), 0, QStringLiteral("ABCDEFGH1234XYZ")), kept,
                                      QStringLiteral("2026-12-31T05:00:00.000Z"));
    open();
    const auto cards = screen->overwriteSection()->findChildren<ClinicalCard*>(QStringLiteral("field-overwrite"));
    // Must hold before the first card is used below; with an empty list there would be no card to
    // take.
    ASSERT_EQ(cards.size(), 1);
    QStringList texts;
    for (auto* label : cards.first()->findChildren<ClinicalTextLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Chart number P12"))) << texts.join(u'|').toStdString();
    // The times are shown five and a half hours ahead of UTC: 04:35 becomes 10:05 and 04:31
    // becomes 10:01. On failure the labels found are printed, joined by a bar.
    EXPECT_TRUE(texts.contains(QStringLiteral(
        "Two devices changed the mobile number while apart. The newer change (31/12/2026 10:05) was kept: "
        "\"919000000002\". The earlier change (31/12/2026 10:01) was replaced: \"919000000001\". If the earlier value "
        "is right, edit the record to enter it again.")))
        << texts.join(u'|').toStdString();
    // The card may show the replaced number, but the log must not carry it.
    EXPECT_FALSE(screen->log().contains(QStringLiteral("919000000001")));

    // The erasure is represented by its barrier row for P12; the test does not touch the overwrite
    // record itself, so its disappearance has to follow from the barrier.
    db().execute(QStringLiteral("INSERT INTO patient_erasure_barriers (tenant_namespace, patient_id, erased_at, version, "
                                "source_device_id, event_id) VALUES ('t', 'P12', '2026-12-31T06:00:00.000000Z', "
                                "'1-0-DR1', 'DR1', 'e')"));
    // Created after open(), so the first run's finish is not counted and one signal means the
    // rerun is over.
    QSignalSpy done(screen.get(), &SyncDiagnosticsScreen::workFinished);
    screen->rerunButton()->activate();
    waitUntil([&] { return done.size() == 1; });
    QCoreApplication::processEvents();
    EXPECT_TRUE(screen->state().overwrites.isEmpty());
    EXPECT_NE(screen->overwriteSection()->findChild<ClinicalCard*>(QStringLiteral("overwrites-clear")), nullptr);
}

// Stand-in collision ports over a list the test holds: a ruling removes its chart number (and
// can be held first), and peer discovery holds its operation until released.
struct HeldCollisionPorts {
    // Guarded by the mutex, because a ruling can remove an entry on one worker while a run or
    // operation reads the list on another.
    QList<PatientIdentityCollision> collisions;
    std::mutex mutex;
    // The test sets this to make a ruling wait, and rulingHeld is the answer from the worker that
    // it is now waiting. Without the answer the test could go on before the ruling had begun.
    std::atomic<bool> holdRuling{false};
    std::atomic<bool> rulingHeld{false};
    // Starts false, so a discovery blocks its worker until the test sets this. Leaving it unset
    // would also block the tear-down, which waits for the pool.
    std::atomic<bool> releaseDiscovery{false};

    explicit HeldCollisionPorts(const QStringList& numbers)
    {
        for (const QString& number : numbers)
            collisions.append({number, QStringLiteral("Anaya Shah"), QStringLiteral("Anaya S"),
                               QStringLiteral("2026-01-05T10:00:00Z"), QString(), QStringLiteral("dev-2"),
                               QStringLiteral("2026-12-01T10:00:00Z")});
    }
    // The lambdas keep a pointer to this object, so it must live until no worker can call them any
    // more. Call it before open(), so that the screen is built with these ports.
    void install(SyncDiagnosticsEnvironment& env)
    {
        env.identityCollisions = [this] {
            // The list is returned by value under the lock, so the caller works on its own
            // snapshot.
            std::lock_guard lock(mutex);
            return collisions;
        };
        env.allowIdentityCollision = [this](const QString& number) {
            // Waits before taking the mutex. If it waited with the lock held, a run reading the
            // collisions at the same time would be stuck until the ruling was released.
            while (holdRuling.load()) {
                rulingHeld = true;
                QThread::msleep(1);
            }
            std::lock_guard lock(mutex);
            // Removes the ruled number and leaves the others: with P7 and P8 listed, ruling P7
            // leaves P8.
            collisions.removeIf([&](const auto& c) { return c.patientNumber == number; });
        };
        env.triggerDiscovery = [this] {
            while (!releaseDiscovery.load())
                QThread::msleep(1);
        };
    }
};

TEST_F(SyncDiagnosticsTest, OneOperationAtATimeAndARulingRemovesItsCard)
{
    HeldCollisionPorts ports({QStringLiteral("P7")});
    ports.install(env);
    open();
    ASSERT_EQ(screen->rulingButtons().size(), 1);

    // Discovery now blocks in its port, so the checks that follow see a running operation for as
    // long as they need.
    screen->operationButton(QStringLiteral("peer-discovery"))->activate();
    // Read straight after the press with no wait, so the active action has to be set before the
    // press returns and not when the worker starts.
    EXPECT_EQ(screen->activeAction(), std::optional<QString>(QStringLiteral("peer-discovery")));
    EXPECT_TRUE(screen->operationButton(QStringLiteral("peer-discovery"))->isBusy());
    EXPECT_FALSE(screen->rerunButton()->isEnabled());
    for (const QString& id : {QStringLiteral("drive-sync"), QStringLiteral("requeue-failed")}) {
        // A button that is not on the page is accepted; one that is there has to be disabled.
        if (ClinicalButton* b = screen->operationButton(id)) {
            EXPECT_FALSE(b->isEnabled()) << qPrintable(id);
        }
    }
    screen->runOperation(QStringLiteral("clear-quarantine"));  // refused while another runs
    EXPECT_EQ(screen->activeAction(), std::optional<QString>(QStringLiteral("peer-discovery")));
    // Connecting the spy after the press loses nothing here, because discovery cannot finish
    // before it is released on the next line.
    QSignalSpy done(screen.get(), &SyncDiagnosticsScreen::workFinished);
    ports.releaseDiscovery = true;
    waitUntil([&] { return done.size() == 1; });
    EXPECT_TRUE(screen->log().endsWith(QStringLiteral("✅ Discovery triggered\n  Authenticated peers now: 0\n")));

    // The identity ruling appends its line and the collision card goes.
    screen->rulingButtons().first()->activate();
    // The same spy counts on: the first signal was discovery, the second is the ruling.
    waitUntil([&] { return done.size() == 2; });
    QCoreApplication::processEvents();
    EXPECT_TRUE(screen->log().endsWith(QStringLiteral("Identity P7: ruled the same patient. Future writes from that device will "
                                                      "be applied; the refused change itself is not re-fetched.\n")));
    EXPECT_TRUE(screen->rulingButtons().isEmpty());
    EXPECT_NE(screen->identitySection()->findChild<ClinicalCard*>(QStringLiteral("identity-clear")), nullptr);
}

// A ruling may run beside a run or an operation; whichever ends last keeps what the other read.
TEST_F(SyncDiagnosticsTest, ARulingBesideARunOrAnOperationKeepsWhatEachOneRead)
{
    // The held ports need a worker each besides the one they hold, whatever the core count.
    QThreadPool* pool = QThreadPool::globalInstance();
    // Remembered so that the pool, which the whole test program shares, can be put back
    // afterwards.
    const int threads = pool->maxThreadCount();
    // Raises the limit to four on small machines and does not lower it on larger ones: 2 becomes
    // 4, 8 stays 8. With too few workers the ruling or run would queue behind the held one and the
    // waits below would not end.
    pool->setMaxThreadCount(std::max(threads, 4));
    HeldCollisionPorts ports({QStringLiteral("P7"), QStringLiteral("P8")});
    ports.install(env);
    // A failed check must not leave a worker held (the tear-down waits for every worker).
    const auto releaseAll = qScopeGuard([&] {
        // The ports are released before the wait, or the wait would not end. The guard is declared
        // after the ports and so runs before they are destroyed, while the workers can still use
        // them.
        ports.holdRuling = false;
        ports.releaseDiscovery = true;
        QThreadPool::globalInstance()->waitForDone();
        pool->setMaxThreadCount(threads);
    });
    open();
    ASSERT_EQ(screen->rulingButtons().size(), 2);
    // Counts the four pieces of work below in a fixed order: the ruling on P7, the discovery, the
    // run, and the ruling on P8.
    QSignalSpy done(screen.get(), &SyncDiagnosticsScreen::workFinished);

    // An operation started before the ruling and ending after it does not bring the ruled card back.
    screen->operationButton(QStringLiteral("peer-discovery"))->activate();
    // Unlike the other operations, a ruling stays available while discovery runs.
    ASSERT_TRUE(screen->rulingButtons().first()->isEnabled());
    screen->rulingButtons().first()->activate();
    // Discovery is still held, so this first signal can only be the ruling's.
    waitUntil([&] { return done.size() == 1; });
    EXPECT_EQ(screen->rulingButtons().size(), 1);
    ports.releaseDiscovery = true;
    waitUntil([&] { return done.size() == 2; });
    QCoreApplication::processEvents();
    // Discovery started when P7 was still listed. Its end must leave the collisions as the ruling
    // made them, so just P8 remains.
    ASSERT_EQ(screen->state().collisions.size(), 1);
    EXPECT_EQ(screen->state().collisions.first().patientNumber, QStringLiteral("P8"));
    ASSERT_EQ(screen->rulingButtons().size(), 1);
    EXPECT_EQ(screen->rulingButtons().first()->objectName(), QStringLiteral("rule-P8"));

    // A ruling that ends after a run keeps the run's counts, refusals and parked records.
    ports.holdRuling = true;
    screen->rulingButtons().first()->activate();
    // Seeding waits until the ruling is known to be in progress, so the new rows arrive after it
    // began and whatever it started from is out of date.
    waitUntil([&] { return ports.rulingHeld.load(); });
    seedRefusalsAndOutbox();
    SyncStoredRow fields;
    fields.insert(QStringLiteral("patient_number"), SyncStoredValue(QStringLiteral("P1")));
    fields.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Asha Rao")));
    ASSERT_TRUE(service->patients().upsertPatient(fields));
    // A ruling in progress does not block a new run, whereas an operation does.
    ASSERT_TRUE(screen->rerunButton()->isEnabled());
    screen->rerunButton()->activate();
    waitUntil([&] { return done.size() == 3; });
    // Fixes the starting point: the run has already put 30 in the state before the ruling is let
    // go, so a later difference can only come from the ruling's end.
    ASSERT_EQ(screen->state().inboundCount, 30);
    ports.holdRuling = false;
    waitUntil([&] { return done.size() == 4; });
    QCoreApplication::processEvents();
    // An ending ruling that wrote back the state it began with would reset these figures to what
    // they were before the seeding.
    EXPECT_EQ(screen->state().inboundCount, 30);
    EXPECT_EQ(screen->state().parked, 1);
    EXPECT_EQ(screen->state().localPatients, 1);
    EXPECT_EQ(screen->state().outbound.count(), 21);
    EXPECT_TRUE(screen->parkedCardLabels().contains(QStringLiteral("30 refused")));
    // The run read P8 as still open, but the ruling finished later and its removal stands: each
    // piece of work updates what it read or changed and leaves the rest.
    EXPECT_TRUE(screen->state().collisions.isEmpty());
    EXPECT_TRUE(screen->rulingButtons().isEmpty());
    EXPECT_TRUE(screen->log().endsWith(QStringLiteral("Identity P8: ruled the same patient. Future writes from that device will "
                                                      "be applied; the refused change itself is not re-fetched.\n")));
}

// Runs the posted layout requests until the page has settled at its new size.
void settle()
{
    // Laying out one widget can post a layout request for another, so one pass may not reach the
    // innermost ones. Six passes give nested layouts time to follow; the requests go out first,
    // then the other events.
    for (int i = 0; i < 6; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
}

TEST_F(SyncDiagnosticsTest, TheIdentityCardStandsInTwoColumnsFromSixHundredAndInOneWithDividersBelow)
{
    open();
    auto* card = screen->findChild<QWidget*>(QStringLiteral("identity-card"));
    ASSERT_NE(card, nullptr);
    // The tests below rely on the order of this list: 0 clinic, 1 device, 2 device id, 3 role.
    const QList<QWidget*> items = card->findChildren<QWidget*>(QStringLiteral("identity-item"));
    ASSERT_EQ(items.size(), 4);
    const QStringList labels{QStringLiteral("Clinic"), QStringLiteral("Device"), QStringLiteral("Device ID"), QStringLiteral("Role")};
    const QStringList values{QStringLiteral("CLINIC7-GROUP"), QStringLiteral("Front desk"), QStringLiteral("ABCDEFGH…4XYZ"),
                             QStringLiteral("Admin device")};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NE(items[i]->findChild<ClinicalIconView*>(), nullptr) << i;
        QStringList texts;
        for (auto* label : items[i]->findChildren<ClinicalTextLabel*>())
            texts << label->text();
        // Compares the complete list, so an item must hold its label followed by its value and no
        // other text.
        EXPECT_EQ(texts, (QStringList{labels[i], values[i]})) << i;
    }
    // Positions are turned into the card's coordinates, because widgets with different parents
    // cannot be compared by their own x and y.
    const auto at = [card](QWidget* w) { return w->mapTo(card, QPoint(0, 0)); };
    const struct {
        int width, columns;
    } widths[] = {{1200, 2}, {560, 1}, {1200, 2}};
    // Goes wide, narrow and wide again, so the return to two columns is checked too, with the
    // dividers hidden once more.
    for (const auto& w : widths) {
        screen->resize(w.width, 900);
        settle();
        QList<QWidget*> dividers;
        // Counts the dividers that would show within the card, so ones that exist but are hidden
        // in the wide layout are left out.
        for (auto* d : card->findChildren<ClinicalDivider*>())
            if (d->isVisibleTo(card))
                dividers << d;
        if (w.columns == 2) {
            // Two columns read row by row: items 0 and 1 share the first row, 2 and 3 the second,
            // and 0 and 2 start at the same left edge.
            EXPECT_EQ(at(items[0]).y(), at(items[1]).y()) << w.width;
            EXPECT_EQ(at(items[2]).y(), at(items[3]).y()) << w.width;
            EXPECT_LT(at(items[0]).y(), at(items[2]).y()) << w.width;
            EXPECT_EQ(at(items[0]).x(), at(items[2]).x()) << w.width;
            EXPECT_LT(at(items[0]).x(), at(items[1]).x()) << w.width;
            EXPECT_TRUE(dividers.isEmpty()) << w.width;
        } else {
            // Four items in one column have three gaps. The assertion is fatal because the loop
            // below indexes the dividers by gap.
            ASSERT_EQ(dividers.size(), 3) << w.width;
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(at(items[i]).x(), at(items[i + 1]).x()) << w.width;
                // Each divider stands between two items.
                EXPECT_GE(at(dividers[i]).y(), at(items[i]).y() + items[i]->height()) << i;
                // Together with the line above, this puts the divider wholly in the gap: not above
                // the bottom of item i and not below the top of item i + 1.
                EXPECT_LE(at(dividers[i]).y() + dividers[i]->height(), at(items[i + 1]).y()) << i;
            }
        }
    }
}

TEST_F(SyncDiagnosticsTest, WithNothingOpenOnlyTheAllClearCardShowsWithItsIconAndText)
{
    // An empty queue replaces the unavailable status of the default set-up, which would otherwise
    // put a media recovery card on the page and hide the all-clear.
    env.mediaRecoveryStatusCounts = [] { return QList<std::pair<QString, std::int64_t>>(); };
    open();
    EXPECT_TRUE(screen->log().contains(QStringLiteral("\n  (queue empty)\n")));
    QList<ClinicalCard*> cards;
    // Hidden cards are skipped, so the test counts what the reader would see and not what has been
    // built.
    for (auto* c : screen->refusedSection()->findChildren<ClinicalCard*>())
        if (c->isVisibleTo(screen->refusedSection()))
            cards << c;
    ASSERT_EQ(cards.size(), 1);
    EXPECT_EQ(cards[0]->findChild<ClinicalStatusChip*>(), nullptr);
    EXPECT_NE(cards[0]->findChild<ClinicalIconView*>(), nullptr);
    QStringList texts;
    for (auto* label : cards[0]->findChildren<ClinicalTextLabel*>())
        texts << label->text();
    EXPECT_EQ(texts, QStringList{QStringLiteral("Nothing refused, nothing parked. Every record this device has been sent was "
                                                "accepted, and every record it holds is eligible for backup.")});
    EXPECT_TRUE(screen->parkedCardLabels().isEmpty());
}

TEST_F(SyncDiagnosticsTest, ARulingLetsThePeersNextWriteToThatChartNumberApply)
{
    // This device holds P50; a peer's patient under the same number (another creation) is refused.
    SyncStoredRow local;
    local.insert(QStringLiteral("patient_number"), SyncStoredValue(QStringLiteral("P50")));
    local.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Asha Rao")));
    ASSERT_TRUE(service->patients().upsertPatient(local));
    // Writes P50 as a peer's sync would. The creation time and creating device are the same in
    // both calls and differ from the local patient's, which marks the peer's record as another
    // creation; the name and update time vary.
    const auto inbound = [this](const QString& name, const QString& updatedAt) {
        PatientRecords::UpsertOptions options;
        options.fromSync = true;
        SyncStoredRow row;
        row.insert(QStringLiteral("patient_number"), SyncStoredValue(QStringLiteral("P50")));
        row.insert(QStringLiteral("patient_name"), SyncStoredValue(name));
        row.insert(QStringLiteral("updated_at"), SyncStoredValue(updatedAt));
        row.insert(QStringLiteral("created_at"), SyncStoredValue(QStringLiteral("2020-04-15T10:00:00.000Z")));
        row.insert(QStringLiteral("created_by_device"), SyncStoredValue(QStringLiteral("dev-b7")));
        return service->patients().upsertPatient(row, options);
    };
    // The refused write is what records the collision. Without it the screen would have no ruling
    // to offer.
    ASSERT_FALSE(inbound(QStringLiteral("Asha R."), QStringLiteral("2030-01-01T00:00:00.000Z")));
    open();
    ASSERT_EQ(screen->rulingButtons().size(), 1);
    QSignalSpy done(screen.get(), &SyncDiagnosticsScreen::workFinished);
    screen->rulingButtons().first()->activate();
    // Checked before the wait: the chart number under ruling is set as soon as the button is
    // pressed.
    EXPECT_TRUE(screen->rulingChartNumber().has_value());
    waitUntil([&] { return done.size() == 1; });
    QCoreApplication::processEvents();
    EXPECT_TRUE(screen->log().endsWith(QStringLiteral("Identity P50: ruled the same patient. Future writes from that device "
                                                      "will be applied; the refused change itself is not re-fetched.\n")));
    EXPECT_TRUE(screen->rulingButtons().isEmpty());
    // Asks the store as well as the screen, so a card that merely vanished from the page would not
    // pass.
    EXPECT_TRUE(service->patients().patientIdentityCollisions().isEmpty());
    // The log names no patient.
    EXPECT_FALSE(screen->log().contains(QStringLiteral("Asha")));

    // The peer's next write to P50 is applied.
    EXPECT_TRUE(inbound(QStringLiteral("Asha Rao-Kulkarni"), QStringLiteral("2030-02-01T00:00:00.000Z")));
    // Reads the patient back: the same kind of write that was refused before the ruling has now
    // changed the stored name.
    EXPECT_EQ(service->patients().reader().getPatient(QStringLiteral("P50"))->value(QStringLiteral("patient_name")).toString(),
              QStringLiteral("Asha Rao-Kulkarni"));
}

// --- the report and operations over stand-in ports

struct Lines {
    QStringList all;
    // The callback holds a pointer to this object, so the object must outlive the run that appends
    // to it.
    SyncDiagnosticsRun::Append append()
    {
        return [this](const QString& l) { all << l; };
    }
};

// An environment with harmless answers: an administrator, no settings, zero counts and empty
// lists. Registry, peer, device table and Drive ports are left unset, so a test fills in the ones
// its path reaches.
SyncDiagnosticsEnvironment standIn()
{
    SyncDiagnosticsEnvironment env;
    // No setting is stored, which is why the report prints (none) for the clinic and missing for
    // the device id.
    env.setting = [](const QString&) { return std::optional<QString>(); };
    env.isAdmin = [] { return true; };
    env.isAuthorized = [] { return false; };
    env.storedDeviceId = [] { return std::optional<QString>(); };
    env.patientCount = [] { return std::int64_t(0); };
    env.fiveStarCount = [] { return std::int64_t(0); };
    env.inboundQuarantineCount = [] { return std::int64_t(0); };
    env.listInboundQuarantine = [] { return QList<JsonObject>(); };
    env.outboundQuarantineCount = [] { return std::int64_t(0); };
    env.listOutboundQuarantine = [](int) { return QList<JsonObject>(); };
    env.pendingDriveEventCount = [] { return std::int64_t(0); };
    env.parkedDriveEventCount = [] { return std::int64_t(0); };
    env.mediaRecoveryStatusCounts = [] { return QList<std::pair<QString, std::int64_t>>(); };
    env.erasureMediaQueueHealth = [] { return SyncDiagnosticsErasureHealth{true, 0, 0, {}}; };
    env.identityCollisions = [] { return QList<PatientIdentityCollision>(); };
    return env;
}

TEST(SyncDiagnosticsRunTest, WithoutARegistryTheReportSaysSoAndReadsNoPeersOrDevices)
{
    SyncDiagnosticsEnvironment env = standIn();
    env.registryConfigured = [] { return false; };
    bool peersRead = false;
    // Returns three and notes the call, so a run that asked for peers without a registry would be
    // caught by the flag even if it printed nothing.
    env.connectedPeerCount = [&] {
        peersRead = true;
        return 3;
    };
    Lines lines;
    SyncDiagnosticsState state;
    // Calls the run directly, without a screen or pool, so the lines are complete when the call
    // returns.
    SyncDiagnosticsRun(env, lines.append()).runDiagnostics(state);
    EXPECT_TRUE(lines.all.contains(QStringLiteral("  Mode: Disabled")));
    EXPECT_TRUE(lines.all.contains(QStringLiteral("  ⚠️ Supabase not configured — cannot check cloud")));
    EXPECT_TRUE(lines.all.contains(QStringLiteral("  Device ID: missing")));
    EXPECT_TRUE(lines.all.contains(QStringLiteral("  Clinic ID: (none)")));
    EXPECT_TRUE(lines.all.contains(QStringLiteral("  (queue empty)")));
    EXPECT_FALSE(lines.all.filter(QStringLiteral("PEERS")).size());
    EXPECT_FALSE(peersRead);
    EXPECT_TRUE(state.media.isClean());
}

TEST(SyncDiagnosticsRunTest, ARegistryWithoutAListAndAFailedReadEachSayWhatHappened)
{
    SyncDiagnosticsEnvironment env = standIn();
    env.registryConfigured = [] { return true; };
    // No list at all is different from an empty list: the registry did not answer usefully, so it
    // is reported as not reachable.
    env.fetchCloudAuthorizedDevices = [](const QString&) { return std::optional<QList<JsonObject>>(); };
    env.connectedPeerCount = [] { return 0; };
    env.authorizedDevices = [] { return QList<JsonObject>(); };
    Lines lines;
    SyncDiagnosticsState state;
    // Starts from an old count of five to show that a registry without a list sets it to zero and
    // does not leave the old number standing.
    state.registryDevices = 5;
    SyncDiagnosticsRun(env, lines.append()).runDiagnostics(state);
    EXPECT_TRUE(lines.all.contains(QStringLiteral("  Device registry reachable: false")));
    EXPECT_EQ(state.registryDevices, 0);

    // The local device table's heading stands before its read: a failing read stops the run below it.
    SyncDiagnosticsEnvironment tableFails = env;
    // The return type has to be written out, because a lambda that only throws would otherwise
    // return void and not fit the port.
    tableFails.authorizedDevices = []() -> QList<JsonObject> { throw StateError(QStringLiteral("device_table_unreadable")); };
    Lines table;
    SyncDiagnosticsRun(tableFails, table.append()).runDiagnostics(state);
    const qsizetype heading = table.all.indexOf(QStringLiteral("🔐 AUTHORIZED DEVICES (local DB):"));
    ASSERT_GE(heading, 0);
    // Takes the three lines right after the heading: a blank one, the stop line and the detail.
    // This shows that the heading was written before the read failed.
    EXPECT_EQ(table.all.mid(heading + 1, 3), (QStringList{QString(), QStringLiteral("❌ Diagnostics stopped early: StateError"),
                                                         QStringLiteral("   StateError: device_table_unreadable")}));

    // A failing refusal read stops the run with the three lines.
    env.inboundQuarantineCount = []() -> std::int64_t { throw StateError(QStringLiteral("quarantine_read_failed")); };
    Lines stopped;
    QStringList debug;
    // The debug log is shared by the whole program, so its state is kept here and restored after
    // the run. The sink refers to a local list and has to be removed before that list goes.
    const bool debugWasOn = DebugLog::isEnabled();
    DebugLog::setEnabled(true);
    DebugLog::setSink([&](const QString& line) { debug << line; });
    SyncDiagnosticsRun(env, stopped.append()).runDiagnostics(state);
    DebugLog::setSink(nullptr);
    DebugLog::setEnabled(debugWasOn);
    // Exact and complete: the refusal count is read before the report's title is written, so a
    // failure there leaves these three lines and nothing else.
    EXPECT_EQ(stopped.all, (QStringList{QString(), QStringLiteral("❌ Diagnostics stopped early: StateError"),
                                        QStringLiteral("   StateError: quarantine_read_failed")}));
    // The debug line names the error's type only.
    EXPECT_EQ(debug, QStringList{QStringLiteral("SyncDiagnostics: run failed: StateError")});
}

TEST(SyncDiagnosticsRunTest, AMissingDeviceNameOrStatusIsWrittenAsNull)
{
    SyncDiagnosticsEnvironment env = standIn();
    env.registryConfigured = [] { return true; };
    env.fetchCloudAuthorizedDevices = [](const QString&) { return std::optional<QList<JsonObject>>(QList<JsonObject>()); };
    env.connectedPeerCount = [] { return 0; };
    // Three cases: name and status present as JSON null, both left out, and an empty status with
    // no device id.
    env.authorizedDevices = [] {
        return QList<JsonObject>{
            JsonObject{{QStringLiteral("device_id"), QStringLiteral("DR1")}, {QStringLiteral("name"), JsonValue()},
                       {QStringLiteral("status"), JsonValue()}},
            JsonObject{{QStringLiteral("device_id"), QStringLiteral("DR2")}},
            JsonObject{{QStringLiteral("name"), QStringLiteral("Lab")}, {QStringLiteral("status"), QStringLiteral("")}}};
    };
    Lines lines;
    SyncDiagnosticsState state;
    SyncDiagnosticsRun(env, lines.append()).runDiagnostics(state);
    // Null and absent values both print as null. An empty status prints as nothing, which leaves
    // two spaces after the dash, and the absent id becomes missing.
    EXPECT_EQ(lines.all.filter(QStringLiteral("    • ")),
              (QStringList{QStringLiteral("    • null — null (DR1)"), QStringLiteral("    • null — null (DR2)"),
                           QStringLiteral("    • Lab —  (missing)")}));
}

TEST(SyncDiagnosticsRunTest, PushSyncSnapshotAndDrainReportEveryOutcome)
{
    SyncDiagnosticsEnvironment env = standIn();
    SyncFullSeedReport seed;
    // Two records were queued and one could not be, so the seed is incomplete even though the
    // flush reports no error and nothing is pending.
    seed.enqueued.insert(QStringLiteral("patient"), 2);
    seed.unavailable[QStringLiteral("exactEnvelopeUnavailable")] = 1;
    env.pushAllRecordsToDriveOutbox = [seed] { return seed; };
    env.flushPendingDriveEvents = [] { return std::optional<QString>(); };
    Lines push;
    SyncDiagnosticsState state;
    SyncDiagnosticsRun(env, push.append()).pushAllDataToDrive();
    // The first two lines are skipped by mid(2). The last line has to warn despite zero pending
    // events, because of the one unavailable record.
    EXPECT_EQ(push.all.mid(2), (QStringList{QStringLiteral("  patient: 2 records enqueued"),
                                            QStringLiteral("  exactEnvelopeUnavailable: 1 unavailable"),
                                            QStringLiteral("  Total enqueued: 2"), QStringLiteral("  Now flushing to Drive..."),
                                            QStringLiteral("  ⚠️ Flush complete, but the exact-envelope seed is incomplete. "
                                                           "Remaining pending: 0")}));

    // The seed is still incomplete, but now four events remain as well. The closing line speaks of
    // the pending events, so that warning comes before the one about the seed.
    env.pendingDriveEventCount = [] { return std::int64_t(4); };
    Lines stillPending;
    SyncDiagnosticsRun(env, stillPending.append()).pushAllDataToDrive();
    EXPECT_EQ(stillPending.all.last(), QStringLiteral("  ⚠️ Flush reported no error but 4 event(s) are still pending. Do not "
                                                      "treat this device as backed up."));

    // Three parts in total and one uploaded, which the message turns round into 1 of 3.
    env.publishDriveSnapshot = [] { return SyncDiagnosticsSnapshotResult{QStringLiteral("interrupted"), 3, 1, std::nullopt}; };
    Lines snapshot;
    SyncDiagnosticsRun(env, snapshot.append()).publishDriveSnapshot();
    EXPECT_EQ(snapshot.all.last(), QStringLiteral("⚠️ Upload stopped after 1 of 3 part(s). The partial generation is ignored by "
                                                  "readers; run this again."));

    // The forced sync gives the new pull cursor as the UTC instant it is, whatever the zone.
    env.forceDriveSync = [] {
        // Fields not set here keep their defaults, so the report shows zero for new, skipped and
        // failed events.
        SyncDiagnosticsDriveSyncResult r;
        r.scannedFiles = 3;
        r.appliedEvents = 2;
        // The last argument is microseconds, so 250123 must appear as .250123 with no digit lost.
        r.cursor = Instant::fromUtc(2026, 12, 29, 6, 30, 0, 250123);
        return r;
    };
    Lines sync;
    SyncDiagnosticsRun(env, sync.append()).forceDriveSync(false);
    EXPECT_EQ(sync.all.mid(2), (QStringList{QStringLiteral("  Scanned files: 3"), QStringLiteral("  New events: 0"),
                                            QStringLiteral("  Applied events: 2"), QStringLiteral("  Skipped events: 0"),
                                            QStringLiteral("  Failed events: 0"),
                                            QStringLiteral("  Cursor: 2026-12-29T06:30:00.250123Z"),
                                            QStringLiteral("Google Drive sync check complete.")}));
    // A result without a cursor is printed as unchanged.
    env.forceDriveSync = [] { return SyncDiagnosticsDriveSyncResult{}; };
    Lines unchanged;
    SyncDiagnosticsRun(env, unchanged.append()).forceDriveSync(false);
    EXPECT_TRUE(unchanged.all.contains(QStringLiteral("  Cursor: (unchanged)")));

    env.drainMediaRecoveryQueue = [] { return SyncDiagnosticsMediaDrainReport{}; };
    Lines drain;
    SyncDiagnosticsRun(env, drain.append()).drainMediaRecovery(state);
    // With every count at zero a closing line says that nothing was due, so an empty drain does
    // not look like a failed one.
    EXPECT_EQ(drain.all.mid(2), (QStringList{QStringLiteral("  Attempted: 0"), QStringLiteral("  Recovered: 0"),
                                             QStringLiteral("  Retrying later: 0"), QStringLiteral("  Gave up: 0"),
                                             QStringLiteral("  Nothing was due.")}));

    // A requeue that fails says so instead of nothing.
    env.requeueFailedDriveEvents = []() -> int { throw StateError(QStringLiteral("outbox_locked")); };
    Lines requeue;
    SyncDiagnosticsRun(env, requeue.append()).requeueFailed(state);
    // A single line that names the error's type; the text outbox_locked is not shown.
    EXPECT_EQ(requeue.all, QStringList{QStringLiteral("  ❌ Requeue error: StateError")});
}

TEST(SyncDiagnosticsRunTest, IdsDaysAndLayoutsFollowTheirRules)
{
    // Spaces are trimmed before measuring, so these eight characters fit and are kept whole; nine
    // are cut to eight and an ellipsis, and a blank id becomes missing.
    EXPECT_EQ(SyncDiagnosticsRun::abbreviateId(QStringLiteral(" 12345678 ")), QStringLiteral("12345678"));
    EXPECT_EQ(SyncDiagnosticsRun::abbreviateId(QStringLiteral("123456789")), QStringLiteral("12345678…"));
    EXPECT_EQ(SyncDiagnosticsRun::abbreviateId(QStringLiteral("  ")), QStringLiteral("missing"));
    // Twelve characters is the longest id shown whole. With thirteen, the first eight and last
    // four are kept, giving 12345678…0123.
    EXPECT_EQ(SyncDiagnosticsRun::shortDeviceId(QStringLiteral("123456789012")), QStringLiteral("123456789012"));
    EXPECT_EQ(SyncDiagnosticsRun::shortDeviceId(QStringLiteral("1234567890123")), QStringLiteral("12345678…0123"));
    EXPECT_EQ(SyncDiagnosticsRun::shortDeviceId(QString()), QStringLiteral("Unavailable"));
    EXPECT_EQ(SyncDiagnosticsScreen::identityDay(QString()), QStringLiteral("date not recorded"));
    // Text that is not a date is passed through unchanged, while a real timestamp is shown as day,
    // month and year.
    EXPECT_EQ(SyncDiagnosticsScreen::identityDay(QStringLiteral("soon")), QStringLiteral("soon"));
    EXPECT_EQ(SyncDiagnosticsScreen::identityDay(QStringLiteral("2026-01-05T10:00:00Z")), QStringLiteral("05/01/2026"));
    EXPECT_EQ(SyncDiagnosticsRun::erasureMediaReasonLabel(QStringLiteral("tenant_not_accepted")),
              QStringLiteral("Clinic identity is not accepted"));
    // A reason code without its own label falls back to a general one, so the raw code is not
    // shown.
    EXPECT_EQ(SyncDiagnosticsRun::erasureMediaReasonLabel(QStringLiteral("x")), QStringLiteral("Other safety stop"));
    // The widths sit on both sides of each limit. Metrics take three columns from 900 and two from
    // 600, actions three from 1080 and two from 600, identity two from 600; below 600 all three
    // have one.
    const struct {
        int width, metrics, actions, identity;
    } widths[] = {{1080, 3, 3, 2}, {1079, 3, 2, 2}, {900, 3, 2, 2}, {899, 2, 2, 2}, {600, 2, 2, 2}, {599, 1, 1, 1}};
    for (const auto& w : widths) {
        EXPECT_EQ(SyncDiagnosticsScreen::metricColumns(w.width), w.metrics) << w.width;
        EXPECT_EQ(SyncDiagnosticsScreen::actionColumns(w.width), w.actions) << w.width;
        EXPECT_EQ(SyncDiagnosticsScreen::identityColumns(w.width), w.identity) << w.width;
    }
}

}  // namespace
