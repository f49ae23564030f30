// Patient writes carried from device A to device B through Drive's stand-in, beside a reference
// in the same run. Ours: A flushes its outbox (sealed segments of 200 events, uploaded through
// the Drive client) and a fresh B pulls (bootstrap listing, downloads, opening, apply). The
// reference: curl uploading and downloading the same segment bytes against the same stand-in
// (one process for all of its requests), plus a fresh device C applying the same events
// straight from A's outbox rows (inbound adapter and applySyncEvent, no Drive at all). Rounds
// alternate which side goes first (ours in round 1, whose segments curl then moves); each round starts from the same state (A's rows pending
// again, the stand-in emptied, new receiving devices). Prints per-round seconds, the medians
// and the ratio ours / (curl + apply).
//
//   drive_sync_bench [patients] [rounds]   (default 10000 3)
#include "services/drive/drive_sync_devices.h"

#include "runtime/json_reader.h"
#include "services/clinical_resources/clinical_resource_support.h"
#include "services/drive/drive_object_names.h"
#include "services/local_db/local_db_inbound_apply.h"
#include "services/local_db/local_db_read_binding.h"
#include "services/sync/authenticated_sync_context.h"
#include "services/sync/default_sync_inbound_adapter.h"
#include "services/sync/sync_event_codec.h"
#include "services/sync/sync_inbound_quarantine.h"
#include "storage/sql_row.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

using namespace drivesync;

namespace {

// The list is taken by value, so sorting leaves the caller's order alone. An even count gives the
// upper of the two middle values, not their mean: with 4 values it returns index 2. An empty list,
// as after zero rounds, gives 0.
double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v.at(v.size() / 2);
}

// Turns A's stored outbox rows back into event records, so the reference can apply the same writes
// without any segment or download. Rows with no version are left out, and the column numbers below
// follow the order of the SELECT list.
QList<SyncEventRecord> outboxEvents(Device& d)
{
    QList<SyncEventRecord> events;
    // created_at sets the order and rowid settles ties, so rows written at the same instant still
    // come back in a fixed order.
    for (const SqlRow& r : d.db()->query(QStringLiteral(
             "SELECT id, entity_type, entity_id, action, version, source_device_id, payload FROM drive_outbox "
             "WHERE version IS NOT NULL ORDER BY created_at, rowid"))) {
        const JsonReader::Result payload = JsonReader::read(r.at(6).toText().toUtf8());
        events.append(SyncEventRecord(r.at(0).toText(), SyncEntityType::parse(r.at(1).toText()), r.at(2).toText(),
                                      SyncAction::parse(r.at(3).toText()), SyncVersion::parse(r.at(4).toText()),
                                      r.at(5).toText(), 3, payload.value));
    }
    return events;
}

