// The libsecret store against a real Secret Service: the disposable keyring that
// scripts/with-session starts (ctest runs every test executable inside one), a bus name
// nobody owns, no session bus at all, and a keyring that gets locked.
#include "platform/libsecret_secure_storage.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "support/test_child_process.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

bool onSessionKeyring() { return qEnvironmentVariable("HALVYRA_SESSION_KEYRING") == QLatin1String("1"); }

#define REQUIRE_SESSION_KEYRING()                                                                                   \
    do {                                                                                                            \
        if (!onSessionKeyring())                                                                                    \
            GTEST_SKIP() << "needs the disposable keyring of scripts/with-session (ctest starts one)";              \
    } while (0)

QString testKey(const char* name) { return QStringLiteral("tessaro.test.") + SecureRandom::uuidV4() + u'.' + QLatin1String(name); }

// secret-tool, the Secret Service's own command-line client: what it sees is what the
// keyring holds, whatever our code believes.
struct ToolResult {
    int exitCode;
    QByteArray out;
};
ToolResult secretTool(const QStringList& args, const QByteArray& input = QByteArray())
{
    QProcess p;
    p.start(QStringLiteral("secret-tool"), args);
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(-1))
        return {-1, {}};
    return {p.exitCode(), p.readAllStandardOutput()};
}

// Runs every operation and expects each to throw StateError with the code; none may
// answer (in particular, read must not answer "absent").
void expectEveryOperationFails(SecureStorage& store, const QString& key, const QString& code)
{
    const std::vector<std::pair<const char*, std::function<void()>>> ops = {
        {"read", [&] { (void)store.read(key); }},
        {"write", [&] { store.write(key, "value"); }},
        {"remove", [&] { store.remove(key); }},
        {"contains", [&] { (void)store.contains(key); }},
        {"readAll", [&] { (void)store.readAll(); }},
    };
    for (const auto& [name, op] : ops) {
        try {
            op();
            ADD_FAILURE() << name << " answered instead of failing";
        } catch (const StateError& e) {
            EXPECT_EQ(e.code(), code) << name;
        }
    }
}

TEST(LibsecretSecureStorage, EntriesAreSecretServiceItemsOfOneSchema)
{
    REQUIRE_SESSION_KEYRING();
    LibsecretSecureStorage store;
    const QString k = testKey("written_here");
    store.write(k, "from-halvyra");
    const ToolResult lookup = secretTool({QStringLiteral("lookup"), QStringLiteral("xdg:schema"),
                                          QString::fromLatin1(LibsecretSecureStorage::kSchemaName),
                                          QStringLiteral("key"), k});
    EXPECT_EQ(lookup.exitCode, 0);
    EXPECT_EQ(lookup.out, "from-halvyra");
    const ToolResult search = secretTool({QStringLiteral("search"), QStringLiteral("key"), k});
    EXPECT_TRUE(search.out.contains(("label = Halvyra: " + k).toUtf8())) << search.out.toStdString();

    // An item another client stored under the schema reads back through the store.
    const QString other = testKey("written_elsewhere");
    ASSERT_EQ(secretTool({QStringLiteral("store"), QStringLiteral("--label=elsewhere"), QStringLiteral("xdg:schema"),
                          QString::fromLatin1(LibsecretSecureStorage::kSchemaName), QStringLiteral("key"), other},
                         "from-the-tool")
                  .exitCode,
              0);
    ASSERT_TRUE(store.read(other).has_value());
    EXPECT_EQ(store.read(other)->toByteArray(), "from-the-tool");

    // An item with the same key attribute under another schema is not ours.
    const QString foreign = testKey("foreign_schema");
    ASSERT_EQ(secretTool({QStringLiteral("store"), QStringLiteral("--label=foreign"), QStringLiteral("key"), foreign},
                         "not-ours")
                  .exitCode,
              0);
    EXPECT_FALSE(store.read(foreign).has_value());
    EXPECT_EQ(store.readAll().count(foreign), 0u);

    store.remove(k);
    EXPECT_NE(secretTool({QStringLiteral("lookup"), QStringLiteral("key"), k}).exitCode, 0);
    store.remove(other);
}

