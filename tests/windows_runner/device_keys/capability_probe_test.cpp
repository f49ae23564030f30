// The capability probe: its evidence file and exit status, run in-process and as the
// real program, against a software TPM and without any TPM, and the rules for the
// evidence path.
#include "device_keys_rig.h"

#include "capability_probe.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryFile>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. The core-file test walks the array to build its
// child's environment.
extern char** environ;

namespace {

using namespace devicekeys;

// Compared byte for byte with the evidence file, so the alphabetical order of the keys, the lack
// of spaces and the missing line end are part of what the tests pin down.
const QByteArray kPassing = "{\"algorithm\":\"RS256\",\"create_succeeded\":true,\"delete_succeeded\":true,"
                            "\"is_supported\":true,\"is_unpackaged\":true,\"open_succeeded\":true,"
                            "\"sign_succeeded\":true,\"verify_succeeded\":true}";
// is_unpackaged is true even without a TPM; the other flags are false and the algorithm is empty.
const QByteArray kNoTpm = "{\"algorithm\":\"\",\"create_succeeded\":false,\"delete_succeeded\":false,"
                          "\"is_supported\":false,\"is_unpackaged\":true,\"open_succeeded\":false,"
                          "\"sign_succeeded\":false,\"verify_succeeded\":false}";

// An empty evidence file in the temporary folder, as the caller of the probe makes it.
class EvidenceFile {
public:
    // QTemporaryFile makes the file on open(), putting unique characters in place of XXXXXX, and
    // keeps it on disk after close() until the object is destroyed. The path therefore names an
    // existing, empty file for as long as the EvidenceFile lives.
    EvidenceFile()
        : _file(QDir::temp().filePath(QStringLiteral("tessaro-device-crypto-probe-XXXXXX.json")))
    {
        _file.open();
        _file.close();
    }
    QString path() const { return _file.fileName(); }
    // Opens the file again by name, so it sees what another process wrote to the path after the
    // constructor closed its own handle.
    QByteArray content() const
    {
        QFile f(path());
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }

private:
    QTemporaryFile _file;
};

// Runs the built program to its end and returns its exit code. The two negative results keep other
// endings apart from a refusal's 1: -1 when the program did not start, -2 when it crashed. The
// entries of env are put in last, so they win over the values set here.
int runProgram(const QStringList& arguments, const QList<std::pair<QString, QString>>& env, const QString& home)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the program run on a machine without a display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Qt's standard paths follow these two variables, so the program's data and settings land
    // under home and not in the folders of whoever runs the tests.
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    // Taken out of the inherited environment before env is applied, so a simulator port or a
    // script reaches the program just when the test passes one.
    environment.remove(QString::fromLatin1(TpmTarget::kSimulatorPortVariable));
    environment.remove(QString::fromLatin1(DeviceCryptoEnvironment::kScriptedPresenceVariable));
    for (const auto& [name, value] : env)
        environment.insert(name, value);
    process.setProcessEnvironment(environment);
    // Whatever the program prints goes straight into the test's own output, where it helps to
    // explain a failure.
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral(HALVYRA_BINARY_DIR "/bin/halvyra"), arguments);
    if (!process.waitForFinished(-1))  // no deadline: a program that never ends is a hang, for ctest's limit
        return -1;                     // it did not start
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
}

