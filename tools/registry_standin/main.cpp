// halvyra-registry-standin: the hosted device registry and Google's sign-in on
// 127.0.0.1, for a Halvyra built against them on a machine without the internet.
//
//   halvyra-registry-standin [--data-dir DIR] [--port N] [--print-settings]
//                            [--drive-faults LIST] [--google-expires-in SECONDS]
//                            [--stop-after-writing RPC]
//   halvyra-registry-standin [--data-dir DIR] --operator COMMAND...
//
// --drive-faults gives Drive's first requests these answers, in order (a comma list of
// 401, 403, 403:rateLimitExceeded, 404, 429, 500, 503, truncated, lying-length, incomplete,
// repeat-token, hold); --google-expires-in shortens Google's access tokens (a refresh is then
// seen soon). Each Google token grant is printed as a line. --stop-after-writing plays a power cut
// for kill tests: the stand-in ends itself (SIGKILL) once it has written the state a call of that
// name changed, before its reply, and keeps the call's request in "stopped-call.json".
// --print-settings prepares the data folder and prints the build settings that
// reach the stand-in (shell assignments for scripts/run) without serving.
// --operator plays the registry's operator at the stand-in serving that data folder (through its
// operator socket) and prints its answer: "recover REQUEST-ID" completes a device's emergency
// recovery request (the id its "Request emergency recovery" dialog showed) with the clinic's
// offline recovery kit; "emergency-code" prints the clinic's emergency recovery code (read from
// the data folder when no stand-in serves it). It exits 0 when the command was carried out.
// Otherwise it serves until SIGINT or SIGTERM and prints the clinic join code and
// the first-administrator bootstrap code (while unused) for the setup screen.
#include "registry_standin.h"
#include "registry_standin_operator.h"

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>

#include <csignal>
#include <cstdio>
#include <exception>
#include <pthread.h>
#include <thread>

namespace {
void usage()
{
    std::fprintf(stderr, "usage: halvyra-registry-standin [--data-dir DIR] [--port N] [--print-settings]"
                         " [--drive-faults LIST] [--google-expires-in SECONDS] [--stop-after-writing RPC]\n"
                         "       halvyra-registry-standin [--data-dir DIR] --operator recover REQUEST-ID | emergency-code\n");
}

// The operator's command at the stand-in serving `folder`.
int operate(const QString& folder, const QStringList& words)
{
    if (!QDir(folder).exists()) {
        std::fprintf(stderr, "registry stand-in: there is no stand-in data folder at %s\n", qPrintable(folder));
        return 1;
    }
    const RegistryStandinStore store(folder);
    if (const std::optional<QString> answer = RegistryStandinOperator::ask(store.operatorSocketPath(), words)) {
        const bool done = RegistryStandin::operationSucceeded(*answer);
        std::fprintf(done ? stdout : stderr, "%s\n", qPrintable(*answer));
        return done ? 0 : 1;
    }
    // The emergency code is the clinic's, kept in its state whether or not a stand-in serves it.
    if (words == QStringList{QStringLiteral("emergency-code")}) {
        if (const std::optional<JsonObject> state = store.loadState()) {
            std::printf("%s\n", qPrintable(RegistryStandinClinic::fromJson(*state).emergencyCode()));
            return 0;
        }
    }
    std::fprintf(stderr,
                 "registry stand-in: no stand-in is serving %s; start it (scripts/run --standin-only) and try again\n",
                 qPrintable(folder));
    return 1;
}

// A single-quoted shell word.
QByteArray shellWord(const QString& text)
{
    QByteArray word = text.toUtf8();
    word.replace('\'', "'\\''");
    return '\'' + word + '\'';
}

void printSetting(const char* name, const QString& value)
{
    std::printf("%s=%s\n", name, shellWord(value).constData());
}
}  // namespace