TEST(LibsecretSecureStorage, InstancesAndThreadsShareOneStore)
{
    REQUIRE_SESSION_KEYRING();
    LibsecretSecureStorage writer;
    LibsecretSecureStorage reader;
    const QString k = testKey("shared");
    writer.write(k, "v1");
    EXPECT_EQ(reader.read(k)->toByteArray(), "v1");
    reader.remove(k);
    EXPECT_FALSE(writer.contains(k));

    // Calls from several threads on one instance are serialised, each seeing its own writes.
    constexpr int kThreads = 6;
    constexpr int kRounds = 8;
    const QString base = testKey("thread");
    std::atomic<int> mismatches{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            try {
                for (int r = 0; r < kRounds; ++r) {
                    const QString key = base + QString::number(t);
                    const QByteArray value = QByteArray::number(t * 1000 + r);
                    writer.write(key, value);
                    const auto back = writer.read(key);
                    if (!back || back->toByteArray() != value)
                        ++mismatches;
                }
            } catch (...) {
                ++failures;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(reader.read(base + QString::number(t))->toByteArray(), QByteArray::number(t * 1000 + kRounds - 1));
        writer.remove(base + QString::number(t));
    }
}

const QString& withSession()
{
    static const QString path = QStringLiteral(HALVYRA_SOURCE_DIR "/scripts/with-session");
    return path;
}

TEST(LibsecretSecureStorage, ServiceThatNobodyProvidesFailsEveryCall)
{
    // A working session bus on which no Secret Service answers (libsecret takes the
    // service's name from SECRET_SERVICE_BUS_NAME; this one nobody owns or can start).
    const auto result = TestChildProcess::run(
        QStringLiteral("LibsecretChild.NoSecretService"), QStringLiteral("no-secret-service"),
        {{QStringLiteral("SECRET_SERVICE_BUS_NAME"), QStringLiteral("org.halvyra.test.NoSecretService")},
         {QStringLiteral("DISPLAY"), std::nullopt}},
        {withSession()});
    EXPECT_TRUE(result.passed()) << result.output.toStdString();
}

TEST(LibsecretChild, NoSecretService)
{
    if (TestChildProcess::role() != QLatin1String("no-secret-service"))
        GTEST_SKIP() << "runs in a child process of LibsecretSecureStorage.ServiceThatNobodyProvidesFailsEveryCall";
    LibsecretSecureStorage store;
    expectEveryOperationFails(store, QStringLiteral("tessaro.crypto.device-proof.v2"),
                              QStringLiteral("secure_storage_unavailable"));
}

TEST(LibsecretSecureStorage, NoSessionBusFailsEveryCall)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto result = TestChildProcess::run(
        QStringLiteral("LibsecretChild.NoSessionBus"), QStringLiteral("no-session-bus"),
        {{QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
          QStringLiteral("unix:path=") + QDir(dir.path()).filePath(QStringLiteral("no-bus-here"))},
         {QStringLiteral("DISPLAY"), std::nullopt}});
    EXPECT_TRUE(result.passed()) << result.output.toStdString();
}

TEST(LibsecretChild, NoSessionBus)
{
    if (TestChildProcess::role() != QLatin1String("no-session-bus"))
        GTEST_SKIP() << "runs in a child process of LibsecretSecureStorage.NoSessionBusFailsEveryCall";
    LibsecretSecureStorage store;
    expectEveryOperationFails(store, QStringLiteral("tessaro._sqlite_db_key"),
                              QStringLiteral("secure_storage_unavailable"));
}

TEST(LibsecretSecureStorage, LockedKeyringFailsWithoutPrompting)
{
    // A keyring of its own (it gets locked, and only the password the session script
    // generated and forgot could open it again), and no display, so that a password
    // prompt, if one were asked for, could not be answered.
    const auto result = TestChildProcess::run(QStringLiteral("LibsecretChild.LockedKeyring"),
                                              QStringLiteral("locked-keyring"),
                                              {{QStringLiteral("DISPLAY"), std::nullopt},
                                               {QStringLiteral("WAYLAND_DISPLAY"), std::nullopt}},
                                              {withSession()});  // a prompt nobody answers is a hang, for ctest's limit
    EXPECT_TRUE(result.passed()) << result.output.toStdString();
}

