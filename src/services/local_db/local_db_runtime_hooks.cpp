/*
 * Keeps the callbacks and the authority resolver that start-up installs, and runs them when the
 * dental authority changes or its runtime is cleared. One mutex guards the stored hooks and the
 * resolver; a method that runs a hook copies it under the lock and calls the copy after releasing
 * it, so a hook may itself call back into this class. Clearing the resolver also drops the sync
 * lifecycle and, with a database open, configures a fresh one.
 */
#include "services/local_db/local_db_runtime_hooks.h"

#include "services/clinical_resources/clinical_resource_handler_registry_holder.h"
#include "services/local_db/local_db_media_filing.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/local_db_sync_lifecycle.h"

namespace {

// Call it only from inside a catch block, since std::current_exception() is null elsewhere. The
// log receives the exception's type name and not its message.
void logSwallowed(const char* what)
{
    DebugLog::print(QStringLiteral("[LocalDb] "), QString::fromLatin1(what) + QStringLiteral(" failed (")
                                                      + HalvyraError::typeNameOf(std::current_exception())
                                                      + QStringLiteral(")"));
}

}  // namespace

void LocalDbRuntimeHooks::configureDentalModuleAuthorityRuntimeRebuilder(std::function<void()> rebuild,
                                                                         std::function<void()> clear)
{
    std::lock_guard lock(_mutex);
    _rebuild = std::move(rebuild);
    _clear = std::move(clear);
}

void LocalDbRuntimeHooks::configureClinicalResourceCapabilityPublisher(std::function<void()> publish)
{
    std::lock_guard lock(_mutex);
    _publish = std::move(publish);
}

std::shared_ptr<const DentalModuleAuthorityResolver> LocalDbRuntimeHooks::authorityResolver() const
{
    std::lock_guard lock(_mutex);
    return _resolver;
}

bool LocalDbRuntimeHooks::hasCapabilityPublisher() const
{
    std::lock_guard lock(_mutex);
    return static_cast<bool>(_publish);
}

bool LocalDbRuntimeHooks::hasDentalRuntimeRebuilder() const
{
    std::lock_guard lock(_mutex);
    return _rebuild && _clear;
}

void LocalDbRuntimeHooks::configureDentalModuleAuthorityResolver(std::shared_ptr<const DentalModuleAuthorityResolver> resolver)
{
    // Runs before _mutex is taken: std::mutex is not recursive, so a call to authorityResolver()
    // from within the configuration would otherwise block for good. If the configuration throws,
    // the previous resolver stays in place.
    if (_service.database()) {
        LocalDbSyncLifecycle::ConfigureOptions options;
        options.force = true;
        options.authorityResolverOverride = resolver;
        _service.syncLifecycle().configureSyncBootstrapIfBound(options);
    }
    std::lock_guard lock(_mutex);
    _resolver = std::move(resolver);
}

void LocalDbRuntimeHooks::clearDentalModuleAuthorityResolver()
{
    _service.discardActiveDentalModuleAuthorityRuntimePreparation();
    clearDentalC18TransactionalWriterAuthority();
    std::function<void()> clear;
    {
        std::lock_guard lock(_mutex);
        clear = _clear;
    }
    if (clear)
        clear();
    clearClinicalResourceHandlerRegistry();
    {
        // The resolver is forgotten before the lifecycle is dropped and configured again, so a
        // read of authorityResolver() during those steps yields null, unless another is installed
        // meanwhile.
        std::lock_guard lock(_mutex);
        _resolver.reset();
    }
    _service.features().mediaFiling.unbindFilingIntentDrainer();
    _service.syncLifecycle().drop();
    if (_service.database()) {
        LocalDbSyncLifecycle::ConfigureOptions options;
        options.force = true;
        _service.syncLifecycle().configureSyncBootstrapIfBound(options);
    }
}

void LocalDbRuntimeHooks::clearDentalC18TransactionalWriterAuthority()
{
    // Only the unconfigured authority is ever in place, so there is nothing to release.
}

void LocalDbRuntimeHooks::clearClinicalResourceHandlerRegistry() { ClinicalResourceHandlerRegistryHolder::process().clear(); }

void LocalDbRuntimeHooks::dentalAuthorityChanged()
{
    std::function<void()> rebuild;
    std::function<void()> clear;
    {
        std::lock_guard lock(_mutex);
        rebuild = _rebuild;
        clear = _clear;
    }
    // Stands outside the try block, so an exception from clear reaches the caller and the rebuild
    // is then not run.
    if (clear)
        clear();
    if (!rebuild)
        return;
    try {
        rebuild();
    } catch (...) {
        logSwallowed("dental module runtime rebuild");
    }
}

void LocalDbRuntimeHooks::publishCapabilityIgnoringFailure()
{
    std::function<void()> publish;
    {
        std::lock_guard lock(_mutex);
        publish = _publish;
    }
    if (!publish)
        return;
    try {
        publish();
    } catch (...) {
        logSwallowed("capability publication");
    }
}
