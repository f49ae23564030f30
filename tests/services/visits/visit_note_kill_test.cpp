// A program that books, saves and signs visit notes in a loop is killed (SIGKILL) ten times over
// one device folder, wherever it then stands: after each kill every visit is either unsigned
// (no signer, no hash) or signed with its signer and a hash that matches its stored boxes, and
// every note the child reported signed is signed. Each start is a process of its own.

#include "note_template_devices.h"

#include "platform/secure_storage.h"
#include "services/local_db/local_db_record_families.h"
#include "services/visits/appointment_records.h"
#include "services/visits/encounter_note.h"
#include "services/visits/visit_note_records.h"
#include "support/test_child_process.h"
#include "support/test_file_secure_storage.h"
#include "utils/value_text.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>

using namespace note_template_test;

namespace {

// Passed to the child as its test filter, so it must stay equal to the suite and test name below;
// otherwise the child would not run this test and would end by itself.
const char* const kTestName = "VisitNoteKillTest.EverySignatureIsWholeOrAbsent";
const QString kSigner = QStringLiteral("Dr. Meera Iyer, Reg. No. KMC 48213");

// The id depends only on run and step, so the parent can rebuild it from a printed step number.
// Run 3, step 12 ends in "000300000012", and no two runs share an id.
QString visitOf(int run, int step) { return QStringLiteral("0b7f2d7e-5d0c-4f7e-9b1a-%1%2").arg(run, 4, 10, QChar(u'0')).arg(step, 8, 10, QChar(u'0')); }

// Child and parent both open the device through here, with the same folder, device code and
// secrets file. The secrets have to be in a file because whatever one process holds in memory is
// gone when it is killed.
std::unique_ptr<Device> openDevice(const QString& folder, const std::shared_ptr<SettableClock>& clock)
{
    return std::make_unique<Device>(folder, QStringLiteral("DEVA1234"), clock, nullptr,
                                    std::make_shared<TestFileSecureStorage>(folder + QStringLiteral("/secrets.ini")));
}

// The child's side: it loops without end and leaves only by being killed. SIGNING is printed
// before the signing call and SIGNED after it returns, so a SIGNED line means the call had
// completed.
void childSigns()
{
    const QString folder = qEnvironmentVariable("HALVYRA_KILL_FOLDER");
    const int run = qEnvironmentVariable("HALVYRA_KILL_RUN").toInt();
    auto clock = std::make_shared<SettableClock>(Instant::fromUtc(2026, 3, 5, 5, 0, run));
    auto device = openDevice(folder, clock);
    LocalDbService& db = *device->service;
    std::printf("READY\n");
    // Output to a pipe is buffered in blocks, so without a flush after each line the parent would
    // see it late and the kill would discard what was still in the buffer.
    std::fflush(stdout);
    for (int step = 0;; ++step) {
        clock->set(clock->now().plusMillis(1));
        AppointmentRecords::NewAppointment a;
        a.id = visitOf(run, step);
        a.date = ClinicDateTime::local(2026, 3, 5, 10, 0);
        a.patientId = QStringLiteral("P1-T");
        a.patientName = QStringLiteral("Asha Rao");
        db.records().appointments().insertAppointment(a, *db.records().captureBinding());
        db.records().visitNotes().saveEncounterNote(a.id, QStringLiteral("Fever %1").arg(step), QStringLiteral("T 38.%1").arg(step % 10),
                                                    QString(200 + step, u'a'), QStringLiteral("Rest"), QStringLiteral("desk"));
        std::printf("SIGNING %d\n", step);
        std::fflush(stdout);
        db.records().visitNotes().signEncounterNote(a.id, kSigner);
        std::printf("SIGNED %d\n", step);
        std::fflush(stdout);
    }
}

}  // namespace

TEST(VisitNoteKillTest, EverySignatureIsWholeOrAbsent)
{
    // The same test body serves both processes: the parent starts its own executable again with
    // this role in the environment.
    if (TestChildProcess::role() == QStringLiteral("signs")) {
        childSigns();
        return;
    }
    if (!TestChildProcess::role().isEmpty())
        GTEST_SKIP();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("device"));
    // Grows over all runs, as the device folder does, so signatures from early runs are checked
    // again after each later kill.
    QSet<QString> reportedSigned;
    for (int run = 0; run < 10; ++run) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HALVYRA_TEST_CHILD"), QStringLiteral("signs"));
        env.insert(QStringLiteral("HALVYRA_KILL_FOLDER"), folder);
        env.insert(QStringLiteral("HALVYRA_KILL_RUN"), QString::number(run));
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + QString::fromLatin1(kTestName)});
        ASSERT_TRUE(child.waitForStarted(-1));
        // Killed after a number of signatures that differs from run to run; every other run
        // as soon as the next signature has begun.
        const int signsBeforeKill = 2 + run;
        QByteArray output;
        while (child.state() == QProcess::Running) {
            child.waitForReadyRead(-1);
            output += child.readAllStandardOutput();
            const int signedCount = int(output.count("SIGNED "));
            const int signing = int(output.count("SIGNING "));
            // Run 0 is killed once two signatures are reported. Run 3 waits for five and then for
            // a sixth SIGNING line without its SIGNED, which aims the kill at the signing call
            // itself.
            if (signedCount >= signsBeforeKill && (run % 2 == 0 || signing > signedCount))
                break;
        }
        child.kill();
        child.waitForFinished(-1);
        // Collects lines the child had written before it died but that the loop had not read yet,
        // so those signatures are held to their report too.
        output += child.readAllStandardOutput();
        // A killed process counts as a crash exit; a child that ended by itself fails here, with
        // its output as the message.
        ASSERT_EQ(child.exitStatus(), QProcess::CrashExit) << output.toStdString();
        for (const QByteArray& line : output.split('\n'))
            if (line.startsWith("SIGNED "))
                reportedSigned.insert(visitOf(run, line.mid(7).toInt()));

        auto clock = std::make_shared<SettableClock>(Instant::fromUtc(2026, 3, 5, 6, 0, run));
        auto device = openDevice(folder, clock);
        VisitNoteRecords& notes = device->service->records().visitNotes();
        const auto rows = device->db()->query(QStringLiteral("SELECT id, note_signed_at, note_signed_by, note_content_hash "
                                                             "FROM appointments"));
        ASSERT_FALSE(rows.isEmpty());
        int signedRows = 0;
        for (const auto& r : rows) {
            const QString id = r.at(0).toText();
            const QString at = r.at(1).isNull() ? QString() : r.at(1).toText();
            const QString by = r.at(2).isNull() ? QString() : r.at(2).toText();
            const QString hash = r.at(3).isNull() ? QString() : r.at(3).toText();
            // The signing time decides which side a visit is on. Without it, a leftover signer or
            // hash means a half-written signature, and a reported visit must not be here at all.
            if (at.trimmed().isEmpty()) {
                EXPECT_TRUE(by.isEmpty() && hash.isEmpty()) << "run " << run << " " << id.toStdString();
                EXPECT_FALSE(reportedSigned.contains(id)) << "a reported signature is kept: " << id.toStdString();
                continue;
            }
            ++signedRows;
            EXPECT_EQ(by, kSigner) << "run " << run << " " << id.toStdString();
            EXPECT_EQ(hash.size(), 64);
            EXPECT_TRUE(notes.verifySignedNote(id)) << "run " << run << " " << id.toStdString();
        }
        // At least and not equal, because the kill can fall after a signature was stored but
        // before its SIGNED line was printed.
        EXPECT_GE(signedRows, reportedSigned.size());
    }
}