TEST(LibsecretChild, LockedKeyring)
{
    if (TestChildProcess::role() != QLatin1String("locked-keyring"))
        GTEST_SKIP() << "runs in a child process of LibsecretSecureStorage.LockedKeyringFailsWithoutPrompting";
    ASSERT_TRUE(onSessionKeyring());
    LibsecretSecureStorage store;
    const QString k = QStringLiteral("tessaro.clinic_code");
    store.write(k, "1234-5678");
    ASSERT_EQ(store.read(k)->toByteArray(), "1234-5678");

    // Lock the login keyring through the Secret Service's own Lock call.
    QProcess lock;
    lock.start(QStringLiteral("dbus-send"),
               {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=org.freedesktop.secrets"),
                QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("org.freedesktop.Secret.Service.Lock"),
                QStringLiteral("array:objpath:/org/freedesktop/secrets/collection/login")});
    ASSERT_TRUE(lock.waitForFinished(-1));
    ASSERT_EQ(lock.exitCode(), 0) << lock.readAllStandardError().toStdString();
    // The entry exists but cannot be read: that is a failure, not "absent" and not a value.
    expectEveryOperationFails(store, k, QStringLiteral("secure_storage_locked"));
    expectEveryOperationFails(store, QStringLiteral("tessaro.never_written"), QStringLiteral("secure_storage_locked"));
}

TEST(SessionKeyringScript, CommandGetsAWorkingKeyringFromADaemonThatStartsBadly)
{
    // Stand-ins for gnome-keyring-daemon on PATH whose first start goes wrong the ways seen on
    // a loaded machine; later starts are the real daemon. Either way, every store used to fail
    // with "Object does not exist at path .../collection/login" until the script gave up.
    struct Case {
        const char* name;
        const char* firstStart;  // shell lines; %2 is the real daemon
    };
    const Case cases[] = {
        // The daemon answers on the bus but never makes its login collection (the password
        // is lost).
        {"no login collection", "  cat >/dev/null\n  exec '%2' --components=secrets\n"},
        // The start returns at once and the daemon takes its bus name seconds later: a client
        // call before that would start another daemon through D-Bus activation, on the user's
        // own keyring folder.
        {"bus name taken late",
         "  password=\"$(cat)\"\n"
         "  (sleep 3; printf '%s' \"$password\" | exec '%2' \"$@\" >/dev/null 2>&1) &\n"
         "  exit 0\n"},
    };
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
    ASSERT_FALSE(daemon.isEmpty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString marker = QDir(dir.path()).filePath(QStringLiteral("started-once"));
        const QString home = QDir(dir.path()).filePath(QStringLiteral("home"));
        ASSERT_TRUE(QDir().mkpath(home));
        QFile fake(QDir(dir.path()).filePath(QStringLiteral("gnome-keyring-daemon")));
        ASSERT_TRUE(fake.open(QIODevice::WriteOnly));
        fake.write((QStringLiteral("#!/bin/sh\nif [ ! -e '%1' ]; then\n  touch '%1'\n") + QLatin1String(c.firstStart) +
                    QStringLiteral("fi\nexec '%2' \"$@\"\n"))
                       .arg(marker, daemon)
                       .toUtf8());
        fake.close();
        ASSERT_TRUE(fake.setPermissions(fake.permissions() | QFileDevice::ExeOwner));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PATH"), dir.path() + u':' + env.value(QStringLiteral("PATH")));
        // A daemon that the bus would start by activation keeps its keyrings under HOME.
        env.insert(QStringLiteral("HOME"), home);
        env.remove(QStringLiteral("XDG_DATA_HOME"));
        env.remove(QStringLiteral("XDG_CACHE_HOME"));
        env.remove(QStringLiteral("DISPLAY"));
        QProcess session;
        session.setProcessEnvironment(env);
        session.setProcessChannelMode(QProcess::MergedChannels);
        session.start(withSession(), {QStringLiteral("sh"), QStringLiteral("-c"),
                                      QStringLiteral("printf kept | secret-tool store --label=t halvyra-test script "
                                                     "&& secret-tool lookup halvyra-test script && exit 7")});
        ASSERT_TRUE(session.waitForFinished(-1));
        const QByteArray output = session.readAll();
        EXPECT_TRUE(QFile::exists(marker)) << "the stand-in daemon was not used";
        // The command ran against a working keyring, and its own exit status came back.
        EXPECT_EQ(session.exitCode(), 7) << output.toStdString();
        EXPECT_TRUE(output.startsWith("kept")) << output.toStdString();
        // No other daemon was started on the user's own folders.
        EXPECT_FALSE(QFileInfo::exists(home + QStringLiteral("/.local/share/keyrings")));
        EXPECT_FALSE(QFileInfo::exists(home + QStringLiteral("/.cache")));
    }
}

}  // namespace
