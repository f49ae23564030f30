// Two clinic devices, each the real program (halvyra-device-driver: the program's window and
// composition, driven from its standard input) in a network namespace of its own, joined by a
// private bridge; the registry, Google and Drive stand-in (halvyra-registry-standin) on this
// machine's loopback, its ports forwarded into each namespace (scripts/netns-loopback-forward);
// each device with its own home (data folder, kept session keyring) and its own software TPM.
// Device A sets the clinic up, B joins and A approves it; then what staff rely on is checked
// over the LAN, offline, over Drive alone, and after B's access is revoked, and the time from a
// save on A to the record on B is printed over the LAN and over Drive (median of 10).
//
// Needs root, `ip netns` and swtpm; without them it skips. Everything it makes is private to
// its own namespaces and temporary folders, and is torn down at the end.

#include "runtime/secure_random.h"
#include "support/qt_printers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

const QString kSource = QStringLiteral(HALVYRA_SOURCE_DIR);
const QString kBinaries = QStringLiteral(HALVYRA_BINARY_DIR) + QStringLiteral("/bin");
// Generous bounds: each only ends a run that is truly broken (a step on a busy machine takes
// seconds at most; a Drive exchange waits for a pull every 15 s).
constexpr int kStep = 120000;
constexpr int kDrive = 150000;

// A command's output and whether it ended with status 0.
std::pair<bool, QString> runCommand(const QStringList& command)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(command.first(), command.mid(1));
    if (!p.waitForStarted(-1))
        return {false, QStringLiteral("could not start ") + command.first()};
    p.waitForFinished(-1);
    return {p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, QString::fromUtf8(p.readAll()).trimmed()};
}

