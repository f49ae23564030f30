// A program saving note templates in a loop is killed (SIGKILL) while it writes, ten times over
// one device folder: after each kill every template setting holds either the text saved before
// or the one being written, never anything else, and the latest outbox event of each key carries
// exactly the stored value. Each start is a process of its own.

#include "note_template_devices.h"

#include "platform/secure_storage.h"
#include "support/test_child_process.h"
#include "support/test_file_secure_storage.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>

using namespace note_template_test;

namespace {

const char* const kTestName = "NoteTemplateKillTest.EachSettingHoldsTheOldOrTheNewTextAndItsEvent";
constexpr int kKeys = 5;

QString idOf(int step) { return QStringLiteral("kill-%1").arg(step % kKeys); }

// The text the run writes at a step: a template that grows with the step, so that a torn write
// could not pass for another step's text.
QString textOf(int run, int step)
{
    NoteTemplate t;
    t.id = idOf(step);
    t.title = QStringLiteral("Run %1 step %2").arg(run).arg(step);
    NoteTemplateSection plan{QStringLiteral("plan"), {}};
    for (int i = 0; i <= step % 40; ++i)
        plan.items.append({QStringLiteral("p%1").arg(i), QString(200, QChar(u'a' + i % 26)), NoteTemplateFieldType::text, {}, {}});
    t.sections.append(plan);
    return t.encode();
}

std::unique_ptr<Device> openDevice(const QString& folder, const std::shared_ptr<SettableClock>& clock)
{
    return std::make_unique<Device>(folder, QStringLiteral("DEVA1234"), clock, nullptr,
                                    std::make_shared<TestFileSecureStorage>(folder + QStringLiteral("/secrets.ini")));
}

void childSaves()
{
    const QString folder = qEnvironmentVariable("HALVYRA_KILL_FOLDER");
    const int run = qEnvironmentVariable("HALVYRA_KILL_RUN").toInt();
    auto clock = std::make_shared<SettableClock>(Instant::fromUtc(2026, 3, 5, 5, 0, run));
    auto device = openDevice(folder, clock);
    auto store = NoteTemplateServices::forLocalDb(*device->service);
    std::printf("READY\n");
    std::fflush(stdout);
    for (int step = 0;; ++step) {
        clock->set(clock->now().plusMillis(1));
        std::printf("WRITING %d\n", step);
        std::fflush(stdout);
        store->save(*NoteTemplate::tryDecode(textOf(run, step)));
        std::printf("SAVED %d\n", step);
        std::fflush(stdout);
    }
}

}  // namespace

TEST(NoteTemplateKillTest, EachSettingHoldsTheOldOrTheNewTextAndItsEvent)
{
    if (TestChildProcess::role() == QStringLiteral("saves")) {
        childSaves();
        return;
    }
    if (!TestChildProcess::role().isEmpty())
        GTEST_SKIP();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("device"));
    QHash<QString, QString> confirmed;  // key: the value known to be stored before this run
    for (int run = 0; run < 10; ++run) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HALVYRA_TEST_CHILD"), QStringLiteral("saves"));
        env.insert(QStringLiteral("HALVYRA_KILL_FOLDER"), folder);
        env.insert(QStringLiteral("HALVYRA_KILL_RUN"), QString::number(run));
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + QString::fromLatin1(kTestName)});
        ASSERT_TRUE(child.waitForStarted(-1));
        // Killed after a number of saves that differs from run to run, wherever the next save
        // then stands.
        const int savesBeforeKill = 3 + run * 2;
        QByteArray output;
        int saved = 0;
        int writing = -1;
        while (saved < savesBeforeKill && child.state() == QProcess::Running) {
            child.waitForReadyRead(-1);
            output += child.readAllStandardOutput();
            saved = int(output.count("SAVED "));
        }
        child.kill();
        child.waitForFinished(-1);
        output += child.readAllStandardOutput();
        ASSERT_EQ(child.exitStatus(), QProcess::CrashExit) << output.toStdString();
        QList<int> savedSteps;
        for (const QByteArray& line : output.split('\n')) {
            if (line.startsWith("SAVED "))
                savedSteps.append(line.mid(6).toInt());
            else if (line.startsWith("WRITING "))
                writing = line.mid(8).toInt();
        }
        ASSERT_GE(savedSteps.size(), savesBeforeKill) << output.toStdString();
        for (int step : savedSteps)
            confirmed.insert(NoteTemplateStore::keyFor(idOf(step)), textOf(run, step));
        const bool writeOpen = writing >= 0 && (savedSteps.isEmpty() || savedSteps.last() != writing);

        auto clock = std::make_shared<SettableClock>(Instant::fromUtc(2026, 3, 5, 6, 0, run));
        auto device = openDevice(folder, clock);
        for (int k = 0; k < kKeys; ++k) {
            const QString key = NoteTemplateStore::keyFor(QStringLiteral("kill-%1").arg(k));
            const std::optional<QString> stored = device->service->getSetting(key);
            QStringList allowed;
            if (confirmed.contains(key))
                allowed.append(confirmed.value(key));
            if (writeOpen && NoteTemplateStore::keyFor(idOf(writing)) == key)
                allowed.append(textOf(run, writing));
            if (allowed.isEmpty()) {
                EXPECT_FALSE(stored.has_value()) << "run " << run << " " << key.toStdString();
                continue;
            }
            // A first write that did not commit leaves the key as it was: without a value.
            if (!stored && !confirmed.contains(key))
                continue;
            ASSERT_TRUE(stored.has_value()) << "run " << run << " " << key.toStdString();
            EXPECT_TRUE(allowed.contains(*stored)) << "run " << run << " " << key.toStdString();
            const QList<SyncEventRecord> events = device->outboxEvents(key);
            ASSERT_FALSE(events.isEmpty()) << "run " << run << " " << key.toStdString();
            EXPECT_EQ(events.last().payload().value(QStringLiteral("value")).toString(), *stored) << "run " << run;
            confirmed.insert(key, *stored);
        }
        // What the program lists after the restart is what is stored.
        NoteTemplateStore store({[&] { return device->service->getSharedSettings(); }, nullptr, nullptr});
        EXPECT_EQ(store.all().size(), 8 + confirmed.size());
    }
}
