#pragma once

#include "services/clinical_resources/clinical_resource_lifecycle_vocabulary.h"
#include "services/dental/dental_module_definition.h"

#include <QList>
#include <QStringList>
#include <utility>

// The built-in catalogue of the 34 dental modules, and the two checks over it: that the
// catalogue is sound, and that a map of module states agrees with it. Static; no storage.
class DentalModuleRegistry {
public:
    // In module order, in table order.
    using StateMap = QList<std::pair<DentalModuleId, DentalModuleState>>;

    static const QList<DentalModuleDefinition>& all();
    // validateDefinitions over all(): empty when the catalogue is sound.
    static QStringList validate();
    // Problems in the order found: "empty-module-id", "duplicate-module:<id>", "empty-pack:<id>",
    // "inconsistent-pack:<id>", "invalid-version:<id>", "unknown-dependency:<id>:<dependency>",
    // "dependency-cycle".
    static QStringList validateDefinitions(const QList<DentalModuleDefinition>& definitions);
    // The catalogue's problems, then the map's: "unknown-state:<id>", "nonselectable-state:<id>",
    // "dental-mode-disabled:<id>", "dependency-disabled:<id>:<dependency>".
    static QStringList validateEnabledStates(bool dentalMode, const StateMap& states);
    // ArgumentError "id" ("Unknown dental module") for an id outside the catalogue.
    static const DentalModuleDefinition& require(const DentalModuleId& id);

    static bool isFoundation(const DentalModuleId& id);
};