// A child process in its own process group, so that it and everything it started end together.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    ~Child() { kill(); }

    void start(const QStringList& command, const QProcessEnvironment& env, const QString& errorLog)
    {
        _process = std::make_unique<QProcess>();
        _process->setProcessEnvironment(env);
        _process->setStandardErrorFile(errorLog, QIODevice::Append);
        _process->setChildProcessModifier([] {
            ::setpgid(0, 0);
            // Ended with this test, should it end first.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        });
        _process->start(command.first(), command.mid(1));
        _process->waitForStarted(-1);
    }

    // The next line of its standard output (empty once it has ended).
    QString line()
    {
        while (!_process->canReadLine()) {
            if (_process->state() == QProcess::NotRunning && !_process->canReadLine())
                return {};
            _process->waitForReadyRead(1000);
        }
        return QString::fromUtf8(_process->readLine()).trimmed();
    }
    // Waits for a line that contains `text`; all lines read up to it.
    QString until(const QString& text)
    {
        QString seen;
        for (;;) {
            const QString l = line();
            if (l.isEmpty() && !running())
                return seen;
            seen += l + u'\n';
            if (l.contains(text))
                return seen;
        }
    }
    void write(const QString& text)
    {
        _process->write((text + u'\n').toUtf8());
        _process->waitForBytesWritten(-1);
    }
    bool running() const { return _process && _process->state() != QProcess::NotRunning; }
    void waitEnded() { _process->waitForFinished(-1); }
    void kill()
    {
        if (!_process)
            return;
        if (_process->state() != QProcess::NotRunning) {
            ::kill(-pid_t(_process->processId()), SIGKILL);
            _process->waitForFinished(-1);
        }
        _process.reset();
    }

private:
    std::unique_ptr<QProcess> _process;
};

QString enc(const QString& value) { return QString::fromLatin1(QUrl::toPercentEncoding(value)); }

// One device: its namespace, home, TPM and the driven program.
class Device {
public:
    Device(QString letter, QString ns, QString folder) : letter(std::move(letter)), ns(std::move(ns)), home(std::move(folder)) {}
    ~Device() { stop(); }

    QString start(const QStringList& standInSettings, bool lanOff)
    {
        QDir().mkpath(home + QStringLiteral("/tpm"));
        if (!tpmStarted) {
            // The TPM serves on the namespace's own loopback; --daemon returns once it listens.
            const auto [ok, out] = runCommand({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), ns,
                                               QStringLiteral("swtpm"), QStringLiteral("socket"), QStringLiteral("--tpm2"),
                                               QStringLiteral("--tpmstate"), QStringLiteral("dir=") + home + QStringLiteral("/tpm"),
                                               QStringLiteral("--server"), QStringLiteral("type=tcp,port=2321,bindaddr=127.0.0.1"),
                                               QStringLiteral("--ctrl"), QStringLiteral("type=tcp,port=2322,bindaddr=127.0.0.1"),
                                               QStringLiteral("--flags"), QStringLiteral("not-need-init,startup-clear"),
                                               QStringLiteral("--daemon"), QStringLiteral("--pid"),
                                               QStringLiteral("file=") + home + QStringLiteral("/tpm.pid")});
            if (!ok)
                return QStringLiteral("swtpm: ") + out;
            tpmStarted = true;
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
                                 "DBUS_SESSION_BUS_ADDRESS", "HALVYRA_SESSION_KEYRING", "HALVYRA_LAN_SYNC"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("HOME"), home + QStringLiteral("/home"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("TZ"), QStringLiteral("Asia/Kolkata"));
        env.insert(QStringLiteral("HALVYRA_TPM_SIMULATOR_PORT"), QStringLiteral("2321"));
        // The PIN the device sets for its TPM key at its first start, and confirms with after.
        QStringList pins;
        for (int i = 0; i < 40; ++i)
            pins.append(QStringLiteral("pin:246813"));
        env.insert(QStringLiteral("HALVYRA_TEST_PRESENCE_SCRIPT"), pins.join(u';'));
        env.insert(QStringLiteral("BROWSER"), kSource + QStringLiteral("/scripts/standin-browser"));
        env.insert(QStringLiteral("TMPDIR"), home);
        for (const QString& assignment : standInSettings) {
            const qsizetype eq = assignment.indexOf(u'=');
            QString value = assignment.mid(eq + 1);
            if (value.startsWith(u'\'') && value.endsWith(u'\''))
                value = value.mid(1, value.size() - 2);
            env.insert(assignment.left(eq), value);
            if (assignment.startsWith(QLatin1String("HALVYRA_REGISTRY_EXTRA_CA_FILE=")))
                env.insert(QStringLiteral("HALVYRA_STANDIN_CA"), value);
        }
        if (lanOff)
            env.insert(QStringLiteral("HALVYRA_LAN_SYNC"), QStringLiteral("off"));
        QDir().mkpath(home + QStringLiteral("/home"));
        program.start({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), ns,
                       kSource + QStringLiteral("/scripts/with-session"), QStringLiteral("--persistent"),
                       kBinaries + QStringLiteral("/halvyra-device-driver")},
                      env, home + QStringLiteral("/program.log"));
        return {};
    }

    // Sends one command; its answer is the next reply().
    void send(const QString& command)
    {
        _sent.append(command);
        program.write(command);
    }
    QString reply()
    {
        const QString command = _sent.isEmpty() ? QString() : _sent.takeFirst();
        const QString answer = program.line();
        std::printf("[%s] %s -> %s\n", qPrintable(letter), qPrintable(command.left(80)), qPrintable(answer));
        std::fflush(stdout);
        return answer.isEmpty() ? QStringLiteral("error the program ended (see ") + home + QStringLiteral("/program.log)") : answer;
    }
    // Sends one command and returns its answer line.
    QString ask(const QString& command)
    {
        send(command);
        return reply();
    }

    void quit()
    {
        if (!program.running())
            return;
        ask(QStringLiteral("quit"));
        program.waitEnded();
    }

    void stop()
    {
        program.kill();
        if (tpmStarted) {
            QFile pid(home + QStringLiteral("/tpm.pid"));
            if (pid.open(QIODevice::ReadOnly))
                ::kill(pid_t(pid.readAll().trimmed().toLongLong()), SIGTERM);
            tpmStarted = false;
        }
    }

    QString letter;
    QString ns;
    QString home;
    Child program;
    bool tpmStarted = false;

private:
    QStringList _sent;
};

// "ok <word> t=<µs>": the word and the time.
std::pair<QString, qint64> wordAndTime(const QString& answer)
{
    const QStringList words = answer.split(u' ');
    qint64 t = 0;
    QString word;
    for (const QString& w : words.mid(1)) {
        if (w.startsWith(QLatin1String("t=")))
            t = w.mid(2).toLongLong();
        else if (word.isEmpty())
            word = w;
    }
    return {word, t};
}

