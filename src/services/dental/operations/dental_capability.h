#pragma once

#include "runtime/json_value.h"

#include <QList>
#include <QString>
#include <optional>

// The closed set of dental capabilities a role bundle names, in declaration order.
enum class DentalCapability {
    admin,
    clinicalFinalize,
    clinicalSign,
    presentConsent,
    manageAppointments,
    manageResources,
    manageTasks,
    viewFinance,
    manageFinance,
    manageStock,
    manageSterilization,
    migrateClinic,
    exportClinic,
    configureKiosk,
};

class DentalCapabilities {
public:
    static constexpr int count = 14;

    DentalCapabilities() = delete;

    // "admin", "clinical_finalize", ..., "kiosk_configure".
    static QString wireName(DentalCapability capability);
    // The capability whose wire name is exactly the value (a text of 1 to 32 characters and
    // bytes; no trimming or case folding), or none.
    static std::optional<DentalCapability> tryFromWire(const JsonValue& value);
    static const QList<DentalCapability>& all();
};
