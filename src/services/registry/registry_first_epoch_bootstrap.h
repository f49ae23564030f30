#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <mutex>

class DefaultKeyEpochCoordinator;
class DefaultRegistryLifecycleCoordinator;
class SerializedSecureStorage;
struct RegistrySession;

// The clinic's first epoch key, made by its first administrator: while the registry session
// shows an authorized administrator at key epoch 0, the device keeps the preparation's
// idempotency key in secure storage ("tessaro.registry.first-epoch.v2") before asking, then
// the key epoch coordinator draws epoch 1, wraps it for this device and the clinic's offline
// recovery key, has the registry activate it and stores it; the kept preparation goes last.
// A start after a crash finds the kept key and asks for the same preparation again; a crash
// after the activation leaves the session at epoch 1, and the envelope adoption brings the key
// back from this device's own envelope. Synchronous; one at a time.
class RegistryFirstEpochBootstrap {
public:
    static constexpr const char* kPreparationKey = "tessaro.registry.first-epoch.v2";
    static constexpr const char* kReason = "first_admin_bootstrap";

    RegistryFirstEpochBootstrap(std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle,
                                std::shared_ptr<DefaultKeyEpochCoordinator> epochs,
                                std::shared_ptr<SerializedSecureStorage> storage, std::function<QString()> uuids);

    // True when it made (or finished) the first epoch; the session is refreshed then.
    bool ensure(const RegistrySession& session);
    bool hasKeptPreparation() const;

private:
    std::shared_ptr<DefaultRegistryLifecycleCoordinator> _lifecycle;
    std::shared_ptr<DefaultKeyEpochCoordinator> _epochs;
    std::shared_ptr<SerializedSecureStorage> _storage;
    std::function<QString()> _uuids;
    std::mutex _mutex;
};
