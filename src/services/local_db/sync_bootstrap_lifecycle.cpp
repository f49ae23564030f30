/*
 * Holds the parts of one bootstrap lifecycle together and answers whether its bootstrap has
 * succeeded. Construction takes over the handles and futures and may build a manifest ledger from
 * them; afterwards the methods here only read that state.
 */
#include "services/local_db/sync_bootstrap_lifecycle.h"

#include "services/dental/dental_identifier.h"
#include "services/dental/dental_module_manifest_receipt_ledger.h"
#include "services/sync/sync_event_store.h"
#include "services/sync_post_commit_effects.h"
#include "services/sync_state_bootstrapper.h"

#include <chrono>

SyncBootstrapLifecycle::SyncBootstrapLifecycle(QString tenantNamespace, QStringList acceptedTenantNamespaces,
                                               QString sourceDeviceId,
                                               std::shared_ptr<SyncStateBootstrapper> bootstrapper,
                                               std::shared_ptr<SyncEventStore> eventStore,
                                               std::shared_ptr<SyncPostCommitEffects> postCommitEffects,
                                               std::shared_future<void> preflight, std::shared_future<void> completion,
                                               std::shared_ptr<const DentalModuleAuthorityResolver> authorityResolver)
    : _tenantNamespace(std::move(tenantNamespace)), _accepted(std::move(acceptedTenantNamespaces)),
      _sourceDeviceId(std::move(sourceDeviceId)), _bootstrapper(std::move(bootstrapper)),
      _eventStore(std::move(eventStore)), _postCommitEffects(std::move(postCommitEffects)),
      _preflight(std::move(preflight)), _completion(std::move(completion)),
      _authorityResolver(std::move(authorityResolver))
{
    // Tests the member, since the parameter of the same meaning has already been moved from. If
    // either condition fails the ledger pointer stays null, so users must check it.
    if (_authorityResolver && DentalIdentifier::isBounded(_tenantNamespace))
        _manifestLedger = std::make_shared<const DentalModuleManifestReceiptLedger>(_tenantNamespace, _authorityResolver);
}

const QString& SyncBootstrapLifecycle::bootstrapOwnerToken() const { return _bootstrapper->ownerToken(); }

bool SyncBootstrapLifecycle::isComplete() const
{
    // A zero wait only polls; calling get() straight away would block until the bootstrap ended.
    if (_completion.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return false;
    try {
        // Ready also covers a bootstrap that ended with an exception, which get() rethrows, so a
        // failed one reports false just like one still running. The future is shared, so get() can
        // be repeated on later calls.
        _completion.get();
        return true;
    } catch (...) {
        return false;
    }
}
