#pragma once

#include "services/clinical_resources/clinical_resource_handler_registry.h"
#include "services/clinical_resources/default_clinical_resource_readiness_gate.h"
#include "services/dental/dental_module_state_store.h"
#include "services/migration/migration_data_dictionary.h"

#include <functional>
#include <memory>

// Whether module writers may be built. The runtime is reader-only, so they never are.
class DentalRuntimeWriterEligibility {
public:
    constexpr bool eligible() const { return false; }
};

// Composes the dental module runtime at start-up and checks it when installing the enabled
// module contributions.
class DentalRuntimeComposer {
public:
    virtual ~DentalRuntimeComposer() = default;

    // The program's composer over the database service, with the unavailable state store and
    // the readiness gate bound to `database`.
    static std::unique_ptr<DentalRuntimeComposer> production(LocalDbService& database);

    virtual MigrationCoverageReport migrationCoverage() const = 0;
    // Once per composer (a second call returns at once). A failure leaves the composer not
    // installed.
    virtual void installEnabledContributions() = 0;
    // Clears the store room's inventory cut-over state before the checks of installing.
    virtual void setInventoryCutOverReset(std::function<void()> reset) = 0;
    // The readiness gate built in (none when composed without a database service).
    virtual const DefaultClinicalResourceReadinessGate* readinessGateOrNull() const = 0;
};

// The program's composer: the lifecycle handler registry and the migration data dictionary over
// it, then the checks of installation. The runtime is reader-only: enabled states would be
// read-only, writers are never eligible, no module contribution is built and nothing is
// published.
class ProductionDentalRuntimeComposer final : public DentalRuntimeComposer {
public:
    using RegistryFactory = std::function<std::shared_ptr<const ClinicalResourceHandlerRegistry>()>;

    // Builds the readiness gate over the database service (when one is given), the registry (the
    // production registry unless a factory is given) and the dictionary; their failures
    // propagate.
    explicit ProductionDentalRuntimeComposer(std::shared_ptr<DentalModuleStateStore> stateStore,
                                             RegistryFactory registryFactory = {}, LocalDbService* database = nullptr);

    static std::shared_ptr<DefaultClinicalResourceReadinessGate> createReadinessGate(LocalDbService& database)
    {
        return std::make_shared<DefaultClinicalResourceReadinessGate>(database);
    }
    // None when the composer was built without a database service.
    const std::shared_ptr<DefaultClinicalResourceReadinessGate>& readinessGate() const { return _readinessGate; }
    const DefaultClinicalResourceReadinessGate* readinessGateOrNull() const override { return _readinessGate.get(); }

    MigrationCoverageReport migrationCoverage() const override { return _dictionary->coverageReport(); }
    const ClinicalResourceHandlerRegistry& lifecycleRegistry() const { return *_registry; }
    const MigrationDataDictionary& migrationDataDictionary() const { return *_dictionary; }
    ClinicalResourceLifecyclePhase lifecyclePhase() const { return ClinicalResourceLifecyclePhase::readerOnlyBootstrap; }
    const DentalRuntimeWriterEligibility& writerEligibility() const { return _writerEligibility; }

    // StateErrors "migration_dictionary_incomplete", "dental_module_registry_invalid",
    // "dental_module_state_invalid"; the coverage exception of the registry.
    void installEnabledContributions() override;
    bool isInstalled() const { return _installed; }
    // The states last installed, every enabled one as read-only.
    const DentalModuleManifestSnapshot& effectiveSnapshot() const { return _effective; }

    // The store room's service plugs in here; nothing to clear until it does.
    void setInventoryCutOverReset(std::function<void()> reset) override { _resetInventoryCutOver = std::move(reset); }

    static DentalModuleManifestSnapshot readerOnly(const DentalModuleManifestSnapshot& snapshot);

private:
    std::shared_ptr<DentalModuleStateStore> _stateStore;
    std::shared_ptr<DefaultClinicalResourceReadinessGate> _readinessGate;
    DentalRuntimeWriterEligibility _writerEligibility;
    std::shared_ptr<const ClinicalResourceHandlerRegistry> _registry;
    std::unique_ptr<MigrationDataDictionary> _dictionary;
    std::function<void()> _resetInventoryCutOver;
    DentalModuleManifestSnapshot _effective;
    bool _installed = false;
};
