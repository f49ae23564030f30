// A 52-visit course booked by a child process that is killed by SIGKILL part way, 10 times
// (HALVYRA_COURSE_KILLS for more), each from the same saved clinic: at one of the course's
// own write steps inside its transaction, just after the booking returned, or at a seeded
// moment after it began (which may fall inside the commit). After every kill the clinic opens
// whole, and holds either no visit of the course or all 52, with exactly one outbox entry per
// stored visit and none for a visit that is not stored.

#include "services/appointments/appointment_series.h"
#include "services/appointments/recurrence.h"
#include "services/local_db/local_db_record_families.h"
#include "support/test_child_process.h"
#include "support/test_device_folder.h"

#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>

namespace {

const char* const kTestName = "AppointmentCourseKillTest.AKilledCourseIsStoredWholeOrNotAtAllWithItsOutbox";
constexpr int kVisits = 52;

// Books the course in `clinic`, calling `onStep` at each of its write steps inside the transaction.
QStringList bookCourse(TestDeviceClinic& clinic, const std::function<void(int)>& onStep)
{
    std::optional<LocalWriteBinding> binding = clinic.service->records().captureBinding();
    if (!binding)
        throw std::runtime_error("no write binding");
    int steps = 0;
    auto inTransaction = binding->isCurrentInTransaction;
    binding->isCurrentInTransaction = [&steps, onStep, inTransaction](Database& tx) {
        onStep(++steps);
        return !inTransaction || inTransaction(tx);
    };
    return AppointmentSeries::book(clinic.service->records().appointments(), *binding,
                                   ClinicDateTime::local(2030, 1, 7, 10, 0), QStringLiteral("P-1"),
                                   QStringLiteral("+919876543210"), QStringLiteral("Asha Rao"),
                                   Recurrence(RecurrenceUnit::weekly, 1, kVisits));
}

// The child: books the course in HALVYRA_KILL_FOLDER and dies at write step HALVYRA_KILL_AT,
// once the booking returned (HALVYRA_KILL_AT = -1), or HALVYRA_KILL_AFTER_US microseconds
// after it began.
void runChild()
{
    const QString folder = qEnvironmentVariable("HALVYRA_KILL_FOLDER");
    const int killAt = qEnvironmentVariableIntValue("HALVYRA_KILL_AT");
    const int killAfterUs = qEnvironmentVariableIntValue("HALVYRA_KILL_AFTER_US");
    TestDeviceClinic clinic(folder);
    if (killAfterUs > 0)
        std::thread([killAfterUs] {
            std::this_thread::sleep_for(std::chrono::microseconds(killAfterUs));
            TestChildProcess::killSelf();
        }).detach();
    const QStringList ids = bookCourse(clinic, [killAt](int step) {
        if (step == killAt)
            TestChildProcess::killSelf();
    });
    std::printf("BOOKED=%lld\n", static_cast<long long>(ids.size()));
    std::fflush(stdout);
    if (killAt == -1)
        TestChildProcess::killSelf();
    // A timed kill that comes after the booking: wait for it, so every run ends in a kill.
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

QSet<QString> column(Database& db, const QString& sql)
{
    QSet<QString> out;
    for (const SqlRow& row : db.query(sql))
        out.insert(row.at(0).toText());
    return out;
}

TEST(AppointmentCourseKillTest, AKilledCourseIsStoredWholeOrNotAtAllWithItsOutbox)
{
    if (TestChildProcess::role() == QStringLiteral("book")) {
        runChild();
        return;
    }
    if (!TestChildProcess::role().isEmpty())
        GTEST_SKIP();
    QTemporaryDir dir;
    const QString saved = dir.path() + QStringLiteral("/saved");
    { TestDeviceClinic first(saved); }

    // The course's write steps, counted on a copy of the clinic booked here without a kill.
    int writeSteps = 0;
    {
        TestChildProcess::copyFolder(saved, dir.path() + QStringLiteral("/counted"));
        TestDeviceClinic counted(dir.path() + QStringLiteral("/counted"));
        ASSERT_EQ(bookCourse(counted, [&writeSteps](int step) { writeSteps = step; }).size(), kVisits);
    }
    ASSERT_GE(writeSteps, kVisits);

    const int asked = qEnvironmentVariableIntValue("HALVYRA_COURSE_KILLS");
    const int runs = asked > 0 ? asked : 10;
    std::mt19937 random(45);
    std::uniform_int_distribution<int> step(1, writeSteps);
    std::uniform_int_distribution<int> moment(1, 60000);
    int whole = 0;
    int none = 0;
    for (int run = 0; run < runs; ++run) {
        // The first two runs are one of each outcome for certain: a kill at the last write step
        // inside the transaction and one once the booking returned. Then seeded write steps and
        // seeded moments alternate.
        int killAt = 0;
        int killAfterUs = 0;
        if (run == 0)
            killAt = writeSteps;
        else if (run == 1)
            killAt = -1;
        else if (run % 2 == 0)
            killAt = step(random);
        else
            killAfterUs = moment(random);
        const QString folder = dir.path() + QStringLiteral("/run%1").arg(run);
        TestChildProcess::copyFolder(saved, folder);
        const TestChildProcess::Result result = TestChildProcess::run(
            QString::fromLatin1(kTestName), QStringLiteral("book"),
            {{QStringLiteral("HALVYRA_KILL_FOLDER"), folder},
             {QStringLiteral("HALVYRA_KILL_AT"), QString::number(killAt)},
             {QStringLiteral("HALVYRA_KILL_AFTER_US"), QString::number(killAfterUs)}});
        const std::string where = "run " + std::to_string(run) + " (step " + std::to_string(killAt) + ", "
            + std::to_string(killAfterUs) + " us): " + result.output.toStdString();
        ASSERT_FALSE(result.finished) << where;

        TestDeviceClinic clinic(folder);
        Database& db = *clinic.service->database();
        EXPECT_EQ(db.query(QStringLiteral("PRAGMA integrity_check")).at(0).at(0).toText(), QStringLiteral("ok")) << where;
        const QSet<QString> visits =
            column(db, QStringLiteral("SELECT id FROM appointments WHERE patient_id = 'P-1' AND deleted_at IS NULL"));
        const QSet<QString> outbox = column(
            db, QStringLiteral("SELECT entity_id FROM drive_outbox WHERE entity_type = 'appointment' AND action = 'upsert'"));
        ASSERT_TRUE(visits.isEmpty() || visits.size() == kVisits) << visits.size() << " visits; " << where;
        EXPECT_EQ(outbox, visits) << where;
        if (run == 0) {
            EXPECT_TRUE(visits.isEmpty()) << "killed at its last write step, the course is not committed";
        }
        if (run == 1) {
            EXPECT_EQ(visits.size(), kVisits) << "killed once the booking returned, the course is stored";
        }
        if (!visits.isEmpty()) {
            EXPECT_EQ(column(db, QStringLiteral("SELECT recurrence_group FROM appointments")).size(), 1) << where;
            EXPECT_EQ(column(db, QStringLiteral("SELECT recurrence_rule FROM appointments")),
                      QSet<QString>{QStringLiteral("FREQ=WEEKLY;INTERVAL=1;COUNT=52")})
                << where;
        }
        (visits.isEmpty() ? none : whole) += 1;
        std::printf("run %d: step %d of %d, %d us: %lld visits, %lld outbox entries\n", run, killAt, writeSteps,
                    killAfterUs, static_cast<long long>(visits.size()), static_cast<long long>(outbox.size()));
    }
    EXPECT_GT(whole, 0);
    EXPECT_GT(none, 0);
}

}  // namespace