// The reference apply: every event of A handed to C as the LAN path hands it, one apply each.
int applyStraight(const QString& fromId, const QList<SyncEventRecord>& events, Device& to,
                  const std::shared_ptr<Peers>& peers, const std::shared_ptr<SettableClock>& clock)
{
    DefaultSyncInboundAdapter adapter{clock, ClinicalResourceSupport::dentalSupportTable()};
    int applied = 0;
    for (const SyncEventRecord& e : events) {
        // The fields are built anew for each event because they are moved into the context below
        // and cannot be used again.
        AuthenticatedSyncContext::Fields f;
        f.transport = SyncTransport::drive;
        f.primaryTenantNamespace = kTenant;
        f.acceptedTenantNamespaces = {kTenant};
        f.legacyEpochUnit = SyncEpochUnit::rejectNumeric;
        f.admissionRegistry = peers;
        f.sourceTimestamp = clock->now();
        const auto prepared = adapter.prepareV2(AuthenticatedSyncContext(std::move(f)), SyncEventCodec::encodeV2(e));
        // The adapter returns a variant. Anything but a prepared event is passed over and not
        // counted, which leaves the total short and makes the caller's comparison with the patient
        // count end the run.
        const auto* event = std::get_if<PreparedSyncEvent>(&prepared);
        if (!event)
            continue;
        // The quarantine key joins the sender and the event id, as in "DEVA0001:" followed by the
        // id. The writer's lambda holds its own share of the clock.
        const SyncApplyResult result = to.service->inboundApply().applySyncEvent(
            event->record,
            SyncInboundQuarantine::writer(event->record.id(), kTenant, fromId + u':' + e.id(), QStringLiteral("drive_event"),
                                          [clock] { return clock->now(); }),
            to.service->captureReadBinding(), event->policy);
        // Any other outcome adds nothing, so the result counts events that really changed C, not
        // events that were tried.
        if (result.outcome() == SyncApplyOutcome::applied)
            ++applied;
    }
    return applied;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int patients = argc > 1 ? std::atoi(argv[1]) : 10'000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    QTemporaryDir dir;
    auto clock = std::make_shared<SettableClock>();
    clock->set(Instant::fromUtc(2026, 12, 15, 9));
    const TestCertificateAuthority& authority = TestCertificateAuthority::shared();
    FakeDriveServer drive(authority, standInOptions(clock.get()));
    // Every device id of the run has to be in this set before Peers is built from it. The ids must
    // be spelled as ours and reference spell them, with the round padded to four digits: round 2
    // uses DEVB0002 and DEVC0002.
    QSet<QString> ids{QStringLiteral("DEVA0001")};
    for (int r = 0; r <= rounds; ++r)
        ids << QStringLiteral("DEVB%1").arg(r, 4, 10, QLatin1Char('0')) << QStringLiteral("DEVC%1").arg(r, 4, 10, QLatin1Char('0'));
    auto peers = std::make_shared<Peers>(ids);

    Device a(dir.path() + QStringLiteral("/a"), QStringLiteral("DEVA0001"), clock, peers, drive);
    std::fprintf(stderr, "registering %d patients on A...\n", patients);
    // Each patient gets a distinct ten-digit number: i = 0 gives 9800000000 and i = 1 gives
    // 9800000001.
    for (int i = 0; i < patients; ++i)
        a.registerPatient(QStringLiteral("Patient %1").arg(i), QStringLiteral("9%1").arg(800'000'000 + i));
    clock->set(clock->now().plusSeconds(1));
    // Read once, before any round. A registers nobody afterwards and resetA changes only the
    // status, which is not among the columns read, so each reference applies the same list.
    const QList<SyncEventRecord> events = outboxEvents(a);

    // Deletes through A's client, by logical name, so a file whose Drive name has no logical form
    // stays. Both sides call it before their timers start, which keeps the deletions out of the
    // figures.
    const auto emptyStandIn = [&] {
        for (const FakeDriveServer::File& f : drive.files(kAccount))
            if (const std::optional<QString> logical = DriveObjectNames::logicalNameFromDriveName(f.name))
                (void)a.client->deleteFile(*logical);
    };
    // Without this a later flush would find rows already sent and have little or nothing to
    // upload.
    const auto resetA = [&] { a.db()->execute(QStringLiteral("UPDATE drive_outbox SET status = 'pending'")); };

    // Ours: A's flush and a fresh B's pull.
    int round = 0;
    // Filled by the first run of ours and then kept, so each reference moves the same bytes. It is
    // empty until then, which is why ours has to run before reference.
    QStringList segmentFiles;
    const auto ours = [&]() -> double {
        resetA();
        emptyStandIn();
        // A new directory and id per round give B no memory of earlier pulls. It is built before
        // the timer starts, so creating its database is not counted.
        Device b(dir.path() + QStringLiteral("/b%1").arg(round), QStringLiteral("DEVB%1").arg(round, 4, 10, QLatin1Char('0')),
                 clock, peers, drive);
        QElapsedTimer timer;
        timer.start();
        if (const std::optional<QString> error = a.sync->flushPendingEvents()) {
            std::fprintf(stderr, "flush failed: %s\n", qPrintable(*error));
            std::exit(1);
        }
        const DriveSyncResult pulled = b.sync->pullRemoteEvents();
        const double seconds = timer.nsecsElapsed() / 1e9;
        // Registering a patient is expected to yield exactly one event, so 10000 patients must
        // give 10000 applied. A partial pull ends the run, since its time would cover less work.
        if (pulled.appliedEvents != patients || pulled.failedEvents != 0) {
            std::fprintf(stderr, "pull applied %d of %d (%d failed files)\n", pulled.appliedEvents, patients, pulled.failedEvents);
            std::exit(1);
        }
        // The segment bytes for curl, as Drive holds them.
        if (segmentFiles.isEmpty()) {
            // The time was taken above, so saving these copies costs the round nothing.
            int k = 0;
            for (const FakeDriveServer::File& f : drive.files(kAccount)) {
                const QString path = dir.path() + QStringLiteral("/segment%1").arg(k++);
                QFile out(path);
                out.open(QIODevice::WriteOnly);
                out.write(drive.content(kAccount, f.id).value_or(QByteArray()));
                segmentFiles.append(path);
            }
        }
        return seconds;
    };

    // The reference: curl moving the same bytes, then a fresh C applying the same events.
    const QString caPath = dir.path() + QStringLiteral("/ca.pem");
    {
        // The inner block closes the file at its end, so the certificate is fully on disk before
        // curl reads it.
        QFile ca(caPath);
        ca.open(QIODevice::WriteOnly);
        ca.write(authority.caCertificatePem());
    }
    const QString token = QStringLiteral("token-DEVA0001");
    const auto reference = [&]() -> double {
        emptyStandIn();
        Device c(dir.path() + QStringLiteral("/c%1").arg(round), QStringLiteral("DEVC%1").arg(round, 4, 10, QLatin1Char('0')),
                 clock, peers, drive);
        // Uploads first (each a multipart POST of one segment), then one download of each.
        const QByteArray boundary = "tovel_1_bench";
        // The bodies are written to disk before timing begins, so curl is charged for reading and
        // sending them but not for their assembly.
        QStringList bodies;
        for (int k = 0; k < segmentFiles.size(); ++k) {
            QFile in(segmentFiles[k]);
            in.open(QIODevice::ReadOnly);
            QByteArray body = "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
            // The name goes through the same mapping that emptyStandIn reverses, which lets the
            // next round find these uploads and delete them.
            body += R"({"name":")" + DriveObjectNames::driveNameForLogical(QStringLiteral("bench/ref/%1").arg(k)).toUtf8()
                    + R"(","parents":["appDataFolder"]})";
            body += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n\r\n" + in.readAll() + "\r\n--"
                    + boundary + "--";
            const QString path = segmentFiles[k] + QStringLiteral(".body");
            QFile out(path);
            out.open(QIODevice::WriteOnly);
            out.write(body);
            bodies.append(path);
        }
        QByteArray config;
        const auto request = [&](const QString& url, const QByteArray& extra) {
            // curl's "next" starts a fresh set of options, so the certificate, the header and the
            // flags are repeated for each request. The first request must have no "next" before
            // it.
            if (!config.isEmpty())
                config += "next\n";
            config += "url = \"" + url.toUtf8() + "\"\ncacert = \"" + caPath.toUtf8() + "\"\n";
            config += "header = \"Authorization: Bearer " + token.toUtf8() + "\"\nsilent\nfail\noutput = /dev/null\n" + extra;
        };
        for (const QString& body : bodies)
            request(drive.origin() + QStringLiteral("/upload/drive/v3/files?uploadType=multipart&fields=id%2Cname"),
                    "request = \"POST\"\nheader = \"Content-Type: multipart/related; boundary=" + boundary
                        + "\"\ndata-binary = \"@" + body.toUtf8() + "\"\n");
        const QString configPath = dir.path() + QStringLiteral("/up.conf");
        QFile conf(configPath);
        conf.open(QIODevice::WriteOnly);
        conf.write(config);
        // conf stays in scope while curl runs, so it is closed here to push its buffered text to
        // disk first.
        conf.close();
        QElapsedTimer timer;
        timer.start();
        QProcess up;
        up.start(QStringLiteral("curl"), {QStringLiteral("-K"), configPath});
        // -1 waits without limit; the default would give up after 30 seconds, which a large run
        // can exceed.
        up.waitForFinished(-1);
        double seconds = timer.nsecsElapsed() / 1e9;
        if (up.exitCode() != 0) {
            std::fprintf(stderr, "curl upload failed (%d)\n", up.exitCode());
            std::exit(1);
        }
        // request appends to this shared text, so the uploads must be cleared or the second curl
        // would send them again.
        config.clear();
        for (const FakeDriveServer::File& f : drive.files(kAccount))
            request(drive.origin() + QStringLiteral("/drive/v3/files/") + f.id + QStringLiteral("?alt=media"), {});
        QFile down(configPath);
        down.open(QIODevice::WriteOnly | QIODevice::Truncate);
        down.write(config);
        down.close();
        // Restarted only once the download list is written. The curl total is therefore two
        // process runs, uploads then downloads, with the preparation between them left out.
        timer.restart();
        QProcess get;
        get.start(QStringLiteral("curl"), {QStringLiteral("-K"), configPath});
        get.waitForFinished(-1);
        const double curlSeconds = seconds + timer.nsecsElapsed() / 1e9;
        if (get.exitCode() != 0) {
            std::fprintf(stderr, "curl download failed (%d)\n", get.exitCode());
            std::exit(1);
        }
        timer.restart();
        // C is fed straight from the list in memory, so this time holds only adapting and
        // applying.
        const int applied = applyStraight(a.id, events, c, peers, clock);
        const double applySeconds = timer.nsecsElapsed() / 1e9;
        if (applied != patients) {
            std::fprintf(stderr, "reference applied %d of %d\n", applied, patients);
            std::exit(1);
        }
        std::printf("  reference: curl %.2f s + apply %.2f s\n", curlSeconds, applySeconds);
        return curlSeconds + applySeconds;
    };

    // Round 1 runs ours first: its flush leaves the segment bytes that curl moves.
    QList<double> oursSeconds;
    QList<double> referenceSeconds;
    QList<double> ratios;
    // This advances the outer round, which both lambdas capture by reference to name their devices
    // and directories. A new variable declared here would leave them at 0, and each round would
    // reopen the same stores.
    for (round = 1; round <= rounds; ++round) {
        double o = 0;
        double r = 0;
        // Odd rounds start with ours and even ones with reference, so with 3 rounds the order is
        // ours, reference, ours. Round 1 has to be odd because it supplies the segment files.
        if (round % 2) {
            o = ours();
            r = reference();
        } else {
            r = reference();
            o = ours();
        }
        oursSeconds << o;
        referenceSeconds << r;
        // Ratios are kept per round and their median is printed, which can differ from the ratio
        // of the medians: 3/2, 4/4 and 2/4 have a median of 1.0, while the median times 3 and 4
        // would give 0.75.
        ratios << o / r;
        std::printf("round %d: ours %.2f s, reference %.2f s, ratio %.2f\n", round, o, r, o / r);
        // Flushed so that progress shows after each round even when the output goes to a pipe.
        std::fflush(stdout);
    }
    std::printf("%d patient writes in %lld segments, A to B through the stand-in\n", patients,
                static_cast<long long>(segmentFiles.size()));
    std::printf("median: ours %.2f s, reference %.2f s; median ratio %.2f (target <= 1.5)\n", median(oursSeconds),
                median(referenceSeconds), median(ratios));
    return 0;
}
