#pragma once

#include "registry_standin_clinic.h"
#include "registry_standin_operator.h"
#include "registry_standin_store.h"
#include "support/fake_drive_server.h"
#include "support/fake_google_server.h"
#include "support/fake_registry_server.h"

#include <QHash>
#include <QString>
#include <memory>
#include <mutex>

// The hosted device registry and Google's sign-in for installed programs, served
// on 127.0.0.1 for a program built against them (scripts/run): the registry's
// fake (auth, JWKS, the clinic's calls) on one port and Google's fake on the next,
// both presenting the data folder's server certificate. The clinic, its codes, its
// devices, the signing key and the auth users are read from the data folder at
// start and written back after every change, so a restart keeps every enrolled
// device and its session. The Google stand-in consents at once with one fixed
// account (no browser page is shown; PKCE, state and the loopback redirect are
// still checked). An account-deletion request is recorded once per registry user (the
// same case answers a repeated request) and kept while the stand-in runs; nothing is
// deleted. Google Drive's stand-in answers on port + 2 with the same certificate: it takes
// the access tokens the Google stand-in issued with the drive.appdata scope, and keeps each
// account's files in the data folder ("drive/"). Google's refresh and access tokens are kept
// too ("google.json"), so a program's saved sign-in still works after a restart. The registry's
// operator reaches the running stand-in through the data folder's operator socket
// (RegistryStandinOperator; `operate` below).
class RegistryStandin {
public:
    static constexpr quint16 DefaultPort = 27330;  // below the system's ephemeral range (32768-60999)
    // The one Google account the stand-in's Google consents with; the clinic is bound to it.
    static inline const QString GoogleSubject = QStringLiteral("104000000000000000001");
    static inline const QString GoogleEmail = QStringLiteral("doctor@clinic.example.in");

    struct Options {
        QString dataFolder;            // empty: RegistryStandinStore::defaultFolder()
        quint16 port = DefaultPort;    // the registry; Google on port + 1, Drive on port + 2 (0: all picked by the system)
        const Clock* clock = nullptr;  // nullptr: the system clock
        // Faults the Drive stand-in gives its first requests, in order (FakeDriveServer::parseFault).
        QList<FakeDriveServer::Fault> driveFaults;
        // "expires_in" of Google's access tokens (0: Google's usual 3599 s).
        std::int64_t googleExpiresIn = 0;
        // A power cut at one step, for kill tests: once the state a call of this name changed is
        // written, its request is kept ("stopped-call.json") and the process ends itself with
        // SIGKILL before the reply goes out (empty: never).
        QString stopAfterWriting;
        // Called with a line for each Google token grant (nullptr: none).
        std::function<void(const QString&)> log;
    };

    // Loads or creates the data folder's authority and clinic; does not listen yet.
    explicit RegistryStandin(Options options);
    ~RegistryStandin();

    // Starts the servers and the operator socket; throws std::runtime_error when a port is taken
    // (a socket that cannot be served is said on stderr, and the servers serve without it).
    void start();
    bool running() const { return _registry != nullptr; }

    QString registryOrigin() const;
    QString googleOrigin() const;
    QString driveOrigin() const;
    const QString& desktopClientSecret() const { return _desktopSecret; }
    static QString desktopClientId() { return QString::fromLatin1(FakeGoogleServer::DesktopClientId); }
    FakeDriveServer* drive() { return _drive.get(); }
    FakeGoogleServer* google() { return _google.get(); }
    const QString& caCertificatePath() const { return _caPath; }
    const TestCertificateAuthority& authority() const { return _authority; }
    RegistryStandinClinic& clinic() { return _clinic; }
    static QString googleClientId() { return QString::fromLatin1(FakeGoogleServer::ClientId); }

    // The operator's commands, one answer line each (what the operator socket serves):
    //  - "recover <request id>": completes that live emergency recovery request with the clinic's
    //    offline recovery kit (FakeRegistryServer::completeEmergencyRecovery): the device that
    //    asked becomes the clinic's administrator with the clinic key and its older keys, and the
    //    clinic's other devices are revoked. Answers "recovered: ..." or "refused: ...".
    //  - "emergency-code": the clinic's emergency recovery code, as its offline kit holds it.
    // Anything else answers "usage: ...".
    QString operate(const QStringList& words);
    static bool operationSucceeded(const QString& answer);

private:
    LocalHttpsResponse requestAccountDeletion(const FakeRegistryServer& server, const FakeRegistryServer::RpcCall& call);

    Options _options;
    RegistryStandinStore _store;
    TestCertificateAuthority _authority;
    QString _caPath;
    RegistryStandinClinic _clinic;
    struct DeletionCase {
        QString caseId;
        QString requestedAt;
    };
    std::mutex _deletionMutex;
    QHash<QString, DeletionCase> _deletionCases;  // registry user id -> its case
    std::unique_ptr<FakeRegistryServer> _registry;
    std::unique_ptr<FakeGoogleServer> _google;
    QString _desktopSecret;
    std::unique_ptr<FakeDriveServer> _drive;
    std::unique_ptr<RegistryStandinOperator> _operator;  // last up, first down: it reaches the registry
};
