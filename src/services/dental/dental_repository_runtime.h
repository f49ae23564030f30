#pragma once

#include "services/dental/dental_runtime_publication.h"

#include <QtGlobal>
#include <functional>
#include <mutex>

// What clearing the dental runtime asks of the services around it. Each is empty (nothing to
// do) until its service plugs in, except the handler registry's, which drops the registry the
// process holds so that the next canonical writer lookup builds it again.
struct DentalRuntimeStoreHooks {
    std::function<void()> unbindMediaFilingIntentDrainer;
    std::function<void()> clearClinicalResourceHandlerRegistry;
    std::function<void()> resetC18WriterAuthority;
    // The sync admission roster: forget the adopted registry authority only, or everything.
    std::function<void()> forgetAdmissionAuthority;
    std::function<void()> forgetAdmissionRosterAndAuthority;

    static DentalRuntimeStoreHooks defaults();
};

// The dental runtime's generation: every change of runtime authority invalidates it, so that
// work begun under an older generation can tell it is stale. It only grows.
class DentalRuntimeGeneration {
public:
    quint64 value() const { return _value; }
    // The new generation.
    quint64 invalidate() { return ++_value; }

private:
    quint64 _value = 0;
};

// The lease under which the runtime's writers write; revoking it raises its epoch, which only
// grows. Nothing reads the epoch while the runtime is reader-only.
class DentalRuntimeWriteLease {
public:
    quint64 epoch() const { return _epoch; }
    void revoke() { ++_epoch; }

private:
    quint64 _epoch = 0;
};

// What the runtime keeps for its writers: the write lease.
struct DentalRepositoryRuntimeRegistry {
    DentalRuntimeWriteLease writeLease;
};

// The dental module runtime's process-wide state: its publication slots, the runtime
// generation, the write lease, the link-repair worker generations, and the one teardown that
// every change of runtime authority or identity runs.
class DentalRepositoryRuntime {
public:
    struct ClearOptions {
        std::function<bool()> ifCurrent;  // none: always current
        bool invalidateGeneration = true;
        bool allowDuringPublicationRollback = false;  // accepted; nothing depends on it
    };

    explicit DentalRepositoryRuntime(DentalRuntimeStoreHooks hooks = DentalRuntimeStoreHooks::defaults());

    // Nothing when ifCurrent says no. Otherwise raises the generation (when asked) and, unless
    // a clear is already running, tears the runtime down: worker generations raised, drainer
    // unbound, slots emptied (a reentrant publication is ignored), write lease revoked, the
    // store's handler registry and C18 writer authority reset.
    void clear(const ClearOptions& options);
    void clear() { clear(ClearOptions()); }
    // Token refreshed: the roster forgets its adopted authority, then a clear.
    void invalidateStrictAuthority();
    // Signed out, another identity, a feed error: the roster forgets everything, then a clear.
    void invalidateIdentityBoundary();

    quint64 generation() const;
    quint64 invalidateGeneration();  // the new generation
    quint64 writeLeaseEpoch() const;
    void revokeWriteLease();
    // Copies, taken under the runtime's lock.
    DentalRuntimeGeneration runtimeGeneration() const;
    DentalRepositoryRuntimeRegistry registry() const;
    quint64 appointmentLinkRepairWorkerGeneration() const;
    quint64 specialtyLinkRepairWorkerGeneration() const;
    bool isClearing() const;

    DentalRuntimePublication& publication() { return _publication; }
    void configureStoreHooks(DentalRuntimeStoreHooks hooks);

    static DentalRepositoryRuntime& process();

private:
    static void run(const std::function<void()>& hook);

    mutable std::recursive_mutex _mutex;
    DentalRuntimeStoreHooks _hooks;
    DentalRuntimePublication _publication;
    DentalRuntimeGeneration _generation;
    DentalRepositoryRuntimeRegistry _registry;
    quint64 _appointmentLinkWorkerGeneration = 0;
    quint64 _specialtyLinkWorkerGeneration = 0;
    bool _clearing = false;
};
