#pragma once

#include <functional>
#include <memory>
#include <mutex>

class DentalModuleAuthorityResolver;
class LocalDbService;

// The hooks through which start-up connects the database service to the dental module runtime
// and to the capability publication without the service depending on them, and the clears that
// drop that runtime state (registry reconfiguration, staff sign-out, restore). Each hook is empty
// until start-up installs it; installing again replaces it.
class LocalDbRuntimeHooks {
public:
    explicit LocalDbRuntimeHooks(LocalDbService& service) : _service(service) {}

    // The start-up code's rebuild of the dental module runtime and its clearing of the dental
    // repository runtime (which invalidates the runtime generation).
    void configureDentalModuleAuthorityRuntimeRebuilder(std::function<void()> rebuild, std::function<void()> clear);
    // The start-up code's serialised capability publication; it blocks until its attempt ended.
    void configureClinicalResourceCapabilityPublisher(std::function<void()> publish);
    // With a database open, a forced sync bootstrap configuration with the resolver as override
    // runs first (so that the new lifecycle uses it); then the resolver is kept.
    void configureDentalModuleAuthorityResolver(std::shared_ptr<const DentalModuleAuthorityResolver> resolver);
    // Discards the runtime preparation, resets the C18 writer authority, clears the dental
    // repository runtime and the handler registry, forgets the resolver, unbinds the filing
    // intent drainer, drops the sync lifecycle and, with a database open, configures a new one
    // without a resolver.
    void clearDentalModuleAuthorityResolver();
    // The C18 transactional writer authority is always the unconfigured one: nothing to release.
    void clearDentalC18TransactionalWriterAuthority();
    void clearClinicalResourceHandlerRegistry();

    std::shared_ptr<const DentalModuleAuthorityResolver> authorityResolver() const;
    bool hasCapabilityPublisher() const;
    bool hasDentalRuntimeRebuilder() const;

    // What the apply engine calls when the dental authority changed: the repository runtime
    // cleared, then the module runtime rebuilt (a failed rebuild is swallowed).
    void dentalAuthorityChanged();
    // The installed publication, its failure swallowed; nothing without a publisher.
    void publishCapabilityIgnoringFailure();

private:
    LocalDbService& _service;
    mutable std::mutex _mutex;
    std::function<void()> _rebuild;
    std::function<void()> _clear;
    std::function<void()> _publish;
    std::shared_ptr<const DentalModuleAuthorityResolver> _resolver;
};
