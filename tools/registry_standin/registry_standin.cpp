/*
 * Runs three local servers, for the registry, Google's sign-in and Drive, over one data folder.
 * The constructor loads or creates what the folder keeps; start() then builds the servers, hands
 * them that state and wires their change callbacks back to the store. Registry changes pass
 * through the clinic, which owns the saved document, while Google's state is saved directly. Drive
 * asks the Google server about the tokens it is shown, so those two are tied together by a raw
 * pointer. Account-deletion cases live only in memory, under their own mutex.
 */
#include "registry_standin.h"

#include "runtime/byte_codecs.h"
#include "runtime/json_reader.h"
#include "runtime/secure_random.h"
#include "services/registry/registry_utc_time.h"

#include <csignal>
#include <cstdio>
#include <stdexcept>

namespace {
QString folderOf(const RegistryStandin::Options& options)
{
    return options.dataFolder.isEmpty() ? RegistryStandinStore::defaultFolder() : options.dataFolder;
}

// A new clinic is saved before it is returned, so a run that only prints the settings and a later
// run that serves agree on the anonymous key and the codes.
RegistryStandinClinic loadOrCreate(const RegistryStandinStore& store)
{
    if (const std::optional<JsonObject> state = store.loadState())
        return RegistryStandinClinic::fromJson(*state);
    RegistryStandinClinic clinic = RegistryStandinClinic::create();
    store.saveState(clinic.toJson());
    return clinic;
}
}  // namespace

// Members are initialized in the order the class declares them, not in the order of this list:
// _store needs _options, and the authority, the clinic and the desktop secret are all read through
// _store. Moving a declaration in the header can break that.
RegistryStandin::RegistryStandin(Options options)
    : _options(std::move(options)),
      _store(folderOf(_options)),
      _authority(_store.loadOrCreateAuthority()),
      _caPath(_store.caCertificatePath()),
      _clinic(loadOrCreate(_store)),
      _desktopSecret(_store.loadOrCreateDesktopClientSecret())
{
    // From here on _options.clock is not null, and the code below dereferences it without asking.
    if (!_options.clock)
        _options.clock = &Clock::system();
}

RegistryStandin::~RegistryStandin()
{
    // The operator and the servers stop answering before the clinic and the store go.
    _operator.reset();
    // Drive goes before Google because its token check holds a raw pointer to the Google server.
    _drive.reset();
    _google.reset();
    _registry.reset();
}

