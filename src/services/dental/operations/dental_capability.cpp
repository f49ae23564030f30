/*
 * Translates capabilities to and from their wire names through one table indexed by the
 * enumerator's number. Writing indexes the table directly, while reading walks all() and compares
 * entry by entry.
 */
#include "services/dental/operations/dental_capability.h"

#include "runtime/text_utils.h"

namespace {

// Position is the link to the enum: presentConsent is 3 and reads "consent_present". Reordering
// either side alone would silently exchange names between capabilities.
const char* const kWireNames[DentalCapabilities::count] = {
    "admin",          "clinical_finalize", "clinical_sign",  "consent_present",      "appointments_manage",
    "resources_manage", "tasks_manage",    "finance_view",   "finance_manage",       "stock_manage",
    "sterilization_manage", "clinic_migrate", "clinic_export", "kiosk_configure",
};

} // namespace

QString DentalCapabilities::wireName(DentalCapability capability)
{
    return QString::fromLatin1(kWireNames[int(capability)]);
}

const QList<DentalCapability>& DentalCapabilities::all()
{
    static const QList<DentalCapability> list = [] {
        QList<DentalCapability> l;
        for (int i = 0; i < count; ++i)
            l << DentalCapability(i);
        return l;
    }();
    return list;
}

std::optional<DentalCapability> DentalCapabilities::tryFromWire(const JsonValue& value)
{
    const QString* text = value.stringPtr();
    // The cheap UTF-16 size test comes first, so an overlong text is turned away before its bytes
    // are counted.
    if (!text || text->isEmpty() || text->size() > 32 || TextUtils::utf8Length(*text) > 32)
        return std::nullopt;
    for (const DentalCapability c : all())
        if (*text == QLatin1String(kWireNames[int(c)]))
            return c;
    return std::nullopt;
}
