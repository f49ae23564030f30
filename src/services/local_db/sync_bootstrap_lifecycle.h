#pragma once

#include <QString>
#include <QStringList>
#include <future>
#include <memory>

class DentalModuleAuthorityResolver;
class DentalModuleManifestReceiptLedger;
class SyncEventStore;
class SyncPostCommitEffects;
class SyncStateBootstrapper;

// The set of sync objects bound to one database handle, one tenant namespace and one device
// id. Immutable; replaced (never patched) when any of them changes. The preflight and the
// completion are the bootstrapper's clock preflight and full bootstrap, run on the activation
// chain: local writes wait for the first (settled as soon as the preflight has raised the clock
// above every version it can stage, before the staging), inbound sync and reconciliation for
// the second.
class SyncBootstrapLifecycle {
public:
    SyncBootstrapLifecycle(QString tenantNamespace, QStringList acceptedTenantNamespaces, QString sourceDeviceId,
                           std::shared_ptr<SyncStateBootstrapper> bootstrapper,
                           std::shared_ptr<SyncEventStore> eventStore,
                           std::shared_ptr<SyncPostCommitEffects> postCommitEffects, std::shared_future<void> preflight,
                           std::shared_future<void> completion,
                           std::shared_ptr<const DentalModuleAuthorityResolver> authorityResolver = nullptr);

    const QString& tenantNamespace() const { return _tenantNamespace; }
    // Sorted, without repeats; always holds the tenant namespace.
    const QStringList& acceptedTenantNamespaces() const { return _accepted; }
    const QString& sourceDeviceId() const { return _sourceDeviceId; }
    const QString& bootstrapOwnerToken() const;
    SyncEventStore& eventStore() const { return *_eventStore; }
    const std::shared_ptr<SyncEventStore>& sharedEventStore() const { return _eventStore; }
    SyncPostCommitEffects& postCommitEffects() const { return *_postCommitEffects; }
    const std::shared_ptr<SyncPostCommitEffects>& sharedPostCommitEffects() const { return _postCommitEffects; }
    const std::shared_ptr<SyncStateBootstrapper>& bootstrapper() const { return _bootstrapper; }
    const std::shared_future<void>& preflight() const { return _preflight; }
    const std::shared_future<void>& completion() const { return _completion; }
    bool isComplete() const;
    // The dental module authority the lifecycle's manifest ledger and apply engine use (none: no
    // dental authority).
    const std::shared_ptr<const DentalModuleAuthorityResolver>& authorityResolver() const { return _authorityResolver; }
    // The manifest ledger over that authority for the tenant namespace (none without a resolver,
    // or for a tenant namespace that is not a bounded identifier).
    const std::shared_ptr<const DentalModuleManifestReceiptLedger>& manifestLedger() const { return _manifestLedger; }

private:
    QString _tenantNamespace;
    QStringList _accepted;
    QString _sourceDeviceId;
    std::shared_ptr<SyncStateBootstrapper> _bootstrapper;
    std::shared_ptr<SyncEventStore> _eventStore;
    std::shared_ptr<SyncPostCommitEffects> _postCommitEffects;
    std::shared_future<void> _preflight;
    std::shared_future<void> _completion;
    std::shared_ptr<const DentalModuleAuthorityResolver> _authorityResolver;
    std::shared_ptr<const DentalModuleManifestReceiptLedger> _manifestLedger;
};
