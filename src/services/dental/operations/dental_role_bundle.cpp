/*
 * Builds role bundles from JSON or from typed values, and refuses bad input by throwing a
 * FormatError with a fixed code. fromJson checks the shape and translates wire names, then hands
 * over to the constructor, which enforces the remaining rules and sorts the capabilities.
 * Equality, hashing and JSON output all rest on that sorted order.
 */
#include "services/dental/operations/dental_role_bundle.h"

#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/dental/operations/dental_operations_value.h"

#include <QHash>
#include <algorithm>

namespace {

[[noreturn]] void refuse(const char* rule)
{
    throw FormatError(QStringLiteral("dental_role_bundle_") + QLatin1String(rule));
}

void requireIdentity(const QString& id, const QString& displayName)
{
    if (!DentalOperationsValue::isSlug(id))
        refuse("id_invalid");
    if (!DentalOperationsValue::isLine(displayName, 120, 120))
        refuse("display_name_invalid");
}

} // namespace

DentalRoleBundle::DentalRoleBundle(bool active, const QList<DentalCapability>& capabilities, QString displayName, QString id)
    : _active(active), _displayName(std::move(displayName)), _id(std::move(id))
{
    // Checks the members, because the parameters were already moved from in the initializer list.
    requireIdentity(_id, _displayName);
    for (const DentalCapability c : capabilities) {
        // Tested before the duplicate rule: a repeat after fourteen distinct capabilities reports
        // "capabilities_too_many", while a shorter list such as admin, admin reports
        // "capability_duplicate".
        if (_capabilities.size() == DentalCapabilities::count)
            refuse("capabilities_too_many");
        if (_capabilities.contains(c))
            refuse("capability_duplicate");
        _capabilities << c;
    }
    // Wire order differs from enum order: manageAppointments (4) sorts before clinicalFinalize
    // (1), since "appointments_manage" precedes "clinical_finalize". Duplicates are already
    // refused, so no ties arise.
    std::sort(_capabilities.begin(), _capabilities.end(), [](DentalCapability a, DentalCapability b) {
        return TextUtils::lessUtf16(DentalCapabilities::wireName(a), DentalCapabilities::wireName(b));
    });
}

DentalRoleBundle DentalRoleBundle::fromJson(const JsonObject& o)
{
    // Bounding the entry count first keeps the key scan below to four keys. Five entries give
    // "fields_too_many", whereas three short keys get through to "fields_invalid".
    if (o.size() > 4)
        refuse("fields_too_many");
    for (const auto& [key, v] : o)
        if (key.size() > 64 || TextUtils::utf8Length(key) > 64)
            refuse("field_too_large");
    static const QStringList keys{QStringLiteral("active"), QStringLiteral("capabilities"), QStringLiteral("display_name"),
                                  QStringLiteral("id")};
    if (o.size() != 4)
        refuse("fields_invalid");
    for (const auto& [key, v] : o)
        if (!keys.contains(key))
            refuse("fields_invalid");
    const JsonValue& active = o.value(keys[0]);
    const JsonValue& capabilities = o.value(keys[1]);
    const JsonValue& displayName = o.value(keys[2]);
    const JsonValue& id = o.value(keys[3]);
    if (!id.isString() || !displayName.isString() || !active.isBool() || !capabilities.isArray())
        refuse("types_invalid");
    // Run here although the constructor repeats it, so that a bad id or name is reported ahead of
    // a bad capability.
    requireIdentity(id.toString(), displayName.toString());
    const JsonArray& list = capabilities.toArray();
    // Limits the list before any name is looked up. Duplicates pass through this loop and are
    // caught by the constructor.
    if (list.size() > DentalCapabilities::count)
        refuse("capabilities_too_many");
    QList<DentalCapability> read;
    for (const JsonValue& v : list) {
        const auto c = DentalCapabilities::tryFromWire(v);
        if (!c)
            refuse("capability_unknown");
        read << *c;
    }
    return DentalRoleBundle(active.toBool(), read, displayName.toString(), id.toString());
}

QStringList DentalRoleBundle::sortedCapabilityWireNames() const
{
    QStringList names;
    for (const DentalCapability c : _capabilities)
        names << DentalCapabilities::wireName(c);
    return names;
}

JsonObject DentalRoleBundle::toJson() const
{
    JsonArray names;
    for (const QString& n : sortedCapabilityWireNames())
        names.append(n);
    return JsonObject{{"active", _active}, {"capabilities", names}, {"display_name", _displayName}, {"id", _id}};
}

bool DentalRoleBundle::operator==(const DentalRoleBundle& other) const
{
    return _id == other._id && _displayName == other._displayName && _active == other._active
        && _capabilities == other._capabilities;
}

// Hashes the same four properties that operator== compares. Adding one here that equality ignores
// would let equal bundles hash differently and break lookups in hashed containers.
size_t qHash(const DentalRoleBundle& bundle, size_t seed)
{
    return qHashMulti(seed, bundle.id(), bundle.displayName(), bundle.active(), bundle.sortedCapabilityWireNames());
}