void RegistryStandin::start()
{
    // A second call does nothing. The servers are built in locals and reach the members only once
    // all three exist, so a constructor that throws leaves running() false.
    if (_registry)
        return;
    auto registry = std::make_unique<FakeRegistryServer>(_clinic.anonKey(), _authority, _options.port);
    registry->setClock(_options.clock);
    registry->setSigner(_clinic.signer());
    // The auth state is restored before onAuthStateChanged is set below, so restoring cannot come
    // back as a change.
    registry->restoreAuthState(_clinic.authState());
    const RegistryStandinStore* store = &_store;
    FakeRegistryServer* server = registry.get();
    // The clinic calls this with its mutex held, so it works from the state it is given and must
    // not call the clinic's locking methods. If saveState throws, nothing after it runs and the
    // process is not stopped.
    _clinic.serve(*registry, GoogleSubject, GoogleEmail, [store, server, stop = _options.stopAfterWriting](const JsonObject& state) {
        store->saveState(state);
        if (stop.isEmpty() || FakeRegistryServer::rpcBeingAnswered() != stop)
            return;
        // The request is kept only after the state is on file, so a stopped call on file means its
        // change was written too.
        if (const std::optional<FakeRegistryServer::RpcCall> call = server->lastCall(stop))
            store->saveStoppedCall(call->body);
        std::fprintf(stderr, "registry stand-in: stopped after writing the state of %s\n", qPrintable(stop));
        // SIGKILL cannot be handled: no destructor runs and no stream is flushed after it.
        std::fflush(stderr);
        ::raise(SIGKILL);
    });
    registry->onRpc(QStringLiteral("registry_v2_request_account_deletion"),
                    [this, server](const FakeRegistryServer::RpcCall& call) { return requestAccountDeletion(*server, call); });
    // Sign-in changes go into the clinic's document and out through the same save callback as
    // enrollment changes.
    registry->onAuthStateChanged([this, server] { _clinic.setAuthState(server->authState()); });
    // Port 0 is passed on as 0 so that the system picks here too; adding to it would ask for port
    // 1. With the default 27330, Google gets 27331 and Drive 27332. The sum must stay within
    // 65535, which is why the command line stops at 65533.
    auto google = std::make_unique<FakeGoogleServer>(_authority, _options.port == 0 ? 0 : quint16(_options.port + 1));
    google->setClock(_options.clock);
    google->setAccount(GoogleSubject, GoogleEmail);
    google->setDesktopClientSecret(_desktopSecret);
    if (_options.googleExpiresIn > 0)
        google->setExpiresIn(_options.googleExpiresIn);
    if (const std::optional<JsonObject> kept = _store.loadGoogleState())
        google->restoreState(*kept);
    // The raw pointer stays valid when the unique_ptr is moved into _google below, since only the
    // ownership moves and not the server.
    FakeGoogleServer* googleServer = google.get();
    google->onStateChanged([store, googleServer] { store->saveGoogleState(googleServer->state()); });
    if (_options.log)
        google->onGrant([log = _options.log](const QString& line) { log(QStringLiteral("Google ") + line); });
    const Clock* clock = _options.clock;
    FakeDriveServer::Options drive;
    drive.port = _options.port == 0 ? 0 : quint16(_options.port + 2);
    drive.dataFolder = _store.driveFolder();
    drive.clock = clock;
    drive.tokenCheck = [googleServer, clock](const QString& token) -> std::optional<FakeDriveServer::Bearer> {
        const std::optional<FakeGoogleServer::AccessGrant> grant = googleServer->accessGrant(token);
        // A token is refused from the very second it expires: with an expiry of 1000 it passes at
        // 999 and fails at 1000.
        if (!grant || grant->expiresAtSeconds <= clock->now().seconds())
            return std::nullopt;
        // A live token without the app-data scope is not refused here; it is passed on with the
        // flag false.
        return FakeDriveServer::Bearer{grant->subject, grant->scopes.contains(QLatin1String(FakeDriveServer::AppDataScope))};
    };
    auto driveServer = std::make_unique<FakeDriveServer>(_authority, drive);
    for (const FakeDriveServer::Fault& fault : _options.driveFaults)
        driveServer->pushFault(fault);
    _registry = std::move(registry);
    _google = std::move(google);
    _drive = std::move(driveServer);
    // Without its socket (a data folder whose path is too long for one) the stand-in still serves;
    // only the operator's command cannot reach it.
    try {
        // Made after _registry is set, because a "recover" command is carried out through it.
        _operator = std::make_unique<RegistryStandinOperator>(_store.operatorSocketPath(),
                                                              [this](const QStringList& words) { return operate(words); });
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
}

// The word count is part of the match: "recover" without an id, or "emergency-code" with an extra
// word, gets the usage line. The emergency code needs no running server, while "recover" before
// start() is refused.
QString RegistryStandin::operate(const QStringList& words)
{
    static const QString usage = QStringLiteral("usage: recover <request id> | emergency-code");
    if (words.size() == 1 && words[0] == QLatin1String("emergency-code"))
        return _clinic.emergencyCode();
    if (words.size() != 2 || words[0] != QLatin1String("recover"))
        return usage;
    const QString& requestId = words[1];
    if (!_registry || !_registry->completeEmergencyRecovery(requestId))
        return QStringLiteral("refused: no live recovery request of this clinic has that id (it may have expired or "
                              "been completed already); nothing was changed");
    return QStringLiteral("recovered: the device that asked is now the clinic's administrator and holds the clinic key; "
                          "the clinic's other devices are revoked");
}

// Success is read from how the answer begins, and the command's exit status follows from it, so a
// reworded answer must keep its prefix. A code made by the clinic is base64url, which has no
// colon, and cannot be mistaken for a refusal. A clinic whose state holds no emergency code
// answers with an empty string, which counts as failure.
bool RegistryStandin::operationSucceeded(const QString& answer)
{
    return !answer.startsWith(QLatin1String("refused:")) && !answer.startsWith(QLatin1String("usage:"))
           && !answer.startsWith(QLatin1String("failed:")) && !answer.isEmpty();
}

// Before start() the origin is worked out from the configured port, which lets the settings be
// printed without listening. With port 0 the real port is known only from the running server; the
// same holds for the other two origins.
QString RegistryStandin::driveOrigin() const
{
    return _drive ? _drive->origin() : QStringLiteral("https://127.0.0.1:%1").arg(_options.port + 2);
}

QString RegistryStandin::registryOrigin() const
{
    return _registry ? _registry->origin() : QStringLiteral("https://127.0.0.1:%1").arg(_options.port);
}

QString RegistryStandin::googleOrigin() const
{
    return _google ? _google->origin() : QStringLiteral("https://127.0.0.1:%1").arg(_options.port + 1);
}

// The registry user the call's unexpired access token names, or empty.
static QString userOfToken(const QByteArray& bearer, Instant now)
{
    const QList<QByteArray> parts = bearer.split('.');
    if (parts.size() != 3)
        return QString();
    const std::optional<QByteArray> payload =
        ByteCodecs::base64UrlDecode(QString::fromLatin1(parts[1]), ByteCodecs::Padding::Unpadded);
    if (!payload)
        return QString();
    const JsonObject claims = JsonReader::read(*payload).value.toObject();
    const JsonValue& exp = claims.value(QStringLiteral("exp"));
    // A token without a whole-number "exp", or whose "exp" equals the current second, names no
    // user.
    if (!exp.isInteger() || exp.toInteger() <= now.seconds())
        return QString();
    return claims.value(QStringLiteral("sub")).toString();
}

LocalHttpsResponse RegistryStandin::requestAccountDeletion(const FakeRegistryServer& server,
                                                           const FakeRegistryServer::RpcCall& call)
{
    // The body must equal this object exactly: an extra member or another notice version is
    // refused before the token is looked at.
    const JsonObject expected{{QStringLiteral("p_request"), JsonObject{{QStringLiteral("notice_version"), "account-deletion-v1"}}}};
    if (call.body != expected)
        return server.error(QStringLiteral("registry_invalid_request"));
    const QString user = userOfToken(call.bearer, _options.clock->now());
    if (user.isEmpty())
        return server.error(QStringLiteral("registry_auth_required"));
    DeletionCase held;
    {
        // One lock covers both the search and the insertion, so two simultaneous requests of one
        // user cannot open two cases. A request repeated an hour later gets the first case id and
        // the first time again. The case is copied out so that the reply is built without the
        // lock.
        std::lock_guard lock(_deletionMutex);
        auto found = _deletionCases.find(user);
        if (found == _deletionCases.end())
            found = _deletionCases.insert(user, {SecureRandom::uuidV4(), RegistryUtcTime::format(_options.clock->now())});
        held = *found;
    }
    return server.result(JsonObject{{QStringLiteral("case_id"), held.caseId},
                                        {QStringLiteral("requested_at"), held.requestedAt},
                                        {QStringLiteral("status"), "requested"},
                                        {QStringLiteral("account_deletion_complete"), false}});
}
