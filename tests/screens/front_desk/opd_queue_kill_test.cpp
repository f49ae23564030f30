// A program checking patients in at the desk is killed (SIGKILL) ten times over one device
// folder, at whatever point its check-in has reached; on some runs it is held between the two
// steps of a check-in (status "arrived", then the token) so that the kill lands there. After
// every kill the reopened database holds no token twice, and a patient left "arrived" without a
// token is listed under "Booked but not arrived" and checked in again from the queue screen.

#include "opd_queue_test_clinic.h"

#include "platform/secure_storage.h"
#include "screens/front_desk/opd_queue_screen.h"
#include "services/app_event_bus.h"
#include "services/appointments/opd_queue.h"
#include "support/test_child_process.h"
#include "support/wait_until.h"
#include "support/test_file_secure_storage.h"
#include "theme/app_theme_scope.h"
#include "utils/value_text.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QSignalSpy>
#include <QThread>
#include <QThreadPool>
#include <cstdio>

namespace {

const char* const kTestName = "OpdQueueKillTest.NoTokenTwiceAndAHalfCheckInCanBeDoneAgain";
const QDate kToday(2026, 2, 5);
constexpr int kRows = 60;

std::unique_ptr<OpdQueueTestClinic> openClinic(const QString& folder, const std::shared_ptr<SettableClock>& clock)
{
    return std::make_unique<OpdQueueTestClinic>(clock, folder, std::make_shared<TestFileSecureStorage>(folder + QStringLiteral("/secrets.ini")));
}

// The child: checks in every booked patient in turn, as the desk's check-in does (status, then
// token), printing each step; with HALVYRA_KILL_HOLD it stops between the two steps of the
// check-in it is told and waits to be killed.
void childChecksIn()
{
    const QString folder = qEnvironmentVariable("HALVYRA_KILL_FOLDER");
    const int run = qEnvironmentVariable("HALVYRA_KILL_RUN").toInt();
    const int hold = qEnvironmentVariableIsSet("HALVYRA_KILL_HOLD") ? qEnvironmentVariable("HALVYRA_KILL_HOLD").toInt() : -1;
    auto clock = std::make_shared<SettableClock>();
    clock->setLocal(2026, 2, 5, 9, run, 0);
    auto clinic = openClinic(folder, clock);
    std::printf("READY\n");
    std::fflush(stdout);
    int step = 0;
    for (const JsonObject& row : OpdQueueScreen::bookedNotArrived(clinic->appointments().getTodaysAppointments())) {
        const QString id = ValueText::of(row.value(QStringLiteral("id")));
        clock->set(clock->now().plusMillis(10));
        clinic->appointments().updateAppointmentStatus(id, QStringLiteral("arrived"));
        std::printf("ARRIVED %s\n", qPrintable(id));
        std::fflush(stdout);
        if (step == hold)
            for (;;)
                QThread::sleep(1);
        const auto token = clinic->appointments().issueQueueToken(id);
        std::printf("TOKEN %s %lld\n", qPrintable(id), static_cast<long long>(token));
        std::fflush(stdout);
        ++step;
    }
    std::printf("ALL\n");
    std::fflush(stdout);
    for (;;)
        QThread::sleep(1);
}

}  // namespace

