#pragma once

#include "runtime/instant.h"
#include "services/dental/core/dental_appointment_link_repair_service.h"
#include "services/dental/core/dental_specialty_link_repair_service.h"
#include "services/dental/dental_link_repair_worker.h"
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
// generation, the write lease, the two link-repair workers, the writers' deadline, and the one
// teardown that every change of runtime authority or identity runs.
class DentalRepositoryRuntime {
public:
    struct ClearOptions {
        std::function<bool()> ifCurrent;  // none: always current
        bool invalidateGeneration = true;
        bool allowDuringPublicationRollback = false;  // accepted; nothing depends on it
    };

    explicit DentalRepositoryRuntime(DentalRuntimeStoreHooks hooks = DentalRuntimeStoreHooks::defaults());

    // Nothing when ifCurrent says no. Otherwise raises the generation (when asked) and, unless
    // a clear is already running, tears the runtime down: both link-repair workers reset
    // (service unregistered, generation raised, no drain held), drainer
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
    using SpecialtyLinkRepairWorker = DentalLinkRepairWorker<DentalSpecialtyLinkRepairService>;
    using AppointmentLinkRepairWorker = DentalLinkRepairWorker<DentalAppointmentLinkRepairService>;
    SpecialtyLinkRepairWorker& specialtyLinkRepairWorker() { return _specialtyLinkRepairs; }
    AppointmentLinkRepairWorker& appointmentLinkRepairWorker() { return _appointmentLinkRepairs; }

    // The time after which the runtime's writers expire (UTC). This program never sets one.
    std::optional<Instant> writerDeadline() const;
    void setWriterDeadline(std::optional<Instant> deadline);
    // The generation raised, the store's handler registry cleared, then a clear that does not
    // raise the generation again.
    void expireDentalRuntimeWriters();
    // Each starts its worker's drain when a repair service is registered and no drain runs.
    void runDentalSpecialtyLinkRepairWorker() { _specialtyLinkRepairs.run(); }
    void runDentalAppointmentLinkRepairWorker() { _appointmentLinkRepairs.run(); }
    std::shared_future<void> drainDentalSpecialtyLinkRepairs(std::shared_ptr<DentalSpecialtyLinkRepairService> service,
                                                              quint64 generation)
    {
        return _specialtyLinkRepairs.drain(std::move(service), generation);
    }
    std::shared_future<void> drainDentalAppointmentLinkRepairs(
        std::shared_ptr<DentalAppointmentLinkRepairService> service, quint64 generation)
    {
        return _appointmentLinkRepairs.drain(std::move(service), generation);
    }
    // The application came back to the foreground at `now`: the writers expire when their
    // deadline is set and not later than now; then the appointment worker, then the specialty
    // worker, are asked to run.
    void resume(Instant now);
    bool isClearing() const;

    DentalRuntimePublication& publication() { return _publication; }
    void configureStoreHooks(DentalRuntimeStoreHooks hooks);

private:
    static void run(const std::function<void()>& hook);

    mutable std::recursive_mutex _mutex;
    DentalRuntimeStoreHooks _hooks;
    DentalRuntimePublication _publication;
    DentalRuntimeGeneration _generation;
    DentalRepositoryRuntimeRegistry _registry;
    SpecialtyLinkRepairWorker _specialtyLinkRepairs{false};
    AppointmentLinkRepairWorker _appointmentLinkRepairs{true};
    std::optional<Instant> _writerDeadline;
    bool _clearing = false;
};
