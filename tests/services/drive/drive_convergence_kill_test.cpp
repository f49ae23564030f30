// Two clinic devices as two processes, each with its own data folder and secrets, meeting only
// through the Drive stand-in over TLS (no LAN). Each makes random writes (patients registered,
// edited and deleted, visits booked and marked, bills saved), flushing and pulling in between;
// the stand-in SIGKILLs device A while one of its segment uploads is in flight, and A is started
// again on its folder and carries on. Once both have quiesced, sorted dumps of their domain
// tables are equal.
//
// HALVYRA_DRIVE_CONVERGENCE_WRITES sets the writes per device (default 500).

#include "drive_sync_devices.h"

#include "runtime/secure_random.h"
#include "services/bills/bill_store.h"
#include "services/local_db/local_db_record_families.h"
#include "services/visits/appointment_records.h"
#include "storage/sql_row.h"
#include "support/test_child_process.h"
#include "utils/clinic_date_time.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTextStream>

#include <csignal>
#include <random>

namespace drive_convergence_kill_test {
using namespace drivesync;

const QString kA = QStringLiteral("DEVA0001");
const QString kB = QStringLiteral("DEVB0002");
const QString kChild = QStringLiteral("DriveConvergenceKillTest.DeviceProcess");

int writesPerDevice()
{
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("HALVYRA_DRIVE_CONVERGENCE_WRITES", &ok);
    return ok && n > 0 ? n : 500;
}

QString readText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

void writeText(const QString& path, const QString& text)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.toUtf8());
    f.flush();
}

// The domain tables in a fixed order, without the columns each device stamps for itself.
QStringList dump(Device& d)
{
    const QList<std::pair<QString, QString>> tables{
        {QStringLiteral("patients"), QStringLiteral("patient_number, patient_name, COALESCE(mobile_number, ''), "
                                                    "COALESCE(city, ''), deleted_at IS NULL")},
        {QStringLiteral("appointments"), QStringLiteral("id, patient_id, COALESCE(notes, ''), COALESCE(status, ''), "
                                                        "COALESCE(appointment_time, ''), deleted_at IS NULL")},
        {QStringLiteral("bills"), QStringLiteral("id, patientId, amount, COALESCE(status, ''), COALESCE(description, ''), deleted_at IS NULL")},
    };
    QStringList out;
    for (const auto& [table, columns] : tables)
        for (const SqlRow& r : d.db()->query(QStringLiteral("SELECT ") + columns + QStringLiteral(" FROM ") + table
                                             + QStringLiteral(" ORDER BY 1"))) {
            QStringList cells{table};
            for (int i = 0; i < r.size(); ++i)
                cells.append(r.at(i).toText());
            out.append(cells.join(u'|'));
        }
    return out;
}

