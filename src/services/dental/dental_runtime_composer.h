#pragma once

#include "services/clinical_resources/clinical_resource_handler_registry.h"
#include "services/dental/dental_module_state_store.h"
#include "services/migration/migration_data_dictionary.h"

#include <functional>
#include <memory>

// Composes the dental module runtime at start-up: the lifecycle handler registry and the
// migration data dictionary over it, then the checks of installation. The runtime is
// reader-only: enabled states would be read-only, writers are never eligible, no module
// contribution is built and nothing is published.
class DentalRuntimeComposer {
public:
    using RegistryFactory = std::function<std::shared_ptr<const ClinicalResourceHandlerRegistry>()>;

    // Builds the registry (the production registry unless a factory is given) and the
    // dictionary; their failures propagate.
    explicit DentalRuntimeComposer(std::shared_ptr<DentalModuleStateStore> stateStore,
                                   RegistryFactory registryFactory = {});
    // Over the unavailable state store.
    static std::unique_ptr<DentalRuntimeComposer> production();

    MigrationCoverageReport migrationCoverage() const { return _dictionary->coverageReport(); }
    const ClinicalResourceHandlerRegistry& lifecycleRegistry() const { return *_registry; }
    const MigrationDataDictionary& migrationDataDictionary() const { return *_dictionary; }
    ClinicalResourceLifecyclePhase lifecyclePhase() const { return ClinicalResourceLifecyclePhase::readerOnlyBootstrap; }
    static constexpr bool writersEligible() { return false; }

    // Once per composer (a second call returns at once). StateErrors
    // "migration_dictionary_incomplete", "dental_module_registry_invalid",
    // "dental_module_state_invalid"; the coverage exception of the registry. A failure leaves
    // the composer not installed.
    void installEnabledContributions();
    bool isInstalled() const { return _installed; }
    // The states last installed, every enabled one as read-only.
    const DentalModuleManifestSnapshot& effectiveSnapshot() const { return _effective; }

    // Clears the store room's inventory cut-over state before the checks (its service plugs in
    // here; nothing to clear until it exists).
    void setInventoryCutOverReset(std::function<void()> reset) { _resetInventoryCutOver = std::move(reset); }

    static DentalModuleManifestSnapshot readerOnly(const DentalModuleManifestSnapshot& snapshot);

private:
    std::shared_ptr<DentalModuleStateStore> _stateStore;
    std::shared_ptr<const ClinicalResourceHandlerRegistry> _registry;
    std::unique_ptr<MigrationDataDictionary> _dictionary;
    std::function<void()> _resetInventoryCutOver;
    DentalModuleManifestSnapshot _effective;
    bool _installed = false;
};
