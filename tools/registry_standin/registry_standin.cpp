#include "registry_standin.h"

namespace {
QString folderOf(const RegistryStandin::Options& options)
{
    return options.dataFolder.isEmpty() ? RegistryStandinStore::defaultFolder() : options.dataFolder;
}

RegistryStandinClinic loadOrCreate(const RegistryStandinStore& store)
{
    if (const std::optional<JsonObject> state = store.loadState())
        return RegistryStandinClinic::fromJson(*state);
    RegistryStandinClinic clinic = RegistryStandinClinic::create();
    store.saveState(clinic.toJson());
    return clinic;
}
}  // namespace

RegistryStandin::RegistryStandin(Options options)
    : _options(std::move(options)),
      _store(folderOf(_options)),
      _authority(_store.loadOrCreateAuthority()),
      _caPath(_store.caCertificatePath()),
      _clinic(loadOrCreate(_store))
{
    if (!_options.clock)
        _options.clock = &Clock::system();
}

RegistryStandin::~RegistryStandin()
{
    // The servers stop answering before the clinic and the store go.
    _google.reset();
    _registry.reset();
}

void RegistryStandin::start()
{
    if (_registry)
        return;
    auto registry = std::make_unique<FakeRegistryServer>(_clinic.anonKey(), _authority, _options.port);
    registry->setClock(_options.clock);
    registry->setSigner(_clinic.signer());
    registry->restoreAuthState(_clinic.authState());
    const RegistryStandinStore* store = &_store;
    _clinic.serve(*registry, GoogleSubject, GoogleEmail, [store](const JsonObject& state) { store->saveState(state); });
    FakeRegistryServer* server = registry.get();
    registry->onAuthStateChanged([this, server] { _clinic.setAuthState(server->authState()); });
    auto google = std::make_unique<FakeGoogleServer>(_authority, _options.port == 0 ? 0 : quint16(_options.port + 1));
    google->setClock(_options.clock);
    google->setAccount(GoogleSubject, GoogleEmail);
    _registry = std::move(registry);
    _google = std::move(google);
}

QString RegistryStandin::registryOrigin() const
{
    return _registry ? _registry->origin() : QStringLiteral("https://127.0.0.1:%1").arg(_options.port);
}

QString RegistryStandin::googleOrigin() const
{
    return _google ? _google->origin() : QStringLiteral("https://127.0.0.1:%1").arg(_options.port + 1);
}
