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

namespace {

using namespace devicekeys;

const QByteArray kPassing = "{\"algorithm\":\"RS256\",\"create_succeeded\":true,\"delete_succeeded\":true,"
                            "\"is_supported\":true,\"is_unpackaged\":true,\"open_succeeded\":true,"
                            "\"sign_succeeded\":true,\"verify_succeeded\":true}";
const QByteArray kNoTpm = "{\"algorithm\":\"\",\"create_succeeded\":false,\"delete_succeeded\":false,"
                          "\"is_supported\":false,\"is_unpackaged\":true,\"open_succeeded\":false,"
                          "\"sign_succeeded\":false,\"verify_succeeded\":false}";

// An empty evidence file in the temporary folder, as the caller of the probe makes it.
class EvidenceFile {
public:
    EvidenceFile()
        : _file(QDir::temp().filePath(QStringLiteral("tessaro-device-crypto-probe-XXXXXX.json")))
    {
        _file.open();
        _file.close();
    }
    QString path() const { return _file.fileName(); }
    QByteArray content() const
    {
        QFile f(path());
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }

private:
    QTemporaryFile _file;
};

int runProgram(const QStringList& arguments, const QList<std::pair<QString, QString>>& env, const QString& home)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    environment.remove(QString::fromLatin1(TpmTarget::kSimulatorPortVariable));
    environment.remove(QString::fromLatin1(DeviceCryptoEnvironment::kScriptedPresenceVariable));
    for (const auto& [name, value] : env)
        environment.insert(name, value);
    process.setProcessEnvironment(environment);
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
    EvidenceFile cancelled;
    EXPECT_EQ(CapabilityProbe::runCapabilityProbe(cancelled.path(), rig.environment), 1);
    EXPECT_EQ(cancelled.content(),
              "{\"algorithm\":\"\",\"create_succeeded\":false,\"delete_succeeded\":true,\"is_supported\":true,"
              "\"is_unpackaged\":true,\"open_succeeded\":false,\"sign_succeeded\":false,\"verify_succeeded\":false}");
}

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
    EXPECT_EQ(runProgram({prefix + QStringLiteral("relative.json"), prefix + second.path()}, {}, home.path()), 1);
    EXPECT_TRUE(second.content().isEmpty());
    EXPECT_EQ(runProgram({prefix}, {}, home.path()), 1);
}

TEST(CapabilityProbe, EvidencePathRules)
{
    const PresenceCapabilityEvidence evidence;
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
    EXPECT_EQ(good.content(), QByteArray(kNoTpm).replace("\"is_unpackaged\":true", "\"is_unpackaged\":false"));
    // Written once: a file that is no longer empty is refused.
    EXPECT_EQ(refusal(good.path()), "probe result path is not an empty Halvyra temp file");

    const auto makeFile = [](const QString& path, const QByteArray& content) {
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(content);
    };
    QTemporaryDir sub(temp.filePath(QStringLiteral("probe-sub-XXXXXX")));
    const QString nested = QDir(sub.path()).filePath(QStringLiteral("tessaro-device-crypto-probe-a.json"));
    makeFile(nested, {});
    const QString unprefixed = temp.filePath(QStringLiteral("device-crypto-probe-%1.json").arg(QCoreApplication::applicationPid()));
    makeFile(unprefixed, {});
    const QString upper = temp.filePath(QStringLiteral("tessaro-device-crypto-probe-%1.JSON").arg(QCoreApplication::applicationPid()));
    makeFile(upper, {});
    const QString oneByte = temp.filePath(QStringLiteral("tessaro-device-crypto-probe-%1-b.json").arg(QCoreApplication::applicationPid()));
    makeFile(oneByte, "x");
    const QString link = temp.filePath(QStringLiteral("tessaro-device-crypto-probe-%1-l.json").arg(QCoreApplication::applicationPid()));
    EvidenceFile target;
    QFile::link(target.path(), link);
    struct Case {
        QString path;
        const char* reason;
    };
    const Case cases[] = {
        {QStringLiteral("tessaro-device-crypto-probe-x.json"), "probe result path is not absolute"},
        {nested, "probe result path is not an empty Halvyra temp file"},
        {unprefixed, "probe result path is not an empty Halvyra temp file"},
        {upper, "probe result path is not an empty Halvyra temp file"},
        {oneByte, "probe result path is not an empty Halvyra temp file"},
        {temp.filePath(QStringLiteral("tessaro-device-crypto-probe-missing-9f.json")),
         "probe result path is not an empty Halvyra temp file"},
        {link, "probe result path is unsafe"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(refusal(c.path), c.reason) << c.path.toStdString();
    EXPECT_TRUE(target.content().isEmpty());  // nothing was written through the link
    for (const QString& path : {unprefixed, upper, oneByte, link})
        QFile::remove(path);
}

}  // namespace
