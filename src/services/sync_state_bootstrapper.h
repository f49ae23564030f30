#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>

class Database;
class DentalModuleAuthorityResolver;
class SyncEventStore;

// The one-time sync state bootstrap of one lifecycle (built by the sync bootstrap subsystem):
// a clock preflight that must pass before any local write is trusted, then the full bootstrap
// that brings the sync tables up to date. Both run on the lifecycle's activation chain and
// fail by throwing.
class SyncStateBootstrapper {
public:
    // How far a running bootstrap has come: records staged by the preflight (their total is not
    // known until the scan ends), then staged records seeded out of the staged total.
    struct Progress {
        enum class Phase { staging, seeding };
        Phase phase = Phase::staging;
        std::int64_t done = 0;
        std::int64_t total = 0;  // 0 while staging
    };
    using ProgressListener = std::function<void(const Progress&)>;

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
        // Told after each page the bootstrap has written (on the bootstrap's thread); none: nobody.
        ProgressListener progress;
        // Told once, on the bootstrap's thread, when the clock preflight has raised the device's
        // clock above every version its staging can derive, before the staging itself: local
        // writes may go ahead from then on. A bootstrapper that never tells it lets them go
        // when preflightClock returns.
        std::function<void()> clockFloorRaised;
        // The clinic's dental module authority; with it the bootstrap also seeds the verified
        // head of the dental module manifest chain. None: no manifest is seeded.
        std::shared_ptr<const DentalModuleAuthorityResolver> dentalModuleAuthorityResolver;
    };

    virtual ~SyncStateBootstrapper() = default;
    virtual const QString& ownerToken() const = 0;
    virtual void preflightClock() = 0;
    virtual void ensureComplete() = 0;
};