TEST(CapabilityProbe, PassesEndToEndOnASoftwareTpm)
{
    QString why;
    auto simulator = SwtpmSimulator::start(&why);
    if (!simulator)
        GTEST_SKIP() << "no software TPM: " << why.toStdString();
    DeviceKeysRig rig(TpmTarget::simulator(simulator->port()));
    rig.prompt->append(QStringLiteral("pin:1357"));  // the throwaway key's PIN is chosen
    rig.prompt->append(QStringLiteral("pin:1357"));  // and entered to sign the challenge
    EvidenceFile evidence;
    EXPECT_EQ(CapabilityProbe::runCapabilityProbe(evidence.path(), rig.environment), 0);
    EXPECT_EQ(evidence.content(), kPassing);
    // The probe leaves no key behind and never touches the installation's identity.
    EXPECT_TRUE(QDir(rig.environment->keyFolder).entryList(QDir::Files).isEmpty());
    EXPECT_FALSE(QFile::exists(rig.environment->settingsFile));

    // The person cancels the PIN choice: nothing made, clean-up still confirms.
    rig.prompt->append(QStringLiteral("cancel"));
    // A second file is needed because the first now holds evidence, and a file that is not empty
    // is refused.
    EvidenceFile cancelled;
    EXPECT_EQ(CapabilityProbe::runCapabilityProbe(cancelled.path(), rig.environment), 1);
    // Differs from kNoTpm in two flags: is_supported and delete_succeeded are true here. With a
    // TPM present, a cancelled PIN fails the steps that need a key, and the clean-up has nothing
    // left to remove.
    EXPECT_EQ(cancelled.content(),
              "{\"algorithm\":\"\",\"create_succeeded\":false,\"delete_succeeded\":true,\"is_supported\":true,"
              "\"is_unpackaged\":true,\"open_succeeded\":false,\"sign_succeeded\":false,\"verify_succeeded\":false}");
}

// Runs the probe as a separate process, so the simulator's port and the PIN answers travel in
// environment variables instead of through the rig's objects. The runs without a simulator would
// find a real TPM if the machine had one, hence the first skip.
TEST(CapabilityProbe, TheProgramExitsZeroWithASoftwareTpmAndOneWithoutAny)
{
    if (QFile::exists(QStringLiteral("/dev/tpmrm0")))
        GTEST_SKIP() << "this machine has a TPM; the run without one cannot be shown here";
    QString why;
    auto simulator = SwtpmSimulator::start(&why);
    if (!simulator)
        GTEST_SKIP() << "no software TPM: " << why.toStdString();
    QTemporaryDir home;
    const QString prefix = QString::fromLatin1(CapabilityProbe::kArgumentPrefix);

    EvidenceFile withTpm;
    // The script holds two answers parted by a semicolon: the first chooses the PIN and the second
    // enters it to sign, as in the in-process test. With one answer the signing step would have no
    // PIN.
    EXPECT_EQ(runProgram({prefix + withTpm.path()},
                         {{QString::fromLatin1(TpmTarget::kSimulatorPortVariable), QString::number(simulator->port())},
                          {QString::fromLatin1(DeviceCryptoEnvironment::kScriptedPresenceVariable),
                           QStringLiteral("pin:2468;pin:2468")}},
                         home.path()),
              0);
    EXPECT_EQ(withTpm.content(), kPassing);

    EvidenceFile withoutTpm;
    EXPECT_EQ(runProgram({prefix + withoutTpm.path()}, {}, home.path()), 1);
    EXPECT_EQ(withoutTpm.content(), kNoTpm);

    // Scripted answers are ignored unless a simulator was chosen on purpose.
    EvidenceFile scriptOnly;
    EXPECT_EQ(runProgram({prefix + scriptOnly.path()},
                         {{QString::fromLatin1(DeviceCryptoEnvironment::kScriptedPresenceVariable), QStringLiteral("pin:1")}},
                         home.path()),
              1);
    EXPECT_EQ(scriptOnly.content(), kNoTpm);

    // Only the first probe argument counts; an empty or relative path ends at once.
    EvidenceFile second;
    // The second argument names a file that would be accepted by itself. If the program went on to
    // it after refusing the first, evidence would appear there, so its staying empty shows that it
    // was not used.
    EXPECT_EQ(runProgram({prefix + QStringLiteral("relative.json"), prefix + second.path()}, {}, home.path()), 1);
    EXPECT_TRUE(second.content().isEmpty());
    // The prefix alone gives an empty path.
    EXPECT_EQ(runProgram({prefix}, {}, home.path()), 1);
}

