// A patient erasure killed with SIGKILL is all or nothing. The clinic (an encrypted database
// kept in a folder, its key there too) holds seeded patients with their documents, bills, visits,
// ratings and messages. A child process erases them and dies:
//   - at every step of one erasure in turn (as the batch is planned, before each mutation of the
//     batch and its commit, after the commit and after the drain), and
//   - at random moments while it erases one patient after another (HALVYRA_ERASURE_KILLS of them,
//     24 by default; more patients are filed between two kills whenever few are left).
// After every kill the clinic is opened again, as the program opens it, and each patient passes
// one of two sets of checks: fully present (no barrier, no delete events, no queue rows, rows as
// filed) or fully erased (barrier, the event groups in order, the tombstone setting, queue rows,
// nothing of the patient left in the rows).

#include "support/media_clinic_device.h"

#include "erasable_patient.h"
#include "app/local_db_composition.h"
#include "services/local_db/local_db_media_environment.h"
#include "services/local_db/local_db_patient_erasure.h"
#include "services/media/clinical_media_store.h"
#include "services/privacy/erasure_receipt.h"
#include "services/privacy/patient_erasure.h"
#include "services/privacy/retention_service.h"
#include "support/test_child_process.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <random>
#include <unistd.h>
#include <QTemporaryDir>