// One device process: the writes from the step its folder recorded last (so that a process
// started again after a kill carries on where the killed one was), then a flush and a pull, and
// its dump written to the folder. In "quiesce" mode only the flush, the pull and the dump.
void runDevice()
{
    const QString folder = qEnvironmentVariable("HALVYRA_DEVICE_FOLDER");
    const QString id = qEnvironmentVariable("HALVYRA_DEVICE_ID");
    const int writes = qEnvironmentVariableIntValue("HALVYRA_DEVICE_WRITES");
    const bool quiesce = qEnvironmentVariable("HALVYRA_DEVICE_MODE") == QLatin1String("quiesce");
    auto clock = std::make_shared<SettableClock>();
    const auto now = [&] { clock->set(std::max(clock->now(), Clock::system().now())); };
    now();
    auto peers = std::make_shared<Peers>(QSet<QString>{kA, kB});
    Device d(folder, id, clock, peers, qEnvironmentVariable("HALVYRA_DRIVE_ORIGIN"),
             QSslCertificate::fromPath(qEnvironmentVariable("HALVYRA_DRIVE_CA")), true);
    const QString progress = folder + QStringLiteral("/progress.txt");
    int step = readText(progress).toInt();
    const auto patientNumbers = [&] {
        QStringList out;
        for (const SqlRow& r : d.db()->query(QStringLiteral("SELECT patient_number FROM patients WHERE deleted_at IS NULL "
                                                            "ORDER BY patient_number")))
            out.append(r.at(0).toText());
        return out;
    };
    const auto ids = [&](const QString& table) {
        QStringList out;
        for (const SqlRow& r : d.db()->query(QStringLiteral("SELECT id FROM ") + table + QStringLiteral(" ORDER BY id")))
            out.append(r.at(0).toText());
        return out;
    };
    for (; !quiesce && step < writes; ++step) {
        std::mt19937 random(std::uint32_t(qHash(id)) * 7919u + std::uint32_t(step));
        now();
        const QStringList known = patientNumbers();
        const auto anyPatient = [&] { return known.at(int(random() % known.size())); };
        const int kind = known.isEmpty() ? 0 : int(random() % 10);
        const QString tag = id + u'-' + QString::number(step);
        if (kind <= 2) {
            d.registerPatient(QStringLiteral("Patient ") + tag, QStringLiteral("9%1").arg(700'000'000 + step * 10 + (id == kA)));
        } else if (kind <= 4) {
            SyncStoredRow edit{{QStringLiteral("patient_number"), anyPatient()},
                               {QStringLiteral("patient_name"), QStringLiteral("Edited ") + tag},
                               {QStringLiteral("city"), QStringLiteral("City ") + tag}};
            (void)d.service->patients().upsertPatient(edit);
        } else if (kind == 5) {
            d.service->patients().deletePatient(anyPatient(), clock->now().toIsoString());
        } else if (kind == 6) {
            AppointmentRecords::NewAppointment visit;
            visit.date = ClinicDateTime::local(2026, 12, 16 + int(random() % 10), 10);
            visit.id = SecureRandom::uuidV4();
            visit.notes = QStringLiteral("Visit ") + tag;
            visit.patientId = anyPatient();
            visit.patientName = QStringLiteral("Patient");
            visit.appointmentTime = QStringLiteral("10:30");
            d.service->records().appointments().insertAppointment(visit, *d.service->records().captureBinding());
        } else if (kind == 7) {
            const QStringList visits = ids(QStringLiteral("appointments"));
            if (!visits.isEmpty())
                d.service->records().appointments().updateAppointmentStatus(visits.at(int(random() % visits.size())),
                                                                           QStringLiteral("arrived"));
        } else {
            const QString bill = SecureRandom::uuidV4();
            d.service->records().bills().saveBill(JsonObject{
                {QStringLiteral("id"), bill},
                {QStringLiteral("invoiceNo"), QStringLiteral("INV-") + tag},
                {QStringLiteral("transactionId"), QStringLiteral("TXN-") + tag},
                {QStringLiteral("patientId"), anyPatient()},
                {QStringLiteral("patientName"), QStringLiteral("Patient")},
                {QStringLiteral("amount"), double(100 + step)},
                {QStringLiteral("description"), QStringLiteral("Consultation ") + tag},
                {QStringLiteral("type"), 1},
                {QStringLiteral("date"), QStringLiteral("2026-12-16T10:00:00.000")},
                {QStringLiteral("isSeen"), false},
                {QStringLiteral("paymentMode"), QStringLiteral("Cash")},
                {QStringLiteral("status"), QStringLiteral("Pending")},
                {QStringLiteral("consultingDoctor"), QStringLiteral("Dr. Rao")},
                {QStringLiteral("createdBy"), QStringLiteral("Front desk")},
                {QStringLiteral("services"), QStringLiteral("{\"Consultation\":100.0}")},
            });
        }
        writeText(progress, QString::number(step + 1));
        now();
        if (random() % 4 == 0)
            EXPECT_EQ(d.sync->flushPendingEvents(), std::nullopt) << "step " << step;
        if (random() % 5 == 0) {
            now();
            EXPECT_NO_THROW((void)d.sync->pullRemoteEvents()) << "step " << step;
        }
    }
    now();
    EXPECT_EQ(d.sync->flushPendingEvents(), std::nullopt);
    now();
    const DriveSyncResult last = d.sync->pullRemoteEvents();
    EXPECT_EQ(last.failedEvents, 0);
    writeText(folder + QStringLiteral("/dump.txt"), dump(d).join(u'\n'));
}

TEST(DriveConvergenceKillTest, DeviceProcess)
{
    if (TestChildProcess::role() != QLatin1String("drive-device"))
        GTEST_SKIP() << "runs as a device process of the convergence test";
    runDevice();
}

class DeviceProcess {
public:
    DeviceProcess(const QString& folder, const QString& id, const QString& origin, int writes, const QString& mode)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HALVYRA_TEST_CHILD"), QStringLiteral("drive-device"));
        env.insert(QStringLiteral("HALVYRA_DEVICE_FOLDER"), folder);
        env.insert(QStringLiteral("HALVYRA_DEVICE_ID"), id);
        env.insert(QStringLiteral("HALVYRA_DEVICE_WRITES"), QString::number(writes));
        env.insert(QStringLiteral("HALVYRA_DEVICE_MODE"), mode);
        env.insert(QStringLiteral("HALVYRA_DRIVE_ORIGIN"), origin);
        env.insert(QStringLiteral("HALVYRA_DRIVE_CA"), QFileInfo(folder).path() + QStringLiteral("/ca.pem"));
        env.insert(QStringLiteral("HALVYRA_LAN_SYNC"), QStringLiteral("off"));
        _process.setProcessEnvironment(env);
        _process.setProcessChannelMode(QProcess::MergedChannels);
        _process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + kChild});
        EXPECT_TRUE(_process.waitForStarted(-1));
    }
    qint64 pid() const { return _process.processId(); }
    // True when the device process ran its test to a pass; false when it was killed or failed.
    bool finish()
    {
        _process.waitForFinished(-1);
        _output = QString::fromUtf8(_process.readAll());
        return _process.exitStatus() == QProcess::NormalExit && _process.exitCode() == 0
               && _output.contains(QLatin1String("[  PASSED  ] 1 test"));
    }
    const QString& output() const { return _output; }

