// The WhatsApp hand-off through the desktop itself: the program's URL launcher over
// QDesktopServices, in a child process on a private X display whose desktop settings send
// "https" and "whatsapp" links to a recording handler (a .desktop entry whose command appends
// the address to a file; BROWSER is the same recorder). No browser is needed or opened.

#include "outreach_fixture.h"

#include "services/outreach/messaging_consent_service.h"
#include "services/outreach/whatsapp_launcher.h"
#include "services/registry/desktop_external_url_launcher.h"
#include "services/sync/messaging_send_log_codec.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtConcurrent>

#include <cstdio>

using namespace outreachtest;

namespace {

const char* const kChildFlag = "HALVYRA_HANDOFF_CHILD";
const QString kMessage = QStringLiteral("Hello Ravi, your visit is at 10:30 (Room 2)");

bool writeText(const QString& path, const QByteArray& text, bool executable = false)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
        return false;
    file.close();
    return !executable || file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QStringList recorded(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

class DesktopHandOffChild : public OutreachTest {};

}  // namespace

// Run only as the child of the test below: one counted send handed to the desktop.
TEST_F(DesktopHandOffChild, SendsOneMessage)
{
    if (qEnvironmentVariableIsEmpty(kChildFlag))
        GTEST_SKIP() << "runs as the child of DesktopHandOff";
    clock->set(Instant::fromUtc(2026, 2, 5, 6, 0, 0));
    MessagingConsentService::Dependencies deps;
    deps.limits = [this]() -> MessagingLimitsStore* { return out->limits.get(); };
    deps.clock = clock;
    auto consent = std::make_shared<MessagingConsentService>(deps);
    WhatsAppLauncher::Dependencies ld;
    ld.consent = [consent]() -> MessagingConsentService& { return *consent; };
    ld.urls = std::make_shared<DesktopExternalUrlLauncher>();
    WhatsAppLauncher launcher(ld);
    // The desktop launcher answers on the UI thread; the hand-off runs off it, as in the program.
    QFuture<WhatsAppLaunchResult> result =
        QtConcurrent::run([&] { return launcher.launchWithResult(kMessage, QStringLiteral("098765 43210")); });
    waitUntil([&] { return result.isFinished(); });
    ASSERT_TRUE(result.isFinished());
    const qint64 count = MessagingSendLogCodec::decode(out->setting(QStringLiteral("messaging_send_log_v1"))).count;
    std::printf("HANDOFF %s %lld\n", qPrintable(WhatsAppLauncher::outcomeName(result.result().outcome)),
                static_cast<long long>(count));
    std::fflush(stdout);
}

TEST(DesktopHandOff, TheWebLinkReachesTheDesktopsHandlerExactlyOnce)
{
    if (QStandardPaths::findExecutable(QStringLiteral("xvfb-run")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty())
        GTEST_SKIP() << "needs xvfb-run and xdg-open";
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString data = root.filePath(QStringLiteral("data")), config = root.filePath(QStringLiteral("config"));
    const QString log = root.filePath(QStringLiteral("opened.txt")), recorder = root.filePath(QStringLiteral("record.sh"));
    ASSERT_TRUE(QDir().mkpath(data + QStringLiteral("/applications")) && QDir().mkpath(config));
    ASSERT_TRUE(writeText(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.toUtf8() + "'\n", true));
    ASSERT_TRUE(writeText(data + QStringLiteral("/applications/halvyra-recorder.desktop"),
                          "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.toUtf8()
                              + " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/whatsapp;\n"));
    ASSERT_TRUE(writeText(config + QStringLiteral("/mimeapps.list"),
                          "[Default Applications]\nx-scheme-handler/https=halvyra-recorder.desktop\n"
                          "x-scheme-handler/whatsapp=halvyra-recorder.desktop\n"));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "DISPLAY"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("XDG_DATA_HOME"), data);
    env.insert(QStringLiteral("XDG_DATA_DIRS"), data);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    env.insert(QStringLiteral("BROWSER"), recorder);
    env.insert(QString::fromLatin1(kChildFlag), QStringLiteral("1"));
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start(QStringLiteral("xvfb-run"), {QStringLiteral("-a"), QStringLiteral("env"), QStringLiteral("QT_QPA_PLATFORM=xcb"),
                                             QCoreApplication::applicationFilePath(),
                                             QStringLiteral("--gtest_filter=DesktopHandOffChild.SendsOneMessage")});
    ASSERT_TRUE(child.waitForFinished(-1)) << "the child did not end";
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    ASSERT_EQ(child.exitCode(), 0) << out.toStdString() << child.readAllStandardError().toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("HANDOFF opened 1"))) << out.toStdString();

    // xdg-open hands the address to the handler, which may still be running after the child ends.
    waitUntil([&] { return !recorded(log).isEmpty(); });
    EXPECT_EQ(recorded(log), QStringList{QStringLiteral("https://web.whatsapp.com/send?phone=919876543210&text=")
                                         + WhatsAppLauncher::encodeComponent(kMessage)});
}

// A desktop on which nothing can open the links (the only browser fails): xdg-open says so by
// its exit status, so the hand-off reports openFailed rather than opened, and the screens then
// record no attempt. The send stays counted, as the launcher counts before it opens.
TEST(DesktopHandOff, ALinkNothingCanOpenIsReportedAsNotOpened)
{
    if (QStandardPaths::findExecutable(QStringLiteral("xvfb-run")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty())
        GTEST_SKIP() << "needs xvfb-run and xdg-open";
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString data = root.filePath(QStringLiteral("data")), config = root.filePath(QStringLiteral("config"));
    const QString log = root.filePath(QStringLiteral("tried.txt")), failing = root.filePath(QStringLiteral("fail.sh"));
    ASSERT_TRUE(QDir().mkpath(data + QStringLiteral("/applications")) && QDir().mkpath(config));
    ASSERT_TRUE(writeText(failing, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.toUtf8() + "'\nexit 1\n", true));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "DISPLAY"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("XDG_DATA_HOME"), data);
    env.insert(QStringLiteral("XDG_DATA_DIRS"), data);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    env.insert(QStringLiteral("BROWSER"), failing);
    env.insert(QString::fromLatin1(kChildFlag), QStringLiteral("1"));
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QStringLiteral("xvfb-run"), {QStringLiteral("-a"), QStringLiteral("env"), QStringLiteral("QT_QPA_PLATFORM=xcb"),
                                             QCoreApplication::applicationFilePath(),
                                             QStringLiteral("--gtest_filter=DesktopHandOffChild.SendsOneMessage")});
    ASSERT_TRUE(child.waitForFinished(-1)) << "the child did not end";
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    ASSERT_EQ(child.exitCode(), 0) << out.toStdString() << child.readAllStandardError().toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("HANDOFF openFailed 1"))) << out.toStdString();
    EXPECT_FALSE(recorded(log).isEmpty()) << "the browser was tried and refused";
}
