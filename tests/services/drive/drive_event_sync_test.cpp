// Drive event sync between clinic devices through the Drive stand-in: the outbox leaves in sealed
// segments, the other devices pull, read and apply them, and the pull's position moves only when
// every file was read or passed as poison and no event waits in a retryable quarantine.

#include "drive_sync_devices.h"

#include "runtime/debug_log.h"
#include "runtime/json_writer.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/drive/drive_object_names.h"
#include "services/drive/drive_pull_schedule.h"
#include "services/drive/drive_sync_positions.h"
#include "services/drive/media_backup_locator.h"
#include "services/home/local_manual_sync_port.h"
#include "services/lan/p2p_sync_manager.h"
#include "services/local_db/local_db_drive_outbox.h"
#include "services/perf/clinical_stall_watch.h"
#include "services/transport/clinical_transport_authorization_required.h"
#include "storage/sql_row.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <future>
#include <random>

using namespace drivesync;
using Slot = DriveSyncTimers::Slot;

namespace {

class DriveEventSyncTest : public ::testing::Test {
protected:
    DriveEventSyncTest() : drive(TestCertificateAuthority::shared(), standInOptions(clock.get()))
    {
        clock->set(Instant::fromUtc(2026, 12, 15, 9));
    }

    // Creates the device in a folder named after its id and keeps it in the fixture. The returned
    // reference stays good when a later call grows the vector, because the vector holds pointers
    // and the Device itself does not move.
    Device& device(const QString& id)
    {
        devices.push_back(std::make_unique<Device>(dir.path() + u'/' + id, id, clock, peers, drive));
        return *devices.back();
    }
    QString ns() const { return DriveObjectNames::clinicNamespaceHash(kClinicCode); }
    QList<FakeDriveServer::File> filesOfKind(const QString& kind) const
    {
        QList<FakeDriveServer::File> out;
        for (const FakeDriveServer::File& f : drive.files(kAccount))
            for (const auto& [key, value] : f.appProperties)
                if (key == QLatin1String("kind") && value == kind)
                    out.append(f);
        return out;
    }
    // A missing property gives an empty string, so a comparison with an expected value fails
    // instead of stopping the test.
    static QString property(const FakeDriveServer::File& f, const QString& key)
    {
        for (const auto& [k, v] : f.appProperties)
            if (k == key)
                return v;
        return {};
    }
    // A segment of the given events, sealed under the epoch by a device holding its key, as
    // another device would have uploaded it.
    void putSegment(const QList<DriveSyncEvent>& events, qint64 epoch = 1, bool tamper = false)
    {
        TestCipher cipher;
        cipher.give(epoch);
        JsonArray array;
        for (const DriveSyncEvent& e : events)
            array.append(JsonValue(e.toJson()));
        // One id goes into both the seal and the file's segment_id property, so the two agree.
        const QString segmentId = SecureRandom::uuidV4();
        QByteArray sealed = cipher.seal(DriveObjectKind::segment, segmentId, JsonWriter::write(JsonValue(array)));
        if (tamper) {
            // The searched text is 8 characters long, so adding 12 lands on the fifth character of
            // the data value. That is inside the encoded data, and the JSON around it stays well
            // formed.
            const qsizetype at = sealed.indexOf("\"data\":\"") + 12;
            // Picks a letter that differs from the one present: an A becomes B, anything else
            // becomes A. The content therefore changes whatever the sealing produced, and the
            // length stays the same.
            sealed[at] = sealed[at] == 'A' ? 'B' : 'A';
        }
        putRaw(sealed, {{QStringLiteral("segment_id"), segmentId}});
    }
    // The kind and license hash make the file count as a segment of this clinic, so that even junk
    // content gets as far as being decoded. Without them the junk test would have nothing to
    // report as poison.
    void putRaw(const QByteArray& content, QList<QPair<QString, QString>> extra = {})
    {
        QList<QPair<QString, QString>> props{{QStringLiteral("kind"), QStringLiteral("drive_sync_segment")},
                                             {QStringLiteral("license_hash"), ns()}};
        props += extra;
        // The counter gives each placed file its own name within a test.
        drive.putFile(kAccount, QStringLiteral("tovel_x") + QString::number(++_raw) + QStringLiteral(".bin"), props, content);
    }
    // An event that changes no patient, so a pull that reads it counts it as skipped. Each call
    // draws a new id, which keeps two probes from being taken for duplicates. Tests that need a
    // faulty event start from this one and overwrite its fields.
    DriveSyncEvent probe(const QString& from) const
    {
        DriveSyncEvent e;
        e.id = SecureRandom::uuidV4();
        e.licenseCode = kClinicCode;
        e.sourceDeviceId = from;
        e.action = QStringLiteral("diagnostic_probe");
        e.entityType = QStringLiteral("diagnostic");
        e.entityId = from;
        e.createdAt = clock->now();
        return e;
    }
    // Counts rows of any status, so a row later resolved or marked for attention is still
    // included.
    qint64 quarantined(Device& d, const QString& code)
    {
        return d.count(QStringLiteral("SELECT COUNT(*) FROM sync_quarantine WHERE error_code = ?1"), {code});
    }
    // Reads the saved position afresh on each call rather than any state the service holds in
    // memory. It is empty until a pull has saved one, and again after the positions were cleared.
    std::optional<Instant> cursorOf(Device& d) { return DriveSyncPositions(*d.service).loadCursor(clock->now()); }
    // Time stands still between calls. Tests tick between an upload and the next pull, or between
    // two uploads, so that the order of events on Drive is also an order in time.
    void tick(int seconds = 1) { clock->set(clock->now().plusSeconds(seconds)); }

    QTemporaryDir dir;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    // Lists all three devices from the start. A test about a sender that is not listed yet must
    // give its device a roster of its own.
    std::shared_ptr<Peers> peers = std::make_shared<Peers>(QSet<QString>{"DEVA0001", "DEVB0002", "DEVC0003"});
    FakeDriveServer drive;
    std::vector<std::unique_ptr<Device>> devices;
    int _raw = 0;
};

}  // namespace