namespace patient_erasure_kill_test {
using media_clinic::Device;
using media_clinic::kTenant;
using media_clinic::Peers;

const QString kRole = QStringLiteral("erase_and_die");
const QString kChildTest = QStringLiteral("PatientErasureKillChild.ChildErasesUntilKilled");
const QString kDeviceId = QStringLiteral("DEVA1234");

// The clinic opened from its folder as the program opens it, with the program's erasure seams
// (its scheduler's timer and wakes left out) and the sealed media store over it.
struct Clinic {
    explicit Clinic(const QString& folder, std::function<void(const QString&)> fault = {})
    {
        clock->set(Instant::fromUtc(2020, 3, 1, 6, 0, 0));
        device = std::make_unique<Device>(folder, kDeviceId, clock, peers, nullptr);
        ClinicalMediaStore::bind(std::make_shared<LocalDbMediaEnvironment>(*device->service));
        LocalDbPatientErasure::Seams seams = LocalDbComposition::patientErasureSeams(*device->service);
        seams.timerFactory = {};
        seams.runWake = [](std::function<void()> wake) { wake(); };
        seams.faultPoint = std::move(fault);
        device->service->patientErasure().configure(std::move(seams));
    }
    ~Clinic()
    {
        QThreadPool::globalInstance()->waitForDone();
        ClinicalMediaStore::bind(nullptr);
        device.reset();
    }
    Database& db() { return *device->db(); }
    qint64 count(const QString& sql, const QList<SqlValue>& args) { return db().queryValue(sql, args).toInteger(); }

    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::shared_ptr<Peers> peers = std::make_shared<Peers>(QSet<QString>{kDeviceId});
    std::unique_ptr<Device> device;
};

void mark(const QByteArray& line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The child: erases the patients of HALVYRA_ERASURE_PATIENTS in order and kills itself at step
// HALVYRA_ERASURE_KILL_AT (0: never).
TEST(PatientErasureKillChild, ChildErasesUntilKilled)
{
    if (TestChildProcess::role() != kRole)
        GTEST_SKIP() << "runs only as the child of KilledAtEveryStepAndAtRandomTheErasureIsWholeOrAbsent";
    const int killAt = qEnvironmentVariableIntValue("HALVYRA_ERASURE_KILL_AT");
    int steps = 0;
    Clinic clinic(qEnvironmentVariable("HALVYRA_ERASURE_FOLDER"), [&](const QString&) {
        if (++steps == killAt)
            ::kill(::getpid(), SIGKILL);
    });
    PatientErasure erasure(*clinic.device->service, [&](const QString& n) {
        return RetentionService::statusForDatabase(clinic.db(), n, {kTenant});
    });
    mark("ready");
    QElapsedTimer timer;
    timer.start();
    for (const QString& number : qEnvironmentVariable("HALVYRA_ERASURE_PATIENTS").split(u',', Qt::SkipEmptyParts)) {
        const ErasureReceipt receipt = erasure.erase(number);
        ASSERT_FALSE(receipt.reason) << receipt.reason->toStdString();
        mark("erased " + number.toUtf8());
    }
    mark("steps " + QByteArray::number(steps) + " ms " + QByteArray::number(timer.elapsed()));
}

struct Seeded {
    QString number;
    QString name;
};

enum class Standing { present, erased, torn };

// Which of the two invariant sets the patient passes (torn: neither), with the failed check.
Standing standingOf(Clinic& c, const Seeded& p, std::string* why)
{
    const QString& n = p.number;
    const QList<SqlValue> args{n};
    const QString ids = QStringLiteral("(?1, 'B-' || ?1, 'A-' || ?1, 'D-' || ?1, (SELECT sync_id FROM message_logs WHERE "
                                       "target_id = ?1 LIMIT 1))");
    const qint64 barrier = c.count("SELECT COUNT(*) FROM patient_erasure_barriers WHERE patient_id = ?1", args);
    const qint64 deletes = c.count("SELECT COUNT(*) FROM drive_outbox WHERE entity_id IN " + ids
                                       + " AND (action = 'delete' OR entity_type = 'patient_erasure')",
                                   args);
    const qint64 queued = c.count("SELECT COUNT(*) FROM patient_erasure_media_queue WHERE patient_id = ?1", args);
    const qint64 tombstone = c.count("SELECT COUNT(*) FROM device_settings WHERE key = 'tombstone_patient_' || ?1", args);
    const qint64 filed = c.count(
        "SELECT (SELECT COUNT(*) FROM patients WHERE patient_number = ?1 AND patient_name = ?2 AND deleted_at IS NULL) + "
        "(SELECT COUNT(*) FROM bills WHERE id = 'B-' || ?1 AND patientName = ?2 AND description = 'Scaling' AND "
        "deleted_at IS NULL) + (SELECT COUNT(*) FROM appointments WHERE id = 'A-' || ?1 AND notes = 'tooth pain' AND "
        "deleted_at IS NULL) + (SELECT COUNT(*) FROM local_documents WHERE id = 'D-' || ?1 AND file_content = "
        "'Referral for ' || ?2 AND deleted_at IS NULL) + (SELECT COUNT(*) FROM star_ratings WHERE patient_id = ?1 AND "
        "patient_name = ?2 AND deleted_at IS NULL) + (SELECT COUNT(*) FROM message_logs WHERE target_id = ?1 AND "
        "message_text = 'Happy birthday ' || ?2 AND deleted_at IS NULL)",
        {n, p.name});
    if (barrier == 0 && deletes == 0 && queued == 0 && tombstone == 0 && filed == 6)
        return Standing::present;

    QStringList groups;
    for (const SqlRow& r : c.db().query("SELECT action || ':' || entity_type FROM drive_outbox WHERE entity_id IN " + ids
                                            + " AND (action = 'delete' OR entity_type = 'patient_erasure') ORDER BY rowid",
                                        args))
        groups.append(r.at(0).toText());
    const QStringList expected{"delete:document",    "delete:bill",    "delete:appointment",    "delete:rating",
                               "delete:message_log", "delete:patient", "upsert:patient_erasure"};
    const qint64 traces = erasable_patient::liveTraces(c.db(), n, p.name);
    if (barrier == 1 && groups == expected && tombstone == 1 && queued > 0 && traces == 0)
        return Standing::erased;
    *why = QStringLiteral("barrier %1, events [%2], queued %3, tombstone %4, filed %5, traces %6")
               .arg(barrier)
               .arg(groups.join(u','))
               .arg(queued)
               .arg(tombstone)
               .arg(filed)
               .arg(traces)
               .toStdString();
    return Standing::torn;
}

class PatientErasureKillTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestChildProcess::role().isEmpty())
            GTEST_SKIP();
        ASSERT_TRUE(dir.isValid());
        folder = dir.path() + QStringLiteral("/clinic");
        Clinic clinic(folder);
        // A clinic that has used Drive: the media rows wait for Drive's clean-up, so every
        // erasure leaves its queue rows.
        clinic.device->service->saveSetting(QStringLiteral("google_drive_connected_at"),
                                            QStringLiteral("2019-01-01T00:00:00.000Z"));
        seed(clinic, 8 + std::min(randomKills(), kBatch));
    }
    // HALVYRA_ERASURE_KILLS raises the random kills (200 and more for a long run).
    static int randomKills()
    {
        const int asked = qEnvironmentVariableIntValue("HALVYRA_ERASURE_KILLS");
        return asked > 0 ? asked : 24;
    }
    // Files `count` more patients, each with its own name, and counts them as present.
    void seed(Clinic& clinic, int count)
    {
        for (int n = 0; n < count; ++n, ++seeded) {
            const QString name =
                QStringLiteral("Patient %1 Rao").arg(QChar(u'A' + seeded % 26)) + QString(seeded / 26, u'x');
            patients.append({erasable_patient::file(*clinic.device->service, name), name});
            remaining.insert(patients.constLast().number);
        }
    }
    // Between two kills, with no child running: a long run files more patients before it runs
    // short, so that every kill it asked for falls on an erasure.
    void refillIfShort()
    {
        if (remaining.size() >= kRefillBelow)
            return;
        Clinic clinic(folder);
        seed(clinic, kBatch);
    }
    static constexpr int kBatch = 24;
    static constexpr int kRefillBelow = 6;

    // Opens the clinic and checks every patient; the erased ones leave `remaining`.
    void checkAfterKill(const std::string& run)
    {
        Clinic clinic(folder);
        EXPECT_EQ(clinic.db().queryValue("PRAGMA integrity_check").toText(), QStringLiteral("ok")) << run;
        QList<Seeded> left;
        for (const Seeded& p : patients) {
            std::string why;
            const Standing standing = standingOf(clinic, p, &why);
            ASSERT_NE(standing, Standing::torn) << run << ", patient " << p.number.toStdString() << ": " << why;
            const bool expectedErased = !remaining.contains(p.number);
            if (expectedErased)
                ASSERT_EQ(standing, Standing::erased) << run << ": an erased patient came back, " << p.number.toStdString();
            else if (standing == Standing::present)
                left.append(p);
        }
        remaining.clear();
        for (const Seeded& p : left)
            remaining.insert(p.number);
    }
    QString nextRemaining() const
    {
        for (const Seeded& p : patients)
            if (remaining.contains(p.number))
                return p.number;
        return QString();
    }
    QStringList allRemaining() const
    {
        QStringList out;
        for (const Seeded& p : patients)
            if (remaining.contains(p.number))
                out.append(p.number);
        return out;
    }
    QProcess* startChild(const QStringList& numbers, int killAt)
    {
        auto* child = new QProcess;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HALVYRA_TEST_CHILD"), kRole);
        env.insert(QStringLiteral("HALVYRA_ERASURE_FOLDER"), folder);
        env.insert(QStringLiteral("HALVYRA_ERASURE_PATIENTS"), numbers.join(u','));
        env.insert(QStringLiteral("HALVYRA_ERASURE_KILL_AT"), QString::number(killAt));
        child->setProcessEnvironment(env);
        child->setProcessChannelMode(QProcess::MergedChannels);
        child->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + kChildTest});
        return child;
    }
    // Reads the child's output until a line starting with `prefix` or its end.
    static QByteArray readUntil(QProcess& child, const QByteArray& prefix, QByteArray& out)
    {
        for (;;) {
            for (const QByteArray& line : out.split('\n'))
                if (line.startsWith(prefix))
                    return line;
            if (child.state() == QProcess::NotRunning && !child.bytesAvailable())
                return QByteArray();
            child.waitForReadyRead(1000);
            out += child.readAll();
        }
    }

    QTemporaryDir dir;
    QString folder;
    QList<Seeded> patients;
    QSet<QString> remaining;
    int seeded = 0;
};

