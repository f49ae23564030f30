// A program killed (SIGKILL) at a random moment while it records orders and enters the results
// that close them, ten times over one device folder: after every start each stored result has
// closed its order and each closed order has its result, never one without the other.

#include "app/clinical_document_services.h"
#include "services/clinic_users/clinic_user_store.h"
#include "runtime/secure_random.h"
#include "services/labs/lab_store.h"
#include "support/test_child_process.h"
#include "support/test_device_folder.h"

#include <QHash>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <atomic>
#include <thread>
#include <unistd.h>

namespace {

// Handed to the child process so that it runs this same test; it must stay equal to the suite and
// test name of the TEST below.
const char* const kTestName = "LabKillTest.AResultAndTheOrderItClosesSurviveAKillTogether";

// What is on disk: the number of results, and the first broken pair (empty when none).
std::pair<int, QString> check(LabStore& store)
{
    // The pairs are checked in both directions: from each order to the result of its test, then
    // from each result to an order that carries its id.
    const QList<LabResult> results = store.resultsFor(QStringLiteral("P-1"));
    const QList<LabOrder> orders = store.ordersFor(QStringLiteral("P-1"));
    QHash<QString, QString> resultByAnalyte;
    // Lower case on both sides, because childStart orders "Test 3-0" but saves the result as "TEST
    // 3-0".
    for (const LabResult& r : results)
        resultByAnalyte.insert(r.analyte.toLower(), r.id);
    for (const LabOrder& o : orders) {
        // No result for the test gives a null string, which compares equal to an empty resultId.
        // An order left outstanding by a kill between order() and saveResult() is therefore a
        // valid state.
        const QString result = resultByAnalyte.value(o.analyte.toLower());
        if (o.resultId != result)
            return {int(results.size()), QStringLiteral("order %1 has result id '%2', stored result '%3'").arg(o.analyte, o.resultId, result)};
    }
    for (const LabResult& r : results) {
        bool closed = false;
        for (const LabOrder& o : orders)
            closed = closed || o.resultId == r.id;
        if (!closed)
            return {int(results.size()), QStringLiteral("result %1 closed no order").arg(r.analyte)};
    }
    return {int(results.size()), QString()};
}

// One start of the program: report what the earlier starts left on disk, then write pairs until
// killed. The "check" run returns after the report.
void childStart()
{
    const QString folder = qEnvironmentVariable("HALVYRA_KILL_FOLDER");
    const QString run = qEnvironmentVariable("HALVYRA_KILL_RUN");
    TestDeviceClinic clinic(folder);
    const auto store = ClinicalDocumentServices::forLocalDb(*clinic.service, ClinicUserStore::shared(), ConsentPdfFilingIntents::notInstalled()).labs;
    const auto [count, broken] = check(*store);
    std::printf("RESULTS=%d\nBROKEN=%s\n", count, broken.toUtf8().constData());
    // SIGKILL runs no exit handlers, so output still in the buffer would be lost and the parent
    // would find no "RESULTS=" line.
    std::fflush(stdout);
    if (run == QLatin1String("check"))
        return;
    const int afterMs = int(SecureRandom::uniform(700));
    // Killed at a random moment after the first write of this start has finished.
    static std::atomic<bool> firstDone{false};
    // Killing from a second thread lets the signal land at any point inside order() or
    // saveResult(). Waiting for firstDone gives each start at least one finished pair, on which
    // the parent's last check of the count relies.
    std::thread([afterMs] {
        while (!firstDone.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
        ::kill(::getpid(), SIGKILL);
    }).detach();
    for (int k = 0;; ++k) {
        // The run and the counter make each name new across all starts, so a result has exactly
        // one order to close.
        const QString analyte = QStringLiteral("Test %1-%2").arg(run).arg(k);
        if (!store->order(analyte, QStringLiteral("P-1")))
            std::abort();
        if (!store->saveResult(analyte.toUpper(), QStringLiteral("P-1"), QStringLiteral("1.0"), {}, {}, {}))
            std::abort();
        firstDone = true;
    }
}

}  // namespace

// The same test is parent and child. With the role "start" it does the child's work, with no role
// it drives the starts, and with another role it is skipped.
TEST(LabKillTest, AResultAndTheOrderItClosesSurviveAKillTogether)
{
    if (TestChildProcess::role() == QStringLiteral("start")) {
        childStart();
        return;
    }
    if (!TestChildProcess::role().isEmpty())
        GTEST_SKIP();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("device"));
    int lastCount = 0;
    // Eleven starts: 0 to 9 are killed, and the last one checks what the tenth kill left behind,
    // since a start reports before it writes.
    for (int i = 0; i <= 10; ++i) {
        const QString run = i < 10 ? QString::number(i) : QStringLiteral("check");
        const TestChildProcess::Result result = TestChildProcess::run(
            QString::fromLatin1(kTestName), QStringLiteral("start"),
            {{QStringLiteral("HALVYRA_KILL_FOLDER"), folder}, {QStringLiteral("HALVYRA_KILL_RUN"), run}});
        const QString& out = result.output;
        const qsizetype at = out.indexOf(QStringLiteral("RESULTS="));
        ASSERT_GE(at, 0) << out.toStdString();
        // 8 is the length of "RESULTS=" and 7 below that of "BROKEN=". For "RESULTS=12" at
        // position 0 the line ends at 10, so 10 - 0 - 8 = 2 characters are read.
        const int count = out.mid(at + 8, out.indexOf(u'\n', at) - at - 8).toInt();
        const qsizetype b = out.indexOf(QStringLiteral("BROKEN="));
        EXPECT_EQ(out.mid(b + 7, out.indexOf(u'\n', b) - b - 7), QString()) << "start " << i;
        // A result counted by one start must still be there at the next, so the count may not
        // fall.
        EXPECT_GE(count, lastCount);
        lastCount = count;
        if (i < 10)
            EXPECT_FALSE(result.finished) << out.toStdString();  // killed while writing
        else
            EXPECT_TRUE(result.passed()) << out.toStdString();
    }
    EXPECT_GT(lastCount, 0);
}