TEST(DriveSyncForms, SegmentNamesEventTimesAndTheSchedule)
{
    const QString id = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
    // The time is written in base 36: 1704067200000 ms becomes lqu5m2o0. The device label has its
    // space replaced by an underscore and is cut to 8 characters, so \"Front Desk#1\" gives
    // Front_De, and the id loses its dashes.
    EXPECT_EQ(GoogleDriveSyncService::segmentName(QStringLiteral("h"), Instant::fromMillis(1'704'067'200'000),
                                                  QStringLiteral("Front Desk#1"), id),
              QStringLiteral("ds/h/lqu5m2o0_Front_De_0f6b3c9e2d4a4c1b9e7f3a5d8c2b1e40.json"));
    // A default Instant is written as 0, and a label shorter than 8 characters is not padded.
    EXPECT_TRUE(GoogleDriveSyncService::segmentName(QStringLiteral("h"), Instant(), QStringLiteral("ab"), id)
                    .startsWith(QStringLiteral("ds/h/0_ab_")));

    DriveSyncEvent e;
    // The last argument is in microseconds. 125'000 is a whole number of milliseconds and is
    // written with three digits; 125'250 is not and needs six. The round trip below would lose 250
    // microseconds if three digits were always used.
    e.createdAt = Instant::fromUtc(2024, 1, 1, 9, 30, 0, 125'000);
    EXPECT_EQ(e.toJson().value(QStringLiteral("created_at")).toString(), QStringLiteral("2024-01-01T09:30:00.125Z"));
    e.createdAt = Instant::fromUtc(2024, 1, 1, 9, 30, 0, 125'250);
    EXPECT_EQ(e.toJson().value(QStringLiteral("created_at")).toString(), QStringLiteral("2024-01-01T09:30:00.125250Z"));
    EXPECT_EQ(DriveSyncEvent::fromJson(e.toJson()).createdAt, e.createdAt);
    EXPECT_FALSE(e.toJson().contains(QStringLiteral("version"))) << "an older event carries no version";
    // The absent field reads back as version 1, so an event without it is not refused the way the
    // version 0 event in a later test is.
    EXPECT_EQ(DriveSyncEvent::fromJson(JsonObject{}).schemaVersion, 1);

    // Surrounding spaces and letter case must not matter, or two devices on the same account would
    // take each other's pulses for another account's. No account gives an empty hash rather than
    // the hash of an empty text.
    EXPECT_EQ(GoogleDriveSyncService::driveAccountHash(QStringLiteral(" Clinic@Example.com ")),
              GoogleDriveSyncService::driveAccountHash(QStringLiteral("clinic@example.com")));
    EXPECT_TRUE(GoogleDriveSyncService::driveAccountHash(QString()).isEmpty());

    // Delays with the least and the most jitter: {idle s, failures, initial, least, most}.
    struct Case {
        int idle, failures;
        bool initial;
        int least, most;
    };
    // The base delay is 15 s below 120 s of idleness, 60 s from 120 and 300 s from 300. Each
    // failure doubles it: 60 s with 3 failures is 480. Six failures on 15 s also give 480, not
    // 960, so the factor stops at 32, and 300 s with 6 failures is held to 1800. An initial pull
    // ignores both inputs and waits 2 to 3 s.
    const QList<Case> cases{{0, 0, false, 15, 17},     {119, 0, false, 15, 17},   {120, 0, false, 60, 71},
                            {300, 0, false, 300, 359}, {120, 3, false, 480, 575}, {0, 6, false, 480, 575},
                            {300, 6, false, 1800, 2159}, {300, 9, true, 2, 3}};
    for (const Case& c : cases) {
        // The callback receives an exclusive bound and returns a number below it, so 0 and b - 1
        // are the two extremes. The bound is a fifth of the delay in the ordinary cases: for 60 s
        // it is 12, which gives 60 to 71.
        const auto least = DrivePullSchedule::delay(c.idle, c.failures, c.initial, [](std::uint64_t) { return 0u; });
        const auto most = DrivePullSchedule::delay(c.idle, c.failures, c.initial, [](std::uint64_t b) { return b - 1; });
        EXPECT_EQ(least.count(), c.least) << c.idle << "/" << c.failures;
        EXPECT_EQ(most.count(), c.most) << c.idle << "/" << c.failures;
    }
}

TEST_F(DriveEventSyncTest, APatientRegisteredOnAShowsOnBWithinOnePull)
{
    Device& a = device(QStringLiteral("DEVA0001"));
    Device& b = device(QStringLiteral("DEVB0002"));
    a.registerPatient(QStringLiteral("Asha Verma"), QStringLiteral("9876501234"));
    a.registerPatient(QStringLiteral("राहुल शर्मा"));

    EXPECT_EQ(a.sync->flushPendingEvents(), std::nullopt);
    const QList<FakeDriveServer::File> segments = filesOfKind(QStringLiteral("drive_sync_segment"));
    // Both registrations leave together: one segment with two events, not one segment for each
    // patient.
    ASSERT_EQ(segments.size(), 1);
    EXPECT_EQ(property(segments[0], QStringLiteral("event_count")), QStringLiteral("2"));
    EXPECT_EQ(property(segments[0], QStringLiteral("source_device_id")), QStringLiteral("DEVA0001"));
    EXPECT_EQ(a.count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE status = 'pending'")), 0);
    // The segment was sealed under its stall-watch section, which ended with the flush.
    int segmentSeals = 0;
    // The cipher records the stall-watch section in force at each use, which shows that the
    // sealing itself ran inside the section.
    for (const TestCipher::Use& use : a.cipher->uses()) {
        if (use.seal && use.kind == DriveObjectKind::segment) {
            ++segmentSeals;
            EXPECT_EQ(use.section, QStringLiteral("drive-segment-seal"));
        }
    }
    EXPECT_EQ(segmentSeals, 1);
    EXPECT_EQ(ClinicalStallWatch::currentSection(), std::nullopt);

    // B's first pull is a bootstrap scan; it saves both positions.
    tick();
    const DriveSyncResult first = b.sync->pullRemoteEvents();
    EXPECT_EQ(first.scannedFiles, 1);
    EXPECT_EQ(first.appliedEvents, 2);
    EXPECT_EQ(b.patients(), 2);
    EXPECT_TRUE(cursorOf(b).has_value());
    // The saved page token is what lets the next pull ask the change feed instead of scanning the
    // folder again.
    EXPECT_FALSE(DriveSyncPositions(*b.service).loadPageToken().isEmpty());

    // Nothing changed: one request answers the next pull.
    const int before = drive.requestCount();
    EXPECT_EQ(b.sync->pullRemoteEvents().scannedFiles, 0);
    EXPECT_EQ(drive.requestCount() - before, 1);

    // The change feed carries the next segment; A's own pull reads its own events as skipped.
    a.registerPatient(QStringLiteral("Kiran Rao"));
    ASSERT_EQ(a.sync->flushPendingEvents(), std::nullopt);
    tick();
    const DriveSyncResult next = b.sync->pullRemoteEvents();
    // One event, not three: the feed continues after the first segment, so the two earlier
    // patients are not read again.
    EXPECT_EQ(next.appliedEvents, 1);
    EXPECT_EQ(b.patients(), 3);
    const DriveSyncResult own = a.sync->pullRemoteEvents();
    EXPECT_EQ(own.appliedEvents, 0);
    // Skipped equals new, so A recognised everything it read as already its own. Comparing the two
    // counts keeps the check independent of how many segments A's first pull goes through.
    EXPECT_EQ(own.skippedEvents, own.newEvents);

    // The stand-in holds only ciphertext: no name or phone in any body or name, as text or base64.
    for (const QByteArray& secret : {QByteArray("Asha Verma"), QStringLiteral("राहुल शर्मा").toUtf8(),
                                     QByteArray("9876501234"), QByteArray("Kiran Rao")}) {
        for (const FakeDriveServer::File& f : drive.files(kAccount)) {
            const QByteArray body = drive.content(kAccount, f.id).value_or(QByteArray());
            // Both base64 alphabets are tried, since the standard and the URL form differ in two
            // characters and a name in Devanagari may encode to either of them.
            for (const QByteArray& form : {secret, secret.toBase64(), secret.toBase64(QByteArray::Base64UrlEncoding)}) {
                EXPECT_FALSE(body.contains(form)) << f.name.toStdString();
                EXPECT_FALSE(f.name.toUtf8().contains(form));
                for (const auto& [k, v] : f.appProperties)
                    EXPECT_FALSE(v.toUtf8().contains(form)) << k.toStdString();
            }
        }
    }
}

TEST_F(DriveEventSyncTest, LargeOutboxesLeaveInSegmentsOf200AndAFailedUploadKeepsTheRest)
{
    Device& a = device(QStringLiteral("DEVA0001"));
    for (int i = 0; i < 450; ++i)
        a.registerPatient(QStringLiteral("Patient %1").arg(i));

    // The second upload fails: the first batch stays uploaded, the rest pending.
    FakeDriveServer::Fault refused = *FakeDriveServer::parseFault(QStringLiteral("403"));
    // Limits the fault to uploads, so that a GET made in between does not use it up.
    refused.method = "POST";
    // The first upload goes through; the second is refused.
    int uploads = 0;
    // The fault is added when the second POST is seen and already applies to that request. Queued
    // before the flush, it would hit the first upload and leave all 450 rows pending.
    drive.setRequestObserver([&](const LocalHttpsRequest& request) {
        if (request.method == "POST" && ++uploads == 2)
            drive.pushFault(refused);
    });
    const std::optional<QString> failed = a.sync->flushPendingEvents();
    drive.setRequestObserver(nullptr);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(a.sync->lastUploadError(), failed);
    // 450 minus the 200 of the first segment. Rows are marked as uploaded batch by batch, so a
    // later failure does not undo an earlier batch.
    EXPECT_EQ(a.count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE status = 'pending'")), 250);
    EXPECT_EQ(a.sync->pendingEventCount(), 250);

    EXPECT_EQ(a.sync->flushPendingEvents(), std::nullopt);
    QList<int> counts;
    for (const FakeDriveServer::File& f : filesOfKind(QStringLiteral("drive_sync_segment")))
        counts.append(property(f, QStringLiteral("event_count")).toInt());
    // The second flush starts with the 250 rows that were left and sends 200 and 50. The first
    // batch is not sent again.
    EXPECT_EQ(counts, (QList<int>{200, 200, 50}));
    EXPECT_EQ(a.count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE status = 'pending'")), 0);
}

TEST_F(DriveEventSyncTest, ARevokedLeaseMidFlushLeavesRowsPendingAndTheRepeatArrivesAsDuplicates)
{
    Device& a = device(QStringLiteral("DEVA0001"));
    Device& b = device(QStringLiteral("DEVB0002"));
    a.registerPatient(QStringLiteral("Meera Iyer"));
    a.registerPatient(QStringLiteral("Sunil Das"));

    // The lease goes while the segment is on its way: it lands on Drive, the rows stay pending.
    drive.setRequestObserver([&](const LocalHttpsRequest& request) {
        if (request.method == "POST")
            a.lease.revoke();
    });
    EXPECT_EQ(a.sync->flushPendingEvents(), std::nullopt) << "a lapsed lease ends the flush quietly";
    drive.setRequestObserver(nullptr);
    EXPECT_EQ(filesOfKind(QStringLiteral("drive_sync_segment")).size(), 1);
    EXPECT_EQ(a.count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE status = 'pending'")), 2);
    // A pull without a lease throws, whereas the flush above returned no error.
    EXPECT_THROW(a.sync->pullRemoteEvents(), ClinicalTransportAuthorizationRequired);

    // The service is stopped and started again to work under a valid lease. The outbox lives in
    // the database, so the two rows are still there to send.
    a.sync->dispose();
    a.start();
    ASSERT_EQ(a.sync->flushPendingEvents(), std::nullopt);
    EXPECT_EQ(filesOfKind(QStringLiteral("drive_sync_segment")).size(), 2) << "uploaded again in a new segment";
    EXPECT_EQ(a.count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE status = 'pending'")), 0);

    tick();
    const DriveSyncResult pulled = b.sync->pullRemoteEvents();
    // Two events in each of two segments make four. The repeated ones kept their event ids, and
    // that lets B apply each patient once although the segment ids differ.
    EXPECT_EQ(pulled.newEvents, 4);
    EXPECT_EQ(pulled.appliedEvents, 2);
    EXPECT_EQ(pulled.skippedEvents, 2) << "the repeated events are duplicates";
    EXPECT_EQ(b.patients(), 2);
}

TEST_F(DriveEventSyncTest, JunkIsPoisonButACorruptObjectHoldsFiveTimesAndAMissingKeyHoldsUntilItArrives)
{
    Device& b = device(QStringLiteral("DEVB0002"));
    // The file cannot be opened at all, so it is passed on the first pull. Retrying would not
    // help, and holding for it would block the probe that follows.
    putRaw("this is not a drive object");
    tick();
    putSegment({probe(QStringLiteral("DEVA0001"))});
    tick();
    const DriveSyncResult first = b.sync->pullRemoteEvents();
    EXPECT_EQ(first.poisonFiles, 1);
    EXPECT_EQ(first.failedEvents, 0);
    EXPECT_EQ(first.skippedEvents, 1) << "the probe after the junk is read";
    EXPECT_EQ(quarantined(b, QStringLiteral("undecodable_file")), 1);
    const std::optional<Instant> passed = cursorOf(b);
    ASSERT_TRUE(passed);

    // A drive-v4 segment altered on the way fails authentication although B holds its key.
    tick(5);
    putSegment({probe(QStringLiteral("DEVA0001"))}, 1, true);
    // Each of the first four pulls reads the file again, reports one failure and leaves the cursor
    // where it was. The fifth gives up, counts the file as poison and lets the cursor move on.
    for (int pull = 1; pull <= 4; ++pull) {
        tick();
        const DriveSyncResult held = b.sync->pullRemoteEvents();
        EXPECT_EQ(held.failedEvents, 1) << pull;
        EXPECT_EQ(cursorOf(b), passed) << "held at pull " << pull;
    }
    tick();
    const DriveSyncResult fifth = b.sync->pullRemoteEvents();
    EXPECT_EQ(fifth.poisonFiles, 1);
    EXPECT_EQ(fifth.failedEvents, 0);
    EXPECT_GT(*cursorOf(b), *passed);
    EXPECT_EQ(b.count(QStringLiteral("SELECT COUNT(*) FROM sync_quarantine WHERE error_code = 'undecodable_file' AND "
                                     "status = 'needs_attention'")),
              1);

    // A segment under an epoch B has no key for waits, however often it is read.
    const std::optional<Instant> beforeKey = cursorOf(b);
    tick(5);
    putSegment({probe(QStringLiteral("DEVA0001"))}, 2);
    // Seven pulls, more than the five after which the altered segment was given up. A missing key
    // must not use up attempts, because the events would be lost for a device that receives the
    // key later.
    for (int pull = 0; pull < 7; ++pull) {
        tick();
        EXPECT_EQ(b.sync->pullRemoteEvents().failedEvents, 1);
    }
    EXPECT_EQ(cursorOf(b), beforeKey);
    // Nothing else changes but the key. Because the cursor was held, the next pull comes across
    // the same file again and can now read it.
    b.cipher->give(2);
    tick();
    const DriveSyncResult keyed = b.sync->pullRemoteEvents();
    EXPECT_EQ(keyed.failedEvents, 0);
    EXPECT_EQ(keyed.skippedEvents, 1);
    EXPECT_GT(*cursorOf(b), *beforeKey);
}

TEST_F(DriveEventSyncTest, AFailingEventIsQuarantinedAloneAndTheRestOfItsFileApplies)
{
    Device& a = device(QStringLiteral("DEVA0001"));
    Device& b = device(QStringLiteral("DEVB0002"));
    DriveSyncEvent bad = probe(QStringLiteral("DEVA0001"));
    bad.action = QStringLiteral("upsert");
    bad.entityType = QStringLiteral("patient");
    // Version 0 is below the 1 that an event without a version gets, so the event is refused
    // before it touches a patient.
    bad.schemaVersion = 0;
    // The refused event is in a segment of its own, placed on Drive one second before the one A
    // uploads. B must get past the first file to apply the patient in the second.
    putSegment({bad});
    a.registerPatient(QStringLiteral("Farah Khan"));
    tick();
    ASSERT_EQ(a.sync->flushPendingEvents(), std::nullopt);
    tick();
    const DriveSyncResult pulled = b.sync->pullRemoteEvents();
    EXPECT_EQ(pulled.poisonFiles, 0);
    EXPECT_EQ(pulled.appliedEvents, 1);
    EXPECT_EQ(quarantined(b, QStringLiteral("unsupported_drive_schema")), 1);
    EXPECT_EQ(b.patients(), 1);
    // The refusal would be the same on each later read, so holding the position for it would gain
    // nothing.
    EXPECT_TRUE(cursorOf(b)) << "a durable quarantine does not hold the cursor";
}

// Retryable quarantines hold the pull's position, and the pull says how many held it.
TEST_F(DriveEventSyncTest, RetryableQuarantinesHoldTheCursorAndTheLogCountsThem)
{
    Device& b = device(QStringLiteral("DEVB0002"));
    QList<DriveSyncEvent> deviceOnly;
    for (const char* value : {"DEVX0001", "DEVX0002"}) {
        DriveSyncEvent e = probe(QStringLiteral("DEVA0001"));
        e.action = QStringLiteral("upsert_setting");
        e.entityType = QStringLiteral("setting");
        // A device's own id is a setting that must not travel to others. B refuses both events as
        // setting_not_shared, and this is a quarantine that may be retried, unlike the unsupported
        // version above.
        e.entityId = QStringLiteral("device_id");
        e.payload = JsonObject{{QStringLiteral("key"), QStringLiteral("device_id")},
                               {QStringLiteral("value"), QString::fromLatin1(value)}};
        // Each probe has its own id, so the two events make two quarantine rows although they name
        // the same setting.
        deviceOnly.append(e);
    }
    putSegment(deviceOnly);
    tick();
    const std::optional<Instant> before = cursorOf(b);

    std::mutex mutex;
    QStringList lines;
    DebugLog::setSink([&](const QString& line) {
        // The sink may be called from whichever thread writes a log line, so the list is guarded.
        std::lock_guard lock(mutex);
        lines.append(line);
    });
    DebugLog::setEnabled(true);
    const DriveSyncResult pulled = b.sync->pullRemoteEvents();
    // The sink refers to the local mutex and list. It must be taken out before they go out of
    // scope, and before the test reads the list without the lock.
    DebugLog::setEnabled(false);
    DebugLog::setSink(nullptr);

    // A quarantined event is not counted as failed, yet it still holds the cursor. Checking
    // failedEvents alone would not show that the position stayed.
    EXPECT_EQ(pulled.failedEvents, 0);
    EXPECT_EQ(quarantined(b, QStringLiteral("setting_not_shared")), 2);
    EXPECT_EQ(cursorOf(b), before) << "nothing saved";
    EXPECT_TRUE(lines.contains(
        QStringLiteral("[DriveSync] Keeping Drive cursors unchanged after 2 retryable quarantined event(s)")))
        << lines.join(u'\n').toStdString();
}

TEST_F(DriveEventSyncTest, AnExpiredPageTokenBootstrapsWithinTheSamePull)
{
    Device& a = device(QStringLiteral("DEVA0001"));
    Device& b = device(QStringLiteral("DEVB0002"));
    a.registerPatient(QStringLiteral("Vikram Sethi"));
    ASSERT_EQ(a.sync->flushPendingEvents(), std::nullopt);
    tick();
    ASSERT_EQ(b.sync->pullRemoteEvents().appliedEvents, 1);
    const QString token = DriveSyncPositions(*b.service).loadPageToken();

    // The saved token no longer works, but the cursor is still there. The pull has to notice this,
    // fall back to the scan and save a new token without reporting a failure to the caller.
    drive.expirePageTokens();
    tick();
    a.registerPatient(QStringLiteral("Lata Menon"));
    ASSERT_EQ(a.sync->flushPendingEvents(), std::nullopt);
    tick();
    const DriveSyncResult pulled = b.sync->pullRemoteEvents();
    // One event and not two: the earlier registration lies before the cursor, so the fallback does
    // not start from the beginning.
    EXPECT_EQ(pulled.appliedEvents, 1) << "the scan reads the files newer than the cursor";
    EXPECT_EQ(b.patients(), 2);
    EXPECT_NE(DriveSyncPositions(*b.service).loadPageToken(), token);
}

TEST_F(DriveEventSyncTest, AThirdDeviceReadsTheNewestSnapshotAndTheLaterSegments)
{
    Device& a = device(QStringLiteral("DEVA0001"));
    // 401 events fill two segments of 200 and leave one over, so three early segments exist. The
    // snapshot is split into three parts as well.
    for (int i = 0; i < 401; ++i)
        a.registerPatient(QStringLiteral("Early %1").arg(i));
    ASSERT_EQ(a.sync->flushPendingEvents(), std::nullopt);
    tick();
    const DriveSnapshotPublishResult published = a.sync->publishDriveSnapshot();
    ASSERT_EQ(published.status, QStringLiteral("published"));
    EXPECT_EQ(published.parts, 3);
    const QList<FakeDriveServer::File> parts = filesOfKind(QStringLiteral("drive_sync_snapshot"));
    ASSERT_EQ(parts.size(), 3);
    // Each part carries the total and the time covered, so any one of them tells a reader how many
    // belong together and which segments the snapshot replaces.
    for (const FakeDriveServer::File& part : parts) {
        EXPECT_EQ(property(part, QStringLiteral("part_count")), QStringLiteral("3"));
        EXPECT_EQ(property(part, QStringLiteral("covers_through")), published.coveredThrough->toIsoString());
    }
    tick();
    a.registerPatient(QStringLiteral("Late one"));
    ASSERT_EQ(a.sync->flushPendingEvents(), std::nullopt);

    tick();
    Device& c = device(QStringLiteral("DEVC0003"));
    const DriveSyncResult pulled = c.sync->pullRemoteEvents();
    // Without the snapshot's coverage C would read all seven files: three parts, three early
    // segments and the late one.
    EXPECT_EQ(pulled.scannedFiles, 4) << "three parts and the one later segment; the early segments are covered";
    // The 401 patients of the snapshot and the late one.
    EXPECT_EQ(c.patients(), 402);
}

TEST_F(DriveEventSyncTest, ManualSyncPulsesTheOtherDevicesAndTheyPullAtOnce)
{
    Device& a = device(QStringLiteral("DEVA0001"));
    Device& b = device(QStringLiteral("DEVB0002"));
    tick();
    (void)b.sync->pullRemoteEvents();  // B is on the change feed

    a.registerPatient(QStringLiteral("Neha Joshi"));
    // Uploads first and then announces it. The pulse it returns is what the test hands to B in
    // place of the LAN.
    const DriveManualSyncResult manual = a.sync->forceManualSync();
    EXPECT_TRUE(manual.pulseSent);
    EXPECT_EQ(manual.pulse.value(QStringLiteral("reason")).toString(), QStringLiteral("manual_sync"));

    // Over the LAN the same pulse reaches B: a pull 0-2 s later.
    b.sync->handleExternalSyncPulse(manual.pulse);
    // The pulse arms a timer and does not pull within the call. Timers here run only when fired,
    // so the patient cannot appear on B before the fire below.
    const std::optional<HeldTimers::Armed> armed = b.timers->armed(Slot::pulse);
    ASSERT_TRUE(armed);
    EXPECT_LE(armed->delay.count(), 2000);
    tick();
    ASSERT_TRUE(b.timers->fire(Slot::pulse));
    EXPECT_EQ(b.patients(), 1);
    // The same pulse again (or one of B's own) is ignored.
    b.sync->handleExternalSyncPulse(manual.pulse);
    // Firing emptied the slot, so an armed timer here would mean that the repeat had been
    // accepted.
    EXPECT_FALSE(b.timers->armed(Slot::pulse));
}

// A pulse is pulled for only when it names this device's clinic and Drive account. One that
// names another Drive account (or reaches a device without one) is not pulled for: it starts a
// refresh of this device's registry entry and of the clinic's device list on a worker, and the
// pulse is handled without waiting for it.
TEST_F(DriveEventSyncTest, APulseFromAnotherDriveAccountRefreshesTheDeviceListInsteadOfPulling)
{
    Device& b = device(QStringLiteral("DEVB0002"));
    const QString own = QStringLiteral("reception@clinic.in");
    b.service->saveSetting(QStringLiteral("google_drive_account_email"), own);
    std::atomic<int> refreshes{0};
    b.refreshCloudDevices = [&refreshes] { ++refreshes; };
    int pulseNumber = 0;
    // Each call gives a new pulse_id, since a pulse seen before would be ignored and prove nothing
    // about the account. Leaving out the account omits the field altogether, and another clinic
    // code changes the license hash.
    const auto pulse = [&](const std::optional<QString>& account, const QString& clinicCode = kClinicCode) {
        JsonObject p{{QStringLiteral("pulse_id"), JsonValue(QStringLiteral("pulse-%1").arg(++pulseNumber))},
                     {QStringLiteral("source_device_id"), JsonValue(QStringLiteral("DEVA0001"))},
                     {QStringLiteral("license_hash"), JsonValue(DriveObjectNames::clinicNamespaceHash(clinicCode))}};
        if (account)
            p.insert(QStringLiteral("drive_account_hash"), JsonValue(GoogleDriveSyncService::driveAccountHash(*account)));
        return p;
    };

    // Pulses that end before the account is looked at, or that pass it: no refresh.
    struct Case {
        const char* name;
        JsonObject pulse;
        bool pulled;
    };
    const Case passing[] = {
        {"this device's account", pulse(own), true},
        {"no account named", pulse(std::nullopt), true},
        {"another clinic on another account", pulse(QStringLiteral("other@clinic.in"), QStringLiteral("OTHER9")), false},
    };
    for (const Case& c : passing) {
        SCOPED_TRACE(c.name);
        tick();
        b.sync->handleExternalSyncPulse(c.pulse);
        EXPECT_EQ(b.timers->armed(Slot::pulse).has_value(), c.pulled);
        if (c.pulled) {
            // Firing empties the slot, so the next case does not find it still armed from this
            // one.
            ASSERT_TRUE(b.timers->fire(Slot::pulse));
        }
    }
    // The third pulse names another account too, yet starts no refresh: the clinic is compared
    // first, and another clinic's pulse ends there.
    EXPECT_EQ(refreshes.load(), 0);

    // Another account: the refresh starts, and the pulse returns while it is still running. A
    // second such pulse meanwhile shares the running refresh.
    std::promise<void> entered;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    // Holds the worker inside the refresh until the test lets it go. A second run of this function
    // would set the entered promise twice and throw, so the shared refresh is checked here as well
    // as by the count.
    b.refreshCloudDevices = [&] {
        ++refreshes;
        entered.set_value();
        // Bounded, so that a pulse that wrongly waited for the refresh fails below instead of
        // hanging.
        (void)released.wait_for(std::chrono::seconds(60));
        finished = true;
    };
    b.sync->handleExternalSyncPulse(pulse(QStringLiteral("other@clinic.in")));
    EXPECT_FALSE(finished.load()) << "the pulse waited for the refresh";
    // Waits until the worker is really inside the refresh, so that the second pulse is sure to
    // arrive while it is running.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    b.sync->handleExternalSyncPulse(pulse(QStringLiteral("other@clinic.in")));
    EXPECT_FALSE(b.timers->armed(Slot::pulse)) << "another account's pulse is not pulled for";
    // Must come before the service is destroyed, because the destruction waits for the worker and
    // would otherwise sit out the 60 seconds.
    release.set_value();
    b.sync.reset();  // ends once the refresh has ended
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(refreshes.load(), 1);

    // A device without a Drive account refreshes too, and a refresh that fails goes no further
    // than its worker.
    Device& c = device(QStringLiteral("DEVC0003"));
    std::promise<void> failed;
    c.refreshCloudDevices = [&failed] {
        failed.set_value();
        throw StateError(QStringLiteral("registry_runtime_unavailable"));
    };
    // C has no account saved, so a pulse that names one cannot match.
    c.sync->handleExternalSyncPulse(pulse(own));
    EXPECT_EQ(failed.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // A pulse without an account is accepted even here. It starts no refresh, so the promise in
    // the failing function is not set a second time.
    c.sync->handleExternalSyncPulse(pulse(std::nullopt));
    EXPECT_TRUE(c.timers->armed(Slot::pulse)) << "the failed refresh leaves the service working";
}

TEST_F(DriveEventSyncTest, TheScheduleBacksOffOnFailuresAndActivityBringsThePullForward)
{
    Device& a = device(QStringLiteral("DEVA0001"));
    // Starting the device already armed both timers. The held timers show the delay without any
    // waiting.
    std::optional<HeldTimers::Armed> pull = a.timers->armed(Slot::pull);
    ASSERT_TRUE(pull);
    EXPECT_EQ(pull->delay.count(), 2000) << "the first pull after a start";
    ASSERT_TRUE(a.timers->armed(Slot::flush));
    EXPECT_EQ(a.timers->armed(Slot::flush)->delay.count(), 5000);
    EXPECT_TRUE(a.timers->armed(Slot::flush)->periodic);

    a.service->saveSetting(QStringLiteral("clinic_code"), QString());  // every pull fails
    for (int failures = 1; failures <= 3; ++failures) {
        ASSERT_TRUE(a.timers->fire(Slot::pull));
        EXPECT_EQ(a.sync->consecutivePullFailures(), failures);
        // 15 s doubled for each failure: 30, 60 and 120 s. The clock does not move in the loop, so
        // the device does not count as idle and the base stays at 15.
        EXPECT_EQ(a.timers->armed(Slot::pull)->delay.count(), (15 << failures) * 1000);
    }
    a.service->saveSetting(QStringLiteral("clinic_code"), kClinicCode);
    ASSERT_TRUE(a.timers->fire(Slot::pull));
    // One successful pull clears the whole count, not one step of it, and the delay falls straight
    // back to 15 s.
    EXPECT_EQ(a.sync->consecutivePullFailures(), 0);
    EXPECT_EQ(a.timers->armed(Slot::pull)->delay.count(), 15'000);

    tick(61);
    a.sync->reportUserActivity();
    // The armed pull is replaced by an earlier one: the 15 s shown above become 2.
    EXPECT_EQ(a.timers->armed(Slot::pull)->delay.count(), 2000);

    a.sync->dispose();
    EXPECT_FALSE(a.timers->armed(Slot::pull));
    EXPECT_FALSE(a.timers->armed(Slot::flush));
}

TEST_F(DriveEventSyncTest, ForgottenPositionsBootstrapAndOthersRowsNeverCountAsThisDevicesUploads)
{
    Device& a = device(QStringLiteral("DEVA0001"));
    Device& b = device(QStringLiteral("DEVB0002"));
    a.registerPatient(QStringLiteral("Ravi Kumar"));
    ASSERT_EQ(a.sync->flushPendingEvents(), std::nullopt);
    tick();
    ASSERT_EQ(b.sync->pullRemoteEvents().appliedEvents, 1);

    // What B applied is kept as uploaded history under A's id; B itself owes Drive nothing.
    EXPECT_EQ(b.count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE source_device_id = 'DEVA0001'")), 1);
    P2PSyncManager lan(b.lease, nullptr, [] { return QString(); });
    LocalManualSyncPort port(*b.service, *b.auth, *b.sync, lan);
    EXPECT_EQ(port.pendingDriveEventCount(), 0);
    b.registerPatient(QStringLiteral("Own row"));
    EXPECT_EQ(port.pendingDriveEventCount(), 1) << "this device's own row waits for upload";
    // A row parked as failed is not retried by a sync: it is not a pending upload, and a run
    // that leaves only it behind does not say that one upload is pending.
    b.db()->execute(QStringLiteral("UPDATE drive_outbox SET status = 'failed' WHERE source_device_id = 'DEVB0002'"));
    EXPECT_EQ(port.pendingDriveEventCount(), 0);
    // The empty count is passed in as it stands after the row was parked, and the message then
    // ends without a word about pending uploads.
    EXPECT_EQ(ManualSyncRun::compose({}, 1, port.pendingDriveEventCount(), 1, {}).message,
              QStringLiteral("Sync complete: 0 applied, 0 scanned. Active devices notified."));

    // A restore forgets the positions: the next pull scans the folder again.
    DriveSyncPositions(*b.service).clear();
    EXPECT_FALSE(cursorOf(b));
    EXPECT_TRUE(DriveSyncPositions(*b.service).loadPageToken().isEmpty());
    tick();
    const DriveSyncResult again = b.sync->pullRemoteEvents();
    // The one file is A's segment. B's own row was parked as failed and has not been uploaded.
    EXPECT_EQ(again.scannedFiles, 1);
    EXPECT_EQ(again.skippedEvents, 1) << "already applied";
    EXPECT_TRUE(cursorOf(b));
}

TEST_F(DriveEventSyncTest, TwoDevicesWritingAtRandomConvergeThroughDriveAlone)
{
    Device& a = device(QStringLiteral("DEVA0001"));
    Device& b = device(QStringLiteral("DEVB0002"));
    // The seed is fixed and the engine's numbers are laid down by the C++ standard. Using the
    // remainder instead of a library distribution keeps the sequence the same on each platform, so
    // a failure can be repeated.
    std::mt19937 random(20261216);
    const auto dump = [](Device& d) {
        QStringList rows;
        // Rows are ordered by patient number so that the two lists can be compared directly. A
        // missing mobile number and an empty one count as equal.
        for (const SqlRow& r : d.db()->query(QStringLiteral("SELECT patient_number, patient_name, COALESCE(mobile_number, '') "
                                                            "FROM patients WHERE deleted_at IS NULL ORDER BY patient_number")))
            rows.append(r.at(0).toText() + u'|' + r.at(1).toText() + u'|' + r.at(2).toText());
        return rows;
    };
    const auto numbers = [](Device& d) {
        QStringList out;
        for (const SqlRow& r : d.db()->query(QStringLiteral("SELECT patient_number FROM patients WHERE deleted_at IS NULL")))
            out.append(r.at(0).toText());
        return out;
    };
    for (int step = 0; step < 120; ++step) {
        Device& d = (random() % 2) ? a : b;
        const QStringList known = numbers(d);
        // A device that knows no patient yet has nothing to edit and must register one; this also
        // keeps the remainder below from dividing by zero. Otherwise about one step in three
        // registers and the rest edit.
        if (known.isEmpty() || random() % 3 == 0) {
            // The number is padded by its base, so step 5 gives 9810000005, ten digits and
            // different for each step.
            d.registerPatient(QStringLiteral("Patient %1").arg(step), QStringLiteral("98%1").arg(10'000'000 + step));
        } else {
            SyncStoredRow edit{{QStringLiteral("patient_number"), known.at(int(random() % known.size()))},
                               {QStringLiteral("patient_name"), QStringLiteral("Edited %1").arg(step)}};
            (void)d.service->patients().upsertPatient(edit);
        }
        // Moves the time at each step, so that no two edits are made at the same instant.
        tick();
        if (random() % 4 == 0)
            ASSERT_EQ(d.sync->flushPendingEvents(), std::nullopt);
        if (random() % 5 == 0)
            (void)d.sync->pullRemoteEvents();
    }
    // Two rounds are needed. In the first, A pulls before B has flushed, so B's last changes reach
    // A in the second.
    for (int round = 0; round < 2; ++round)
        for (Device* d : {&a, &b}) {
            tick();
            ASSERT_EQ(d->sync->flushPendingEvents(), std::nullopt);
            tick();
            const DriveSyncResult r = d->sync->pullRemoteEvents();
            EXPECT_EQ(r.failedEvents, 0);
        }
    EXPECT_EQ(dump(a), dump(b));
    // Two empty lists would also be equal; this shows that there was something to compare.
    EXPECT_GT(dump(a).size(), 10);
}

namespace {
TEST_F(DriveEventSyncTest, PullsListTheClinicsMediaQueueAnErasedPatientsCopiesAndTellMediaRecovery)
{
    const ClinicalDriveBindingIdentity clinicBinding{QStringLiteral("https://accounts.google.com"), QStringLiteral("104"), 2};
    Device& b = device(QStringLiteral("DEVB0002"));
    // The binding has to be in place when the service starts, so the device is stopped, loses its
    // lease, gets the clinic's binding and is started again.
    b.sync->dispose();
    b.lease.revoke();
    b.binding = clinicBinding;
    b.start();
    // Records P7 as erased directly in the table, as if the erasure had reached this device
    // earlier. P8 has no such row and serves as the counterpart.
    b.db()->execute(QStringLiteral("INSERT INTO patient_erasure_barriers (tenant_namespace, patient_id, erased_at, version, "
                                   "source_device_id, event_id) VALUES (?, 'P7', '2026-12-14T08:00:00.000000Z', '1', "
                                   "'DEVA0001', 'evt-erase-7')"),
                    {kTenant});
    const QString face = QStringLiteral("CLINIC7/P7/2026-12-15/images/face.jpg");
    const QString smile = QStringLiteral("CLINIC7/P8/2026-12-15/images/smile.jpg");
    const auto putMedia = [&](const QString& path) {
        // The object has no properties and its content is a plain word, so the pull has just the
        // name to recognise it by.
        drive.putFile(kAccount, DriveObjectNames::driveNameForLogical(MediaBackupLocator::current(path, kClinicCode)), {},
                      QByteArray("sealed"));
    };
    const auto queued = [&](const QString& path) {
        return b.count(QStringLiteral("SELECT COUNT(*) FROM patient_erasure_media_queue WHERE path = ?"), {path});
    };
    putMedia(smile);
    putMedia(face);
    putSegment({probe(QStringLiteral("DEVA0001"))});

    // The bootstrap scan lists every media object: the erased patient's copy is queued for
    // deletion, the live patient's is not, and media recovery hears of it.
    tick();
    const DriveSyncResult first = b.sync->pullRemoteEvents();
    EXPECT_EQ(first.failedEvents, 0);
    EXPECT_EQ(queued(face), 1);
    EXPECT_EQ(queued(smile), 0);
    // At least one, because the test does not depend on how often one pull signals.
    EXPECT_GE(b.mediaSignals.load(), 1);
    EXPECT_FALSE(DriveSyncPositions(*b.service).loadPageToken().isEmpty());

    // A media object that arrives later comes through the change feed.
    b.db()->execute(QStringLiteral("DELETE FROM patient_erasure_media_queue"));
    const int before = b.mediaSignals.load();
    putMedia(QStringLiteral("CLINIC7/P7/2026-12-15/images/side.jpg"));
    tick();
    (void)b.sync->pullRemoteEvents();
    EXPECT_EQ(queued(QStringLiteral("CLINIC7/P7/2026-12-15/images/side.jpg")), 1);
    EXPECT_GT(b.mediaSignals.load(), before);

}
}  // namespace


// A device whose roster does not list the sender yet (approved after the last read) refuses the
// sender's records from Drive as "admission_unknown_device" and holds them, although the pull
// moves past them; once the roster lists the sender they are applied without Drive being read
// again.
TEST_F(DriveEventSyncTest, RecordsOfADeviceTheRosterDoesNotListYetAreHeldAndAppliedOnceItDoes)
{
    // Built by hand because the helper hands out the shared roster, which lists B already. This
    // roster lists just A itself.
    auto before = std::make_shared<Peers>(QSet<QString>{"DEVA0001"});
    devices.push_back(std::make_unique<Device>(dir.path() + QStringLiteral("/a"), QStringLiteral("DEVA0001"), clock, before, drive));
    Device& a = *devices.back();
    Device& b = device(QStringLiteral("DEVB0002"));
    b.registerPatient(QStringLiteral("Meera Iyer"), QStringLiteral("9876505678"));
    b.registerPatient(QStringLiteral("Arjun Nair"));
    ASSERT_EQ(b.sync->flushPendingEvents(), std::nullopt);

    tick();
    const DriveSyncResult refused = a.sync->pullRemoteEvents();
    // The events were read and refused, not skipped: both are kept in quarantine and held for a
    // later try.
    EXPECT_EQ(refused.appliedEvents, 0);
    EXPECT_EQ(a.patients(), 0);
    EXPECT_EQ(quarantined(a, QStringLiteral("admission_unknown_device")), 2);
    EXPECT_EQ(a.service->inboundApply().heldAdmissionRefusals(), 2);
    // The position has moved past the segment, so Drive will not deliver these events again
    // through the normal pull. What was held locally is the way they can still be applied.
    ASSERT_TRUE(cursorOf(a).has_value()) << "the refusal does not hold the pull's position";

    // The roster now lists B (what the roster's change does in the program).
    before->add(QStringLiteral("DEVB0002"));
    const int requestsBefore = drive.requestCount();
    // Returns how many held events were taken up again. The patients may appear a little later,
    // hence the wait on the next line.
    EXPECT_EQ(a.service->inboundApply().retryAdmissionRefusals(), 2);
    ASSERT_TRUE(waitUntil([&] { return a.patients() == 2; }));
    EXPECT_EQ(drive.requestCount(), requestsBefore) << "applied from what was held, not read from Drive again";
    EXPECT_EQ(a.service->inboundApply().heldAdmissionRefusals(), 0);
    // The quarantine rows stay and change their status, so the refusal can still be traced.
    EXPECT_EQ(a.count(QStringLiteral("SELECT COUNT(*) FROM sync_quarantine WHERE status = 'resolved'")), 2);

    // The next pull sees nothing new, and nothing is applied twice.
    tick();
    EXPECT_EQ(a.sync->pullRemoteEvents().appliedEvents, 0);
    EXPECT_EQ(a.patients(), 2);
}