private:
    QProcess _process;
    QString _output;
};

TEST(DriveConvergenceKillTest, TwoDeviceProcessesConvergeThroughTheStandInWithOneKilledMidFlush)
{
    if (!TestChildProcess::role().isEmpty())
        GTEST_SKIP();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Declared before the stand-in, whose request observer reads them.
    std::atomic<qint64> pidA{0};
    std::atomic<int> uploadsOfA{0};
    std::atomic<bool> killed{false};
    FakeDriveServer::Options options = standInOptions(nullptr);
    options.dataFolder = dir.path() + QStringLiteral("/standin");
    FakeDriveServer drive(TestCertificateAuthority::shared(), options);
    const QString folderA = dir.path() + QStringLiteral("/a");
    const QString folderB = dir.path() + QStringLiteral("/b");
    const int writes = writesPerDevice();
    // The devices trust the stand-in's authority, which lives in this process.
    {
        QFile ca(dir.path() + QStringLiteral("/ca.pem"));
        ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
        ca.write(TestCertificateAuthority::shared().caCertificatePem());
    }

    // A is killed while the stand-in takes its third segment upload (the upload is stored; A
    // never hears of it, so its rows stay pending and go up again after the restart).
    drive.setRequestObserver([&](const LocalHttpsRequest& request) {
        if (!request.path().startsWith("/upload/") || request.header("authorization") != "Bearer token-" + kA.toUtf8())
            return;
        if (++uploadsOfA == 3 && pidA.load() > 0 && !killed.exchange(true))
            ::kill(pid_t(pidA.load()), SIGKILL);
    });

    {
        DeviceProcess b(folderB, kB, drive.origin(), writes, QStringLiteral("write"));
        DeviceProcess a(folderA, kA, drive.origin(), writes, QStringLiteral("write"));
        pidA = a.pid();
        EXPECT_FALSE(a.finish()) << "A was to be killed mid-flush";
        ASSERT_TRUE(killed.load()) << qPrintable(a.output());
        pidA = 0;
        const int reached = readText(folderA + QStringLiteral("/progress.txt")).toInt();
        EXPECT_LT(reached, writes);
        // Started again on its folder, A carries on with the writes it had left.
        DeviceProcess again(folderA, kA, drive.origin(), writes, QStringLiteral("write"));
        EXPECT_TRUE(again.finish()) << qPrintable(again.output());
        EXPECT_TRUE(b.finish()) << qPrintable(b.output());
    }
    EXPECT_EQ(readText(folderA + QStringLiteral("/progress.txt")).toInt(), writes);

    // Quiesce: each device flushes and pulls in turn until nothing is left to carry.
    for (int round = 0; round < 2; ++round)
        for (const auto& [folder, id] : {std::pair{folderA, kA}, std::pair{folderB, kB}}) {
            DeviceProcess p(folder, id, drive.origin(), writes, QStringLiteral("quiesce"));
            ASSERT_TRUE(p.finish()) << qPrintable(p.output());
        }
    const QString dumpA = readText(folderA + QStringLiteral("/dump.txt"));
    const QString dumpB = readText(folderB + QStringLiteral("/dump.txt"));
    EXPECT_GT(dumpA.count(u'\n'), writes / 2);
    // Both devices' writes of every kind are in it.
    for (const char* part : {"DEVA0001-", "DEVB0002-", "\nappointments|", "\nbills|", "|0"})
        EXPECT_TRUE(dumpA.contains(QLatin1String(part))) << part;
    EXPECT_EQ(dumpA, dumpB);
    if (dumpA != dumpB) {
        const QStringList la = dumpA.split(u'\n');
        const QStringList lb = dumpB.split(u'\n');
        int shown = 0;
        for (const QString& line : la)
            if (!lb.contains(line) && shown++ < 10)
                ADD_FAILURE() << "only on A: " << line.toStdString();
        for (const QString& line : lb)
            if (!la.contains(line) && shown++ < 20)
                ADD_FAILURE() << "only on B: " << line.toStdString();
    }
}
}  // namespace drive_convergence_kill_test