double medianMs(std::vector<qint64> micros)
{
    std::sort(micros.begin(), micros.end());
    const std::size_t n = micros.size();
    return n % 2 ? micros[n / 2] / 1000.0 : (micros[n / 2 - 1] + micros[n / 2]) / 2000.0;
}

// The namespaces of one run: the bridge's, and one per device with a veth pair onto the bridge.
class Namespaces {
public:
    explicit Namespaces(QString tag) : _tag(std::move(tag)) {}
    ~Namespaces()
    {
        for (const QString& ns : std::as_const(_made))
            runCommand({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("delete"), ns});
    }
    QString bridge() const { return _tag + QStringLiteral("-br"); }
    QString of(const QString& letter) const { return _tag + u'-' + letter; }

    QString add(const QString& ns)
    {
        const auto [ok, out] = runCommand({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("add"), ns});
        if (!ok)
            return out.isEmpty() ? QStringLiteral("ip netns add failed") : out;
        _made.append(ns);
        return {};
    }

    QString setUp(const QStringList& letters)
    {
        if (QString e = add(bridge()); !e.isEmpty())
            return e;
        QList<QStringList> commands{{"ip", "-n", bridge(), "link", "add", "br0", "type", "bridge"},
                                    {"ip", "-n", bridge(), "link", "set", "br0", "up"}};
        int n = 1;
        for (const QString& letter : letters) {
            if (QString e = add(of(letter)); !e.isEmpty())
                return e;
            const QString inner = _tag + letter + QStringLiteral("i");
            const QString outer = _tag + letter + QStringLiteral("o");
            const QString address = QStringLiteral("10.81.0.%1/24").arg(n++);
            commands.append({"ip", "link", "add", inner, "netns", of(letter), "type", "veth", "peer", "name", outer, "netns", bridge()});
            commands.append({"ip", "-n", bridge(), "link", "set", outer, "master", "br0", "up"});
            commands.append({"ip", "-n", of(letter), "link", "set", "lo", "up"});
            commands.append({"ip", "-n", of(letter), "link", "set", inner, "name", "eth0"});
            commands.append({"ip", "-n", of(letter), "addr", "add", address, "brd", "+", "dev", "eth0"});
            commands.append({"ip", "-n", of(letter), "link", "set", "eth0", "up"});
            // The limited broadcast (the discovery default) leaves through the bridge.
            commands.append({"ip", "-n", of(letter), "route", "add", "default", "dev", "eth0"});
        }
        for (const QStringList& c : commands)
            if (const auto [ok, out] = runCommand(c); !ok)
                return c.join(u' ') + QStringLiteral(": ") + out;
        return {};
    }

    // The device's link to the bridge, up or down.
    bool setLink(const QString& letter, bool up)
    {
        return runCommand({QStringLiteral("ip"), QStringLiteral("-n"), of(letter), QStringLiteral("link"), QStringLiteral("set"),
                           QStringLiteral("eth0"), up ? QStringLiteral("up") : QStringLiteral("down")})
            .first;
    }

private:
    QString _tag;
    QStringList _made;
};

// Three free ports in a row on this machine's loopback (the stand-in's registry, Google, Drive).
quint16 freePortTriple()
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        const quint16 base = quint16(20000 + SecureRandom::uniform(20000));
        bool free = true;
        for (int i = 0; i < 3 && free; ++i) {
            QTcpServer probe;
            free = probe.listen(QHostAddress::LocalHost, quint16(base + i));
        }
        if (free)
            return base;
    }
    return 0;
}

