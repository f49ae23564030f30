#pragma once

#include "runtime/json_value.h"
#include "services/dental/operations/dental_capability.h"

#include <QList>
#include <QString>

// A named set of dental capabilities describing a role of the clinic. Immutable; the
// capabilities are held ordered by wire name, so two bundles listing them in another order
// are equal and hash alike.
class DentalRoleBundle {
public:
    // FormatErrors in order: "dental_role_bundle_id_invalid", "dental_role_bundle_display_name_invalid",
    // "dental_role_bundle_capabilities_too_many", "dental_role_bundle_capability_duplicate".
    DentalRoleBundle(bool active, const QList<DentalCapability>& capabilities, QString displayName, QString id);

    // At most four entries ("dental_role_bundle_fields_too_many"), text keys of at most 64
    // characters and bytes ("dental_role_bundle_fields_invalid", "dental_role_bundle_field_too_large"),
    // exactly "active", "capabilities", "display_name", "id" ("dental_role_bundle_fields_invalid"),
    // typed ("dental_role_bundle_types_invalid"), id and name, then at most 14 capabilities
    // ("dental_role_bundle_capabilities_too_many"), each a wire name
    // ("dental_role_bundle_capability_unknown"), then the constructor's rules.
    static DentalRoleBundle fromJson(const JsonObject& object);
    JsonObject toJson() const;

    const QString& id() const { return _id; }
    const QString& displayName() const { return _displayName; }
    bool active() const { return _active; }
    const QList<DentalCapability>& capabilities() const { return _capabilities; }
    QStringList sortedCapabilityWireNames() const;
    bool operator==(const DentalRoleBundle& other) const;

private:
    bool _active;
    QList<DentalCapability> _capabilities;  // ordered by wire name
    QString _displayName;
    QString _id;
};

size_t qHash(const DentalRoleBundle& bundle, size_t seed = 0);