TEST(OpdQueueKillTest, NoTokenTwiceAndAHalfCheckInCanBeDoneAgain)
{
    if (TestChildProcess::role() == QStringLiteral("checks-in")) {
        childChecksIn();
        return;
    }
    if (!TestChildProcess::role().isEmpty())
        GTEST_SKIP();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("device"));
    QDir().mkpath(folder);
    auto clock = std::make_shared<SettableClock>();
    clock->setLocal(2026, 2, 5, 8, 0, 0);
    {
        auto clinic = openClinic(folder, clock);
        for (int i = 0; i < kRows; ++i)
            clinic->book(QStringLiteral("appt-%1").arg(i, 2, 10, QLatin1Char('0')), clinic->patient(QStringLiteral("Patient %1").arg(i)),
                         kToday, 9 + i / 12, (i % 12) * 5);
    }
    int halfCheckIns = 0;
    for (int run = 0; run < 10; ++run) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HALVYRA_TEST_CHILD"), QStringLiteral("checks-in"));
        env.insert(QStringLiteral("HALVYRA_KILL_FOLDER"), folder);
        env.insert(QStringLiteral("HALVYRA_KILL_RUN"), QString::number(run));
        // Even runs are held inside a check-in; odd runs are killed wherever they are.
        const int checkInsBeforeKill = 1 + run % 3;
        if (run % 2 == 0)
            env.insert(QStringLiteral("HALVYRA_KILL_HOLD"), QString::number(checkInsBeforeKill));
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + QString::fromLatin1(kTestName)});
        ASSERT_TRUE(child.waitForStarted(-1));
        QByteArray output;
        const auto arrived = [&] { return int(output.count("ARRIVED ")); };
        while (arrived() <= checkInsBeforeKill && !output.contains("ALL") && child.state() == QProcess::Running) {
            child.waitForReadyRead(-1);
            output += child.readAllStandardOutput();
        }
        child.kill();
        child.waitForFinished(-1);
        output += child.readAllStandardOutput();
        ASSERT_EQ(child.exitStatus(), QProcess::CrashExit) << output.toStdString();
        ASSERT_GT(arrived(), checkInsBeforeKill) << output.toStdString();

        clock->setLocal(2026, 2, 5, 10, run, 30);
        auto clinic = openClinic(folder, clock);
        const QList<JsonObject> rows = clinic->appointments().getTodaysAppointments();
        ASSERT_EQ(rows.size(), kRows);
        EXPECT_TRUE(OpdQueue::duplicateTokens(rows).isEmpty()) << "run " << run;
        // Every token the child reported is the one stored.
        for (const QByteArray& line : output.split('\n'))
            if (line.startsWith("TOKEN ")) {
                const QList<QByteArray> parts = line.split(' ');
                EXPECT_EQ(OpdQueue::tokenOf(clinic->row(QString::fromLatin1(parts[1]))), parts[2].toLongLong()) << line.constData();
            }
        // Rows left "arrived" without a token: listed under "Booked but not arrived", and the
        // queue screen's check-in gives them the day's next token.
        QStringList half;
        for (const JsonObject& row : rows)
            if (ValueText::of(row.value(QStringLiteral("status"))) == QLatin1String("arrived") && OpdQueue::tokenOf(row) == 0)
                half.append(ValueText::of(row.value(QStringLiteral("id"))));
        if (run % 2 == 0)
            EXPECT_EQ(half.size(), 1) << "run " << run << " was held inside a check-in";
        halfCheckIns += int(half.size());
        if (half.isEmpty())
            continue;
        OpdQueueScreensEnvironment queueEnv;
        queueEnv.db = clinic->db.get();
        queueEnv.bus = clinic->db->eventBus();
        queueEnv.clock = clock;
        QWidget host;
        new AppThemeScope(&host, 0, false);
        auto* screen = new OpdQueueScreen(queueEnv, &host);
        waitUntil([screen] { return screen->isLoaded(); });
        for (const QString& id : half) {
            std::optional<JsonObject> listed;
            for (const JsonObject& row : OpdQueueScreen::bookedNotArrived(screen->rows()))
                if (ValueText::of(row.value(QStringLiteral("id"))) == id)
                    listed = row;
            ASSERT_TRUE(listed.has_value()) << id.toStdString() << " is not under \"Booked but not arrived\"";
            const std::int64_t expected = OpdQueue::nextToken(screen->rows());
            QSignalSpy settled(screen, &OpdQueueScreen::settled);
            screen->checkIn(*listed);
            waitUntil([&] { return settled.count() > 0 && !screen->isBusy(); });
            EXPECT_EQ(OpdQueue::tokenOf(clinic->row(id)), expected) << id.toStdString();
        }
        EXPECT_TRUE(OpdQueue::duplicateTokens(clinic->appointments().getTodaysAppointments()).isEmpty());
        QThreadPool::globalInstance()->waitForDone();  // the page's reads end before the database closes
    }
    EXPECT_GE(halfCheckIns, 5) << "the held runs each left one check-in half done";
}