class TwoDevices : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "two devices need network namespaces, which need root";
        if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("swtpm")).isEmpty())
            GTEST_SKIP() << "two devices need iproute2 (ip) and swtpm";
        ASSERT_TRUE(dir.isValid());
        namespaces = std::make_unique<Namespaces>(QStringLiteral("hvs%1").arg(::getpid()));
        if (const QString e = namespaces->setUp({QStringLiteral("a"), QStringLiteral("b")}); !e.isEmpty())
            GTEST_SKIP() << "network namespaces cannot be made here: " << e.toStdString();

        // The stand-in, on this machine's loopback.
        port = freePortTriple();
        ASSERT_NE(port, 0);
        const QString standInData = dir.path() + QStringLiteral("/standin");
        const QStringList standInArgs{kBinaries + QStringLiteral("/halvyra-registry-standin"), QStringLiteral("--data-dir"),
                                      standInData, QStringLiteral("--port"), QString::number(port)};
        const auto [printed, settingsText] = runCommand(standInArgs + QStringList{QStringLiteral("--print-settings")});
        ASSERT_TRUE(printed) << settingsText.toStdString();
        settings = settingsText.split(u'\n', Qt::SkipEmptyParts);
        standIn.start(standInArgs, QProcessEnvironment::systemEnvironment(), dir.path() + QStringLiteral("/standin.log"));
        const QString banner = standIn.until(QStringLiteral("bootstrap code: "));
        for (const QString& l : banner.split(u'\n')) {
            if (l.contains(QLatin1String("clinic join code: ")))
                joinCode = l.mid(l.indexOf(QLatin1String("join code: ")) + 11).trimmed();
            if (l.contains(QLatin1String("bootstrap code: ")))
                bootstrapCode = l.mid(l.indexOf(QLatin1String("bootstrap code: ")) + 16).trimmed();
        }
        ASSERT_FALSE(joinCode.isEmpty()) << banner.toStdString();
        ASSERT_FALSE(bootstrapCode.isEmpty()) << banner.toStdString();

        for (const QString& letter : {QStringLiteral("a"), QStringLiteral("b")}) {
            ASSERT_TRUE(startForwarder(letter));
        }
        a = std::make_unique<Device>(QStringLiteral("a"), namespaces->of(QStringLiteral("a")), dir.path() + QStringLiteral("/a"));
        b = std::make_unique<Device>(QStringLiteral("b"), namespaces->of(QStringLiteral("b")), dir.path() + QStringLiteral("/b"));
    }

    void TearDown() override
    {
        a.reset();
        b.reset();
        for (auto& f : forwarders)
            f.second->kill();
        standIn.kill();
        namespaces.reset();
        // A failed run keeps its logs (each device's program.log, the stand-in's).
        if (HasFailure()) {
            dir.setAutoRemove(false);
            std::printf("two devices: logs kept in %s\n", qPrintable(dir.path()));
        }
    }

    // The stand-in's three ports on the namespace's loopback; answers once they listen.
    bool startForwarder(const QString& letter)
    {
        auto& f = forwarders[letter];
        f = std::make_unique<Child>();
        f->start({QStringLiteral("python3"), kSource + QStringLiteral("/scripts/netns-loopback-forward"),
                  QStringLiteral("/run/netns/") + namespaces->of(letter), QString::number(port), QString::number(port + 1),
                  QString::number(port + 2)},
                 QProcessEnvironment::systemEnvironment(), dir.path() + QStringLiteral("/forward-") + letter + QStringLiteral(".log"));
        return f->line().startsWith(QLatin1String("forwarding"));
    }

    void startBoth(bool lanOff)
    {
        for (Device* d : {a.get(), b.get()}) {
            ASSERT_EQ(d->start(settings, lanOff), QString());
            ASSERT_TRUE(d->ask(QStringLiteral("ready %1").arg(kStep)).startsWith(QLatin1String("ok"))) << d->letter.toStdString();
        }
    }

    // Waits for a change on `d`; past the bound, both devices say what Sync diagnostics shows.
    bool awaits(Device* d, const QString& command)
    {
        if (d->ask(command).startsWith(QLatin1String("ok")))
            return true;
        for (Device* each : {a.get(), b.get()})
            if (each->program.running())
                each->ask(QStringLiteral("diagnostics"));
        return false;
    }

    // A registers a patient; B finds it. The time from the save on A to the record on B.
    qint64 registerOnAFindOnB(const QString& name, int bound, QString* number = nullptr)
    {
        const auto [patient, saved] = wordAndTime(a->ask(QStringLiteral("register %1 9876500001").arg(enc(name))));
        EXPECT_FALSE(patient.isEmpty());
        if (number)
            *number = patient;
        const QString command = QStringLiteral("await %1 %2 patient_name %3").arg(bound).arg(patient, enc(name));
        const QString found = b->ask(command);
        if (!found.startsWith(QLatin1String("ok"))) {
            ADD_FAILURE() << name.toStdString() << " did not reach B: " << found.toStdString();
            awaits(b.get(), QStringLiteral("await 1 %1 patient_name %2").arg(patient, enc(name)));
            return -1;
        }
        return wordAndTime(found).second - saved;
    }

    QTemporaryDir dir;
    std::unique_ptr<Namespaces> namespaces;
    quint16 port = 0;
    QStringList settings;
    Child standIn;
    QString joinCode;
    QString bootstrapCode;
    std::map<QString, std::unique_ptr<Child>> forwarders;
    std::unique_ptr<Device> a;
    std::unique_ptr<Device> b;
};

