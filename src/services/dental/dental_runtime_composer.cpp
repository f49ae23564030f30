/*
 * Assembles the handler registry, the migration dictionary and the optional readiness gate on
 * construction, and later runs the installation checks over them. Installing builds no
 * contributions: it only decides whether the stored module states are acceptable and keeps a
 * read-only view of them.
 */
#include "services/dental/dental_runtime_composer.h"

#include "runtime/state_error.h"
#include "services/dental/dental_clinical_resource_readers.h"

ProductionDentalRuntimeComposer::ProductionDentalRuntimeComposer(std::shared_ptr<DentalModuleStateStore> stateStore,
                                                                 RegistryFactory registryFactory, LocalDbService* database)
    : _stateStore(std::move(stateStore))
{
    if (database)
        _readinessGate = createReadinessGate(*database);
    // The registry must exist before the dictionary, which is built from it.
    _registry = registryFactory ? registryFactory() : DentalClinicalResourceReaders::productionRegistry();
    _dictionary = std::make_unique<MigrationDataDictionary>(MigrationDataDictionary::production(_registry));
}

std::unique_ptr<DentalRuntimeComposer> DentalRuntimeComposer::production(LocalDbService& database)
{
    return std::make_unique<ProductionDentalRuntimeComposer>(std::make_shared<UnavailableDentalModuleStateStore>(),
                                                             ProductionDentalRuntimeComposer::RegistryFactory{}, &database);
}

// Lowers enabled states to read-only and keeps the others. Source and flags are set anew, not
// taken from `snapshot`.
DentalModuleManifestSnapshot ProductionDentalRuntimeComposer::readerOnly(const DentalModuleManifestSnapshot& snapshot)
{
    DentalModuleManifestSnapshot effective{QStringLiteral("unavailable"), false, snapshot.states, false};
    for (auto& [id, state] : effective.states)
        if (state == DentalModuleState::enabled)
            state = DentalModuleState::readOnly;
    return effective;
}

void ProductionDentalRuntimeComposer::installEnabledContributions()
{
    if (_installed)
        return;
    if (_resetInventoryCutOver)
        _resetInventoryCutOver();
    if (migrationCoverage().status == MigrationCoverageStatus::blocked)
        throw StateError(QStringLiteral("migration_dictionary_incomplete"));
    if (!DentalModuleRegistry::validate().isEmpty())
        throw StateError(QStringLiteral("dental_module_registry_invalid"));
    const DentalModuleManifestSnapshot snapshot = _stateStore->snapshot();
    // Validated with dental mode off, so a single enabled module is enough to refuse installation;
    // the empty map of the unavailable store passes.
    if (!DentalModuleRegistry::validateEnabledStates(false, snapshot.states).isEmpty())
        throw StateError(QStringLiteral("dental_module_state_invalid"));
    DentalModuleManifestSnapshot effective = readerOnly(snapshot);
    _registry->requireComplete({}, false);
    // Members are set only after the last check that can throw, so a failed call can be repeated
    // from the start.
    _effective = std::move(effective);
    _installed = true;
}
