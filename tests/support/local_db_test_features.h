#pragma once

// The features a test's database service calls into, each replaceable on its own: a test sets
// the call it watches or fakes (`features.markBootStage = ...`), the rest do what a device
// without that feature does (nothing, or a refusal where nothing could open or change clinic
// data unsafely); the sync bootstrap is the program's own. Set before or while the service runs
// (each call is taken under a lock and run outside it). Outlives the service it is given to.

#include "runtime/state_error.h"
#include "services/local_db/local_db_admission_authority.h"
#include "services/local_db/local_db_committed_event_sink.h"
#include "services/local_db/local_db_features.h"
#include "services/local_db/local_db_hosted_services.h"
#include "services/local_db/local_db_media_filing.h"
#include "services/local_db/local_db_open_observer.h"
#include "services/local_db/local_db_restore_recovery.h"
#include "services/local_db/local_db_sync_bootstrap_factory.h"
#include "services/sync/sync_event_record.h"
#include "services/sync_bootstrap/sqlite_sync_state_bootstrap_factory.h"

#include <functional>
#include <mutex>
#include <utility>

class LocalDbTestFeatures final : public LocalDbOpenObserver,
                                  public LocalDbRestoreRecovery,
                                  public LocalDbAdmissionAuthority,
                                  public LocalDbSyncBootstrapFactory,
                                  public LocalDbMediaFiling,
                                  public LocalDbHostedServices,
                                  public LocalDbCommittedEventSink {
public:
    template <typename Signature>
    class Slot {
    public:
        Slot() = default;
        Slot(std::function<Signature> f) : _f(std::move(f)) {}
        template <typename F>
        Slot& operator=(F&& f)
        {
            std::lock_guard lock(_mutex);
            _f = std::function<Signature>(std::forward<F>(f));
            return *this;
        }
        std::function<Signature> get() const
        {
            std::lock_guard lock(_mutex);
            return _f;
        }
        template <typename... Args>
        auto operator()(Args&&... args) const
        {
            return get()(std::forward<Args>(args)...);
        }

    private:
        mutable std::mutex _mutex;
        std::function<Signature> _f;
    };

    Slot<void(const QString&)> markBootStage{[](const QString&) {}};
    Slot<void()> joinOpenInFlight{[] {}};
    Slot<void(const QString&)> startupMigrationStep{[](const QString&) {}};
    // Without the restore's recovery an open under a restore record could open a half-restored
    // clinic: it refuses.
    Slot<bool(const SecureBuffer&, const QString&, const FactoryProvider&)> rollbackPendingRestore{
        [](const SecureBuffer&, const QString&, const FactoryProvider&) -> bool {
            throw StateError(QStringLiteral("restore_recovery_unavailable"));
        }};
    Slot<bool(const std::shared_ptr<Database>&, bool)> bindAdmissionAuthorityFloorStore{
        [](const std::shared_ptr<Database>&, bool) { return true; }};
    Slot<void()> forgetAdmissionAuthority{[] {}};
    Slot<std::shared_ptr<SyncStateBootstrapper>(const SyncStateBootstrapper::Parameters&)> makeSyncStateBootstrapper{
        &SqliteSyncStateBootstrapFactory::make};
    Slot<void()> unbindClinicalMediaFilingIntentDrainer{[] {}};
    Slot<void()> reconcileConsentPdfFilingIntents{[] {}};
    Slot<bool()> hostedBackendConfigured{[] { return false; }};
    Slot<void(const QString&, const QString&)> removeHostedRegistryDevice{[](const QString&, const QString&) {
        throw StateError(QStringLiteral("hosted_registry_unavailable"));
    }};
    Slot<bool(const QString&)> updateCurrentDeviceGoogleDriveAccount{[](const QString&) { return false; }};
    Slot<void()> clearCloudSyncLocalWebCaches{[] {}};
    // Committed events, once a test attaches these features as the service's sink.
    Slot<void(const QList<SyncEventRecord>&)> enqueueCommittedSyncEvents{[](const QList<SyncEventRecord>&) {}};

    LocalDbFeatures features() { return {*this, *this, *this, *this, *this, *this}; }

    void stageReached(const QString& stage) override { markBootStage(stage); }
    void joiningOpenInFlight() override { joinOpenInFlight(); }
    void migrationStepDone(const QString& step) override { startupMigrationStep(step); }
    bool settlePendingRestore(const SecureBuffer& key, const QString& path, const FactoryProvider& factory) override
    {
        return rollbackPendingRestore(key, path, factory);
    }
    bool bindFloorStore(const std::shared_ptr<Database>& db, bool rebind) override
    {
        return bindAdmissionAuthorityFloorStore(db, rebind);
    }
    void forgetAuthority() override { forgetAdmissionAuthority(); }
    std::shared_ptr<SyncStateBootstrapper> makeBootstrapper(const SyncStateBootstrapper::Parameters& p) override
    {
        return makeSyncStateBootstrapper(p);
    }
    void unbindFilingIntentDrainer() override { unbindClinicalMediaFilingIntentDrainer(); }
    void reconcileConsentPdfs() override { reconcileConsentPdfFilingIntents(); }
    bool isHostedBackendConfigured() override { return hostedBackendConfigured(); }
    void releaseHostedDevice(const QString& code, const QString& id) override { removeHostedRegistryDevice(code, id); }
    bool reportDriveAccount(const QString& email) override { return updateCurrentDeviceGoogleDriveAccount(email); }
    void clearHostedSyncCaches() override { clearCloudSyncLocalWebCaches(); }
    void deliverCommittedEvents(const QList<SyncEventRecord>& events) override { enqueueCommittedSyncEvents(events); }
};
