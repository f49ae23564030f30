#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>

class Database;
class SyncEventStore;

// The one-time sync state bootstrap of one lifecycle (built by the sync bootstrap subsystem):
// a clock preflight that must pass before any local write is trusted, then the full bootstrap
// that brings the sync tables up to date. Both run on the lifecycle's activation chain and
// fail by throwing.
class SyncStateBootstrapper {
public:
    struct Parameters {
        QString ownerToken;  // a fresh random UUID v4 per lifecycle
        std::shared_ptr<Database> database;
        std::shared_ptr<SyncEventStore> eventStore;
        // True while the configuration that built the bootstrapper is still current.
        std::function<bool()> isCurrent;
        QString deviceId;
        QString tenantNamespace;
        QStringList acceptedTenantNamespaces;
        // The current UTC time in microseconds (the event store's clock); none: the system's.
        std::function<std::int64_t()> nowMicros;
    };

    virtual ~SyncStateBootstrapper() = default;
    virtual const QString& ownerToken() const = 0;
    virtual void preflightClock() = 0;
    virtual void ensureComplete() = 0;
};
