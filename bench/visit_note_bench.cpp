// The visit note's writes and its summary page, each beside the baseline it must stay close to,
// in one run:
//  - saving and signing a note (two local commits, each with its row change and sync event),
//    beside a bare UPDATE of the same row's four boxes on the same encrypted clinic database
//    (goal: at most 3x);
//  - the two-page A5 after-visit summary, beside QTextDocument::print of the same text to a
//    QPdfWriter (goal: at most 1.5x).
// Each pair alternates round by round. Medians (and p95) in microseconds.

#include "support/local_db_test_features.h"
#include "bench_device.h"

#include "screens/visits/after_visit_document.h"
#include "services/local_db/local_db_record_families.h"
#include "services/sync_state_bootstrapper.h"
#include "services/sync/sync_apply_engine.h"
#include "services/sync/sync_event_record.h"
#include "services/visits/appointment_records.h"
#include "services/visits/visit_note_records.h"
#include "storage/database.h"
#include "support/instant_bootstrapper.h"

#include <QApplication>
#include <QBuffer>
#include <QPdfWriter>
#include <QTextDocument>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Steady = std::chrono::steady_clock;

struct Stats {
    double median;
    double p95;
};

Stats statsOf(std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 95 / 100)]};
}

volatile qsizetype sink = 0;

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    bench_device::Device device;
    auto service = device.service();
    {
        auto& h = device.dbFeatures;
        h.makeSyncStateBootstrapper = [](const SyncStateBootstrapper::Parameters& p) {
            return std::make_shared<InstantBootstrapper>(p);
        };
        h.enqueueCommittedSyncEvents = [](const QList<SyncEventRecord>&) {};
    }
    service->init();
    service->saveSetting(QStringLiteral("local_data_tenant_namespace"), QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40"));
    service->saveSetting(QStringLiteral("device_id"), QStringLiteral("DEVA1234"));
    service->waitForSyncStateBootstrap();
    // A clinic's ordinary day: its sync state bootstrap completed at an earlier start, whose
    // owner token the clinic's dirty markers are written under (the bootstrap of this start has
    // a token of its own), so each write's lifecycle pass adopts the marker the write before it
    // left.
    service->saveSetting(QStringLiteral("sync_state_bootstrap_owner_v1"), QStringLiteral("7d0c2a1e-5b6f-4e3a-9c8d-1f2e3a4b5c6d"));

    constexpr int kRounds = 201;
    const QString subjective = QStringLiteral("Fever for three days with dry cough, no breathlessness.");
    const QString plan = QStringLiteral("Paracetamol 650 mg three times a day for three days. Warm saline gargles.");
    QStringList ids;
    for (int i = 0; i < 2 * kRounds; ++i) {
        AppointmentRecords::NewAppointment a;
        a.id = QStringLiteral("0b7f2d7e-5d0c-4f7e-9b1a-%1").arg(i, 12, 10, QChar(u'0'));
        a.date = ClinicDateTime::local(2026, 3, 5, 10, 0);
        a.patientId = QStringLiteral("P1-T");
        a.patientName = QStringLiteral("Asha Rao");
        service->records().appointments().insertAppointment(a, *service->records().captureBinding());
        ids.append(a.id);
    }
    VisitNoteRecords& notes = service->records().visitNotes();
    auto db = service->database();
    const auto bareUpdate = [&](int r) {
        db->execute(QStringLiteral("UPDATE appointments SET note_subjective = ?, note_objective = ?, note_assessment = ?, "
                                   "note_plan = ?, updated_at = ? WHERE id = ?"),
                    {subjective, QStringLiteral("T 38.5"), QStringLiteral("Viral fever"), plan,
                     QStringLiteral("2026-03-05T05:00:00.000Z"), ids[kRounds + r]});
    };
    const auto saveAndSign = [&](int r) {
        notes.saveEncounterNote(ids[r], subjective, QStringLiteral("T 38.5"), QStringLiteral("Viral fever"), plan,
                                QStringLiteral("desk"));
        sink = notes.signEncounterNote(ids[r], QStringLiteral("Dr. Meera Iyer, Reg. No. KMC 48213")) ? 1 : 0;
    };
    // Alternating, the reference first on even rounds and second on odd ones, so that a change
    // of load on the shared machine falls on both.
    std::vector<double> bareUs;
    std::vector<double> saveSignUs;
    for (int r = 0; r < kRounds; ++r) {
        const auto timed = [r](const auto& f, std::vector<double>& into) {
            const auto t0 = Steady::now();
            f(r);
            into.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
        };
        if (r % 2 == 0) {
            timed(bareUpdate, bareUs);
            timed(saveAndSign, saveSignUs);
        } else {
            timed(saveAndSign, saveSignUs);
            timed(bareUpdate, bareUs);
        }
    }
    const Stats bare = statsOf(bareUs);
    const Stats saveSign = statsOf(saveSignUs);
    std::printf("bare UPDATE of the four boxes        median %9.1f us  p95 %9.1f us\n", bare.median, bare.p95);
    std::printf("save + sign (two commits, events)    median %9.1f us  p95 %9.1f us\n", saveSign.median, saveSign.p95);
    std::printf("ratio save+sign / bare UPDATE: %.2f (goal <= 3)\n", saveSign.median / bare.median);
    {
        // Where a commit's time goes besides its own rows: the lifecycle pass every local write
        // runs first (the settings reads, the accepted namespaces and the stranded-outbox
        // reconciliation of each), timed alone.
        std::vector<double> passUs;
        for (int r = 0; r < 101; ++r) {
            const auto t0 = Steady::now();
            service->waitForSyncStateBootstrap();
            passUs.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
        }
        const Stats pass = statsOf(passUs);
        std::printf("the lifecycle pass of one write alone  median %9.1f us  p95 %9.1f us\n", pass.median, pass.p95);
    }

    // --- the two-page summary
    AfterVisitSummary summary;
    summary.clinicName = QStringLiteral("Sunrise Clinic");
    summary.clinicPhone = QStringLiteral("080 4000 1234");
    summary.patientName = QStringLiteral("Asha Rao");
    summary.patientId = QStringLiteral("P12-ABCD2345");
    summary.visitDate = QStringLiteral("14 Mar 2028, 12:00 AM");
    summary.signedBy = QStringLiteral("Dr. Meera Iyer, Reg. No. KMC 48213");
    summary.assessment = QStringLiteral("Osteoarthritis of the knee");
    for (int i = 1; i <= 40; ++i)
        summary.plan += QStringLiteral("Step %1: walk for twenty minutes twice a day.\n").arg(i);
    const QSet<AfterVisitSection> chosen = AfterVisitSummary::defaultChoice();
    QString plain = summary.clinicName + u'\n' + summary.clinicPhone + u'\n' + summary.patientName + u'\n';
    for (const AfterVisitBlock& block : summary.blocks(chosen))
        plain += block.heading + u'\n' + block.body + u'\n';
    plain += summary.signedBy + QStringLiteral("\nA summary of your visit. Not a prescription.\n");
    const auto ours = [&] { sink = AfterVisitDocument::pdf(summary, chosen).size(); };
    const auto qt = [&] {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        writer.setPageSize(QPageSize(QSizeF(AfterVisitDocument::pageWidth, AfterVisitDocument::pageHeight), QPageSize::Point));
        writer.setResolution(300);
        QTextDocument doc;
        doc.setPlainText(plain);
        doc.print(&writer);
        sink = bytes.size();
    };
    std::vector<double> oursUs;
    std::vector<double> qtUs;
    for (int r = 0; r < 31; ++r) {
        const auto timed = [](const auto& f, std::vector<double>& into) {
            const auto t0 = Steady::now();
            f();
            into.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
        };
        if (r % 2 == 0) {
            timed(qt, qtUs);
            timed(ours, oursUs);
        } else {
            timed(ours, oursUs);
            timed(qt, qtUs);
        }
    }
    const Stats summaryStats = statsOf(oursUs);
    const Stats qtStats = statsOf(qtUs);
    std::printf("after-visit summary (2 pages)        median %9.1f us  p95 %9.1f us\n", summaryStats.median, summaryStats.p95);
    std::printf("QTextDocument::print, same text      median %9.1f us  p95 %9.1f us\n", qtStats.median, qtStats.p95);
    std::printf("ratio summary / QTextDocument::print: %.2f (goal <= 1.5)\n", summaryStats.median / qtStats.median);
    return 0;
}