int main(int argc, char** argv)
{
    // SIGINT and SIGTERM are taken by one waiting thread, so the servers stop cleanly.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    QCoreApplication app(argc, argv);
    RegistryStandin::Options options;
    bool printOnly = false;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--data-dir") && i + 1 < args.size()) {
            options.dataFolder = args[++i];
        } else if (args[i] == QLatin1String("--port") && i + 1 < args.size()) {
            bool ok = false;
            const uint port = args[++i].toUInt(&ok);
            if (!ok || port == 0 || port > 65533) {
                usage();
                return 2;
            }
            options.port = quint16(port);
        } else if (args[i] == QLatin1String("--drive-faults") && i + 1 < args.size()) {
            for (const QString& word : args[++i].split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                const std::optional<FakeDriveServer::Fault> fault = FakeDriveServer::parseFault(word);
                if (!fault) {
                    usage();
                    return 2;
                }
                options.driveFaults.append(*fault);
            }
        } else if (args[i] == QLatin1String("--google-expires-in") && i + 1 < args.size()) {
            bool ok = false;
            options.googleExpiresIn = args[++i].toLongLong(&ok);
            if (!ok || options.googleExpiresIn < 1) {
                usage();
                return 2;
            }
        } else if (args[i] == QLatin1String("--stop-after-writing") && i + 1 < args.size()) {
            options.stopAfterWriting = args[++i];
        } else if (args[i] == QLatin1String("--print-settings")) {
            printOnly = true;
        } else if (args[i] == QLatin1String("--operator") && i + 1 < args.size()) {
            try {
                return operate(options.dataFolder.isEmpty() ? RegistryStandinStore::defaultFolder() : options.dataFolder,
                               args.mid(i + 1));
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
                return 1;
            }
        } else {
            usage();
            return 2;
        }
    }

    options.log = [](const QString& line) {
        std::printf("registry stand-in: %s\n", qPrintable(line));
        std::fflush(stdout);
    };
    try {
        RegistryStandin standin(options);
        if (printOnly) {
            printSetting("HALVYRA_SUPABASE_URL", standin.registryOrigin());
            printSetting("HALVYRA_SUPABASE_ANON_KEY", standin.clinic().anonKey());
            printSetting("HALVYRA_GOOGLE_CLIENT_ID", RegistryStandin::googleClientId());
            printSetting("HALVYRA_GOOGLE_OAUTH_ORIGIN", standin.googleOrigin());
            printSetting("HALVYRA_REGISTRY_EXTRA_CA_FILE", standin.caCertificatePath());
            printSetting("HALVYRA_GOOGLE_DRIVE_ORIGIN", standin.driveOrigin());
            printSetting("HALVYRA_GOOGLE_DESKTOP_CLIENT_ID", RegistryStandin::desktopClientId());
            printSetting("HALVYRA_GOOGLE_DESKTOP_CLIENT_SECRET", standin.desktopClientSecret());
            return 0;
        }
        standin.start();
        std::printf("registry stand-in: registry %s, Google %s, Drive %s, data %s\n", qPrintable(standin.registryOrigin()),
                    qPrintable(standin.googleOrigin()), qPrintable(standin.driveOrigin()), qPrintable(options.dataFolder.isEmpty()
                                                                        ? RegistryStandinStore::defaultFolder()
                                                                        : options.dataFolder));
        // The clinic's id in the registry: what the setup screen's "Clinic code" holds once a
        // device has joined, and what any device of the clinic may type there.
        std::printf("registry stand-in: clinic code: %s\n", qPrintable(standin.clinic().clinicId()));
        std::printf("registry stand-in: clinic join code: %s\n", qPrintable(standin.clinic().joinCode()));
        const QString bootstrap = standin.clinic().bootstrapCode();
        if (bootstrap.isEmpty())
            std::printf("registry stand-in: the first administrator is enrolled (the bootstrap code is used)\n");
        else
            std::printf("registry stand-in: first-device bootstrap code: %s\n", qPrintable(bootstrap));
        std::fflush(stdout);

        std::thread waiter([&stopSignals] {
            int signal = 0;
            sigwait(&stopSignals, &signal);
            QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
        });
        waiter.detach();
        return app.exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