// Prepares files and names that each break a rule for the evidence path, tries them in one loop,
// and then checks that the refused attempts wrote nothing through to the files behind them.
TEST(CapabilityProbe, EvidencePathRules)
{
    const PresenceCapabilityEvidence evidence;
    // Turns each outcome into text, either the exception's message or "written", so that success
    // and refusal are compared in the same way.
    const auto refusal = [&](const QString& path) -> std::string {
        try {
            CapabilityProbe::writeEvidence(evidence, path);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "written";
    };
    const QDir temp = QDir::temp();
    EvidenceFile good;
    EXPECT_EQ(refusal(good.path()), "written");
    // Default evidence has is_unpackaged false as well, which is the one difference from kNoTpm.
    EXPECT_EQ(good.content(), QByteArray(kNoTpm).replace("\"is_unpackaged\":true", "\"is_unpackaged\":false"));
    // Written once: a file that is no longer empty is refused.
    EXPECT_EQ(refusal(good.path()), "probe result path is not an empty Halvyra temp file");

    // With empty content this still creates the file, so a case that is refused for its name or
    // place is not refused for being missing.
    const auto makeFile = [](const QString& path, const QByteArray& content) {
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(content);
    };
    // The file in here is empty and well named but lies one folder below the temporary folder,
    // which is enough for a refusal.
    QTemporaryDir sub(temp.filePath(QStringLiteral("probe-sub-XXXXXX")));
    const QString nested = QDir(sub.path()).filePath(QStringLiteral("tessaro-device-crypto-probe-a.json"));
    makeFile(nested, {});
    // The process id in this and the following names keeps test runs that go on at the same time
    // from using each other's files.
    const QString unprefixed = temp.filePath(QStringLiteral("device-crypto-probe-%1.json").arg(QCoreApplication::applicationPid()));
    makeFile(unprefixed, {});
    // Right in all but the case of the extension, so the name check has to be case-sensitive.
    const QString upper = temp.filePath(QStringLiteral("tessaro-device-crypto-probe-%1.JSON").arg(QCoreApplication::applicationPid()));
    makeFile(upper, {});
    const QString oneByte = temp.filePath(QStringLiteral("tessaro-device-crypto-probe-%1-b.json").arg(QCoreApplication::applicationPid()));
    makeFile(oneByte, "x");
    // The link itself has a valid name and leads to a valid empty file, so being a symbolic link
    // is what gets it refused.
    const QString link = temp.filePath(QStringLiteral("tessaro-device-crypto-probe-%1-l.json").arg(QCoreApplication::applicationPid()));
    EvidenceFile target;
    QFile::link(target.path(), link);
    // A second name for an empty file, a file of another user and a FIFO (which nobody reads:
    // an open that waited for a reader would never return).
    EvidenceFile linked;
    // From the link call on, the file has two names and a link count of 2. The table therefore
    // expects a refusal under either name, including the one that linked was created with.
    const QString hardLink = temp.filePath(QStringLiteral("tessaro-device-crypto-probe-%1-h.json").arg(QCoreApplication::applicationPid()));
    ASSERT_EQ(::link(QFile::encodeName(linked.path()).constData(), QFile::encodeName(hardLink).constData()), 0);
    EvidenceFile foreign;
    // Giving a file to another user normally takes privileges, so the call may fail; the case is
    // then left out.
    const bool haveForeign = ::chown(QFile::encodeName(foreign.path()).constData(), 65534, 65534) == 0;
    const QString fifo = temp.filePath(QStringLiteral("tessaro-device-crypto-probe-%1-f.json").arg(QCoreApplication::applicationPid()));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    struct Case {
        QString path;
        const char* reason;
    };
    // The reasons fall into groups. A wrong name, folder, size or kind, or a missing file, is "not
    // an empty Halvyra temp file"; a symbolic link, a second hard link or a foreign owner is
    // "unsafe". A relative path has a reason of its own.
    const Case cases[] = {
        {QStringLiteral("tessaro-device-crypto-probe-x.json"), "probe result path is not absolute"},
        {nested, "probe result path is not an empty Halvyra temp file"},
        {unprefixed, "probe result path is not an empty Halvyra temp file"},
        {upper, "probe result path is not an empty Halvyra temp file"},
        {oneByte, "probe result path is not an empty Halvyra temp file"},
        {temp.filePath(QStringLiteral("tessaro-device-crypto-probe-missing-9f.json")),
         "probe result path is not an empty Halvyra temp file"},
        {link, "probe result path is unsafe"},
        {hardLink, "probe result path is unsafe"},
        {linked.path(), "probe result path is unsafe"},
        {fifo, "probe result path is not an empty Halvyra temp file"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(refusal(c.path), c.reason) << c.path.toStdString();
    if (haveForeign) {
        EXPECT_EQ(refusal(foreign.path()), "probe result path is unsafe");
    }
    EXPECT_TRUE(target.content().isEmpty());  // nothing was written through the link
    EXPECT_TRUE(linked.content().isEmpty());
    EXPECT_TRUE(foreign.content().isEmpty());
    // These were made by hand. The nested file goes with its QTemporaryDir, and each EvidenceFile
    // removes its own. Removing link deletes the link and not its target.
    for (const QString& path : {unprefixed, upper, oneByte, link, hardLink, fifo})
        QFile::remove(path);
}

// A refused path ends the program with one line on standard error saying why.
TEST(CapabilityProbe, TheProgramSaysWhyItRefusesAPath)
{
    const QString prefix = QString::fromLatin1(CapabilityProbe::kArgumentPrefix);
    QTemporaryDir home;
    // Has its own QProcess because runProgram forwards the channels, which would leave nothing to
    // read here. The whole of standard error is returned, so the comparisons also fail on any
    // additional line.
    const auto errorOf = [&](const QString& evidencePath) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
        environment.remove(QString::fromLatin1(TpmTarget::kSimulatorPortVariable));
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(HALVYRA_BINARY_DIR "/bin/halvyra"), {prefix + evidencePath});
        process.waitForFinished(-1);
        EXPECT_EQ(process.exitCode(), 1);
        return process.readAllStandardError();
    };
    // Stands ahead of the skip because a relative path is refused at once, whether or not the
    // machine has a TPM.
    EXPECT_EQ(errorOf(QStringLiteral("relative.json")),
              "Halvyra: capability probe: probe result path is not absolute; no evidence was written\n");
    if (QFile::exists(QStringLiteral("/dev/tpmrm0")))
        GTEST_SKIP() << "this machine has a TPM: the probe would run before the path is checked";
    // Folder, prefix and extension are right and nothing creates the file, so its absence is the
    // reason for the refusal.
    EXPECT_EQ(errorOf(QDir::temp().filePath(QStringLiteral("tessaro-device-crypto-probe-missing-7c.json"))),
              "Halvyra: capability probe: probe result path is not an empty Halvyra temp file; no evidence was written\n");
}

// The program turns core files off for itself first thing: its core limit, read while it lies
// finished but not yet reaped, is 0.
TEST(CapabilityProbe, TheProgramLeavesNoCoreFile)
{
    std::string program = HALVYRA_BINARY_DIR "/bin/halvyra";
    std::string argument = std::string(CapabilityProbe::kArgumentPrefix) + "relative.json";
    char* argv[] = {program.data(), argument.data(), nullptr};
    // The inherited QT_QPA_PLATFORM is left out of the copy so that the child does not get the
    // variable twice. Comparing rfind with a start of 0 to 0 is a test for a prefix.
    std::vector<std::string> variables = {"QT_QPA_PLATFORM=offscreen"};
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("QT_QPA_PLATFORM=", 0) != 0)
            variables.emplace_back(*e);
    // The pointers are taken once variables is complete: a later emplace_back could move the
    // strings and leave the pointers dangling. The null pointer at the end marks the end of the
    // list for posix_spawn.
    std::vector<char*> envp;
    for (std::string& v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    // QProcess reaps its child by itself, and the child's /proc entry would go with it, so this
    // test spawns and waits by hand.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Keeps the expected refusal message out of the test's output.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    siginfo_t info {};
    // WNOWAIT reports the exit but leaves the child waiting to be reaped. Its /proc entry stays
    // readable, and its pid cannot pass to another process before the limits are read.
    ASSERT_EQ(::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT), 0);
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line, coreLine;
    while (std::getline(limits, line))
        if (line.rfind("Max core file size", 0) == 0)
            coreLine = line;
    int status = 0;
    // This wait reaps the child and ends the life of its /proc entry, so it has to follow the
    // reading of the limits.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    ASSERT_FALSE(coreLine.empty());
    // The line lists the soft and the hard limit in columns. A zero with a space on both sides is
    // a whole column, so a limit such as 1024000 does not match; the next check refuses
    // "unlimited" in either column.
    EXPECT_NE(coreLine.find(" 0 "), std::string::npos) << coreLine;
    EXPECT_EQ(coreLine.find("unlimited"), std::string::npos) << coreLine;
}

}  // namespace
