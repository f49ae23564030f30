/*
 * Holds the dental runtime's shared state behind one recursive mutex and funnels changes of
 * authority, identity and writer expiry into a single teardown, `clear`. The entry points first
 * run the step peculiar to them and then call `clear` under the same lock, which is why the mutex
 * must be recursive. Work begun earlier notices the change by comparing generations.
 */
#include "services/dental/dental_repository_runtime.h"

#include "services/clinical_resources/clinical_resource_handler_registry_holder.h"

DentalRuntimeStoreHooks DentalRuntimeStoreHooks::defaults()
{
    DentalRuntimeStoreHooks hooks;
    hooks.clearClinicalResourceHandlerRegistry = [] { ClinicalResourceHandlerRegistryHolder::process().clear(); };
    return hooks;
}

DentalRepositoryRuntime::DentalRepositoryRuntime(DentalRuntimeStoreHooks hooks) : _hooks(std::move(hooks)) {}

// An empty hook means that there is nothing to do for that service.
void DentalRepositoryRuntime::run(const std::function<void()>& hook)
{
    if (hook)
        hook();
}

void DentalRepositoryRuntime::clear(const ClearOptions& options)
{
    std::lock_guard lock(_mutex);
    if (options.ifCurrent && !options.ifCurrent())
        return;
    // Raised before the running-clear test, so a clear called from inside a hook still makes older
    // work stale although it tears nothing down itself.
    if (options.invalidateGeneration)
        _generation.invalidate();
    if (_clearing)
        return;
    // Marks the teardown as running for nested calls. The guard lowers the flag on every way out,
    // including a throwing hook; a flag left up would make all later clears return early.
    _clearing = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{_clearing};
    // Asked a second time, now with the generation possibly raised. A no here skips the teardown
    // but does not take the new generation back.
    if (options.ifCurrent && !options.ifCurrent())
        return;
    // The repository, writer-authority and approval handles of a writable runtime are never
    // filled in this system (it runs reader-only), so there is nothing of them to empty.
    _appointmentLinkRepairs.reset();
    _specialtyLinkRepairs.reset();
    run(_hooks.unbindMediaFilingIntentDrainer);
    try {
        _publication.clear();
    } catch (...) {
        // A reentrant publication has already reset every slot; the teardown goes on.
    }
    _registry.writeLease.revoke();
    run(_hooks.clearClinicalResourceHandlerRegistry);
    run(_hooks.resetC18WriterAuthority);
}

void DentalRepositoryRuntime::invalidateStrictAuthority()
{
    std::lock_guard lock(_mutex);
    // The roster forgets its authority before the teardown starts, so the hooks run by `clear`
    // already find it gone.
    run(_hooks.forgetAdmissionAuthority);
    clear();
}

void DentalRepositoryRuntime::invalidateIdentityBoundary()
{
    std::lock_guard lock(_mutex);
    run(_hooks.forgetAdmissionRosterAndAuthority);
    clear();
}

quint64 DentalRepositoryRuntime::generation() const
{
    std::lock_guard lock(_mutex);
    return _generation.value();
}

quint64 DentalRepositoryRuntime::invalidateGeneration()
{
    std::lock_guard lock(_mutex);
    return _generation.invalidate();
}

quint64 DentalRepositoryRuntime::writeLeaseEpoch() const
{
    std::lock_guard lock(_mutex);
    return _registry.writeLease.epoch();
}

void DentalRepositoryRuntime::revokeWriteLease()
{
    std::lock_guard lock(_mutex);
    _registry.writeLease.revoke();
}

DentalRuntimeGeneration DentalRepositoryRuntime::runtimeGeneration() const
{
    std::lock_guard lock(_mutex);
    return _generation;
}

DentalRepositoryRuntimeRegistry DentalRepositoryRuntime::registry() const
{
    std::lock_guard lock(_mutex);
    return _registry;
}

quint64 DentalRepositoryRuntime::appointmentLinkRepairWorkerGeneration() const
{
    return _appointmentLinkRepairs.generation();
}

quint64 DentalRepositoryRuntime::specialtyLinkRepairWorkerGeneration() const
{
    return _specialtyLinkRepairs.generation();
}

std::optional<Instant> DentalRepositoryRuntime::writerDeadline() const
{
    std::lock_guard lock(_mutex);
    return _writerDeadline;
}

void DentalRepositoryRuntime::setWriterDeadline(std::optional<Instant> deadline)
{
    std::lock_guard lock(_mutex);
    _writerDeadline = deadline;
}

void DentalRepositoryRuntime::expireDentalRuntimeWriters()
{
    std::lock_guard lock(_mutex);
    _generation.invalidate();
    run(_hooks.clearClinicalResourceHandlerRegistry);
    // The generation has gone up above; with the default option it would rise twice for one
    // expiry. The handler registry hook does run twice, and the first run happens even when a
    // clear is already in progress.
    ClearOptions options;
    options.invalidateGeneration = false;
    clear(options);
}

void DentalRepositoryRuntime::resume(Instant now)
{
    // The deadline is copied under the lock, which is released before the comparison. A deadline
    // equal to `now` has expired; none set never expires.
    const std::optional<Instant> deadline = writerDeadline();
    if (deadline && *deadline <= now)
        expireDentalRuntimeWriters();
    // Asked after the expiry, so a worker that was just reset has no registered service and starts
    // nothing.
    runDentalAppointmentLinkRepairWorker();
    runDentalSpecialtyLinkRepairWorker();
}

bool DentalRepositoryRuntime::isClearing() const
{
    std::lock_guard lock(_mutex);
    return _clearing;
}

void DentalRepositoryRuntime::configureStoreHooks(DentalRuntimeStoreHooks hooks)
{
    std::lock_guard lock(_mutex);
    _hooks = std::move(hooks);
}