TEST_F(TwoDevices, StayTogetherOverTheLanOfflineAndOverDriveAndARevokedDeviceStopsReceiving)
{
    // Set-up as a new clinic does it: A with the codes, B with the join code, approved from A.
    ASSERT_EQ(a->start(settings, false), QString());
    ASSERT_EQ(a->ask(QStringLiteral("ready %1").arg(kStep)), QStringLiteral("ok setup"));
    ASSERT_EQ(a->ask(QStringLiteral("setup %1 CLINIC_A Front%20desk %2 %3").arg(kStep).arg(joinCode, bootstrapCode)),
              QStringLiteral("ok joined"));
    ASSERT_EQ(b->start(settings, false), QString());
    ASSERT_EQ(b->ask(QStringLiteral("ready %1").arg(kStep)), QStringLiteral("ok setup"));
    ASSERT_EQ(b->ask(QStringLiteral("setup %1 CLINIC_A Reception %2").arg(kStep).arg(joinCode)), QStringLiteral("ok waiting"));
    ASSERT_TRUE(a->ask(QStringLiteral("approve %1 Reception").arg(kStep)).startsWith(QLatin1String("ok")));
    ASSERT_EQ(b->ask(QStringLiteral("joined %1").arg(kStep)), QStringLiteral("ok"));
    for (Device* d : {a.get(), b.get()})
        ASSERT_EQ(d->ask(QStringLiteral("connect-drive %1").arg(kStep)), QStringLiteral("ok")) << d->letter.toStdString();

    // Both transports on: a patient registered on A is found on B, and B's edit reaches A.
    QString asha;
    registerOnAFindOnB(QStringLiteral("Asha Rao"), kStep, &asha);
    ASSERT_FALSE(asha.isEmpty());
    ASSERT_TRUE(b->ask(QStringLiteral("edit %1 address 12%20MG%20Road").arg(asha)).startsWith(QLatin1String("ok")));
    EXPECT_TRUE(awaits(a.get(), QStringLiteral("await %1 %2 address 12%20MG%20Road").arg(kStep).arg(asha)));

    // Apart: B has neither the LAN nor the stand-in; A changes the mobile number, B the address.
    ASSERT_TRUE(namespaces->setLink(QStringLiteral("b"), false));
    forwarders[QStringLiteral("b")]->kill();
    ASSERT_TRUE(a->ask(QStringLiteral("edit %1 mobile_number 9123456780").arg(asha)).startsWith(QLatin1String("ok")));
    ASSERT_TRUE(b->ask(QStringLiteral("edit %1 address 7%20Park%20Street").arg(asha)).startsWith(QLatin1String("ok")));
    ASSERT_TRUE(namespaces->setLink(QStringLiteral("b"), true));
    ASSERT_TRUE(startForwarder(QStringLiteral("b")));
    // Together again: both edits survive on both (a mobile number is kept with its country code).
    for (Device* d : {a.get(), b.get()}) {
        EXPECT_TRUE(awaits(d, QStringLiteral("await %1 %2 mobile_number 919123456780").arg(kDrive).arg(asha)))
            << d->letter.toStdString();
        EXPECT_TRUE(awaits(d, QStringLiteral("await %1 %2 address 7%20Park%20Street").arg(kDrive).arg(asha)))
            << d->letter.toStdString();
    }

    // An erased patient stays gone: B's later change to it does not bring it back on A.
    QString ravi;
    registerOnAFindOnB(QStringLiteral("Ravi Kumar"), kStep, &ravi);
    ASSERT_TRUE(a->ask(QStringLiteral("erase %1").arg(ravi)).startsWith(QLatin1String("ok")));
    EXPECT_TRUE(awaits(b.get(), QStringLiteral("await-gone %1 %2").arg(kStep).arg(ravi)));
    b->ask(QStringLiteral("edit %1 address 1%20Lake%20Road").arg(ravi));
    const auto [marker, markerSaved] = wordAndTime(b->ask(QStringLiteral("register Marker%20One 9876500002")));
    EXPECT_TRUE(awaits(a.get(), QStringLiteral("await %1 %2 patient_name Marker%20One").arg(kStep).arg(marker)));
    EXPECT_TRUE(awaits(a.get(), QStringLiteral("await-gone 1 %1").arg(ravi))) << "the erased patient came back";

    // The LAN's figure.
    std::vector<qint64> lan;
    for (int i = 0; i < 10; ++i)
        lan.push_back(registerOnAFindOnB(QStringLiteral("Lan Patient %1").arg(i), kStep));

    // Drive alone: both programs started again with the LAN off.
    a->quit();
    b->quit();
    startBoth(true);
    if (HasFatalFailure())
        return;
    QString meera;
    registerOnAFindOnB(QStringLiteral("Meera Iyer"), kDrive, &meera);
    ASSERT_FALSE(meera.isEmpty());
    ASSERT_TRUE(b->ask(QStringLiteral("edit %1 address 3%20Hill%20Road").arg(meera)).startsWith(QLatin1String("ok")));
    EXPECT_TRUE(awaits(a.get(), QStringLiteral("await %1 %2 address 3%20Hill%20Road").arg(kDrive).arg(meera)));
    // Drive's figure: five saves each way, the two devices exchanging at once (each waits on the
    // other's pulls, so both directions' samples are alike and the run is half as long).
    std::vector<qint64> drive;
    for (int i = 0; i < 5; ++i) {
        const QString onA = QStringLiteral("Drive A %1").arg(i);
        const QString onB = QStringLiteral("Drive B %1").arg(i);
        const auto [fromA, savedOnA] = wordAndTime(a->ask(QStringLiteral("register %1 9876500001").arg(enc(onA))));
        const auto [fromB, savedOnB] = wordAndTime(b->ask(QStringLiteral("register %1 9876500001").arg(enc(onB))));
        b->send(QStringLiteral("await %1 %2 patient_name %3").arg(kDrive).arg(fromA, enc(onA)));
        a->send(QStringLiteral("await %1 %2 patient_name %3").arg(kDrive).arg(fromB, enc(onB)));
        const QString reachedB = b->reply();
        const QString reachedA = a->reply();
        ASSERT_TRUE(reachedB.startsWith(QLatin1String("ok"))) << onA.toStdString() << ": " << reachedB.toStdString();
        ASSERT_TRUE(reachedA.startsWith(QLatin1String("ok"))) << onB.toStdString() << ": " << reachedA.toStdString();
        drive.push_back(wordAndTime(reachedB).second - savedOnA);
        drive.push_back(wordAndTime(reachedA).second - savedOnB);
    }

    std::printf("two devices: from a save on one device to the record on the other, median of 10: LAN %.1f ms, "
                "Drive %.1f ms\n",
                medianMs(lan), medianMs(drive));
    std::fflush(stdout);

    // Revoked, with the clinic key rotation the revoke offers: what A saves after it reaches
    // Drive, and B, which has not heard of its revocation yet and still syncs, does not get it.
    const QString revoked = a->ask(QStringLiteral("revoke %1 Reception rotate").arg(kStep));
    ASSERT_TRUE(revoked.startsWith(QLatin1String("ok revoked"))) << revoked.toStdString();
    const auto [late, lateSaved] = wordAndTime(a->ask(QStringLiteral("register Late%20Patient 9876500003")));
    EXPECT_TRUE(awaits(a.get(), QStringLiteral("flushed %1").arg(kDrive))) << "A's record after the revoke left for Drive";
    b->ask(QStringLiteral("sync-now %1").arg(kStep));
    EXPECT_EQ(b->ask(QStringLiteral("get %1 patient_name").arg(late)), QStringLiteral("error none"));

    a->quit();
    b->quit();
}

}  // namespace
