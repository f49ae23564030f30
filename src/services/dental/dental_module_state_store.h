#pragma once

#include "services/dental/dental_module_registry.h"

#include <QString>

// The device's module states as one snapshot. Both flags are false in every snapshot this
// system makes, and nothing reads them.
struct DentalModuleManifestSnapshot {
    QString source;
    bool firstFlag = false;
    DentalModuleRegistry::StateMap states;
    bool secondFlag = false;
};

// The device's store of module states.
class DentalModuleStateStore {
public:
    virtual ~DentalModuleStateStore() = default;
    virtual DentalModuleManifestSnapshot snapshot() = 0;
};

// The store of this system: it has no states ("unavailable", an empty map).
class UnavailableDentalModuleStateStore final : public DentalModuleStateStore {
public:
    DentalModuleManifestSnapshot snapshot() override { return {QStringLiteral("unavailable"), false, {}, false}; }
};