TEST_F(PatientErasureKillTest, KilledAtEveryStepAndAtRandomTheErasureIsWholeOrAbsent)
{
    int kills = 0;

    // Every step of one erasure, in turn: before the commit the same patient is tried again.
    qint64 eraseMs = 0;
    int steps = 0;
    for (int killAt = 1;; ++killAt) {
        const QString number = nextRemaining();
        ASSERT_FALSE(number.isEmpty()) << "more steps after the commit than patients";
        std::unique_ptr<QProcess> child(startChild({number}, killAt));
        ASSERT_TRUE(child->waitForStarted(-1));
        ASSERT_TRUE(child->waitForFinished(-1));
        const QByteArray out = child->readAll();
        const std::string run = "kill at step " + std::to_string(killAt);
        checkAfterKill(run);
        if (child->exitStatus() == QProcess::NormalExit) {
            // The step count was passed: the erasure ran to its end.
            ASSERT_EQ(child->exitCode(), 0) << out.toStdString();
            QList<QByteArray> tail;
            for (const QByteArray& line : out.split('\n'))
                if (line.startsWith("steps "))
                    tail = line.trimmed().split(' ');
            ASSERT_EQ(tail.size(), 4) << out.toStdString();
            steps = tail.at(1).toInt();
            eraseMs = tail.at(3).toLongLong();
            EXPECT_FALSE(remaining.contains(number));
            break;
        }
        ++kills;
    }
    // Planning, every mutation, the commit, the drain: a dozen and more steps.
    EXPECT_GE(steps, 12);
    EXPECT_EQ(kills, steps);

    // At random moments while the child erases one patient after another.
    std::mt19937 random(57);
    const int wanted = randomKills();
    // The window the kill falls in: about one erasure's time, narrowed when a run got through
    // more than one patient and widened when it got through none, so the kills stay spread over
    // the erasure rather than spent on its first steps or past its end.
    qint64 windowMicros = std::max<qint64>(1, eraseMs) * 1000;
    int atRandom = 0;
    // A child that erased every patient before its kill ends by itself: that run is not a kill.
    for (int run = 0; atRandom < wanted && run < 3 * wanted; ++run) {
        refillIfShort();
        const QStringList numbers = allRemaining();
        std::unique_ptr<QProcess> child(startChild(numbers, 0));
        ASSERT_TRUE(child->waitForStarted(-1));
        const pid_t pid = pid_t(child->processId());
        ASSERT_GT(pid, 0);
        QByteArray out;
        ASSERT_FALSE(readUntil(*child, "ready", out).isEmpty()) << out.toStdString();
        std::uniform_int_distribution<qint64> delay(0, windowMicros);
        QThread::usleep(quint64(delay(random)));
        ::kill(pid, SIGKILL);
        ASSERT_TRUE(child->waitForFinished(-1));
        const bool killed = child->exitStatus() == QProcess::CrashExit;
        if (!killed) {
            out += child->readAll();
            ASSERT_EQ(child->exitCode(), 0) << out.toStdString();
        } else {
            ++kills;
            ++atRandom;
        }
        const qsizetype before = remaining.size();
        checkAfterKill("random kill " + std::to_string(run));
        const qsizetype erased = before - remaining.size();
        if (erased > 1 || !killed)
            windowMicros = std::max<qint64>(1000, windowMicros / 2);
        else if (erased == 0)
            windowMicros = windowMicros * 3 / 2;
    }
    EXPECT_EQ(atRandom, wanted) << "the children kept ending before their kill";
    std::printf("[ erasure ] %d kills (%d at the steps, %d at random), %lld ms for one erasure, %lld of %lld patients "
                "erased\n",
                kills, steps, atRandom, static_cast<long long>(eraseMs),
                static_cast<long long>(patients.size() - remaining.size()), static_cast<long long>(patients.size()));
}

}  // namespace patient_erasure_kill_test
