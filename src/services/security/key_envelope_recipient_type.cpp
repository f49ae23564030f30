/*
 * Converts envelope recipient types to and from their wire names through one table.
 */
#include "services/security/key_envelope_recipient_type.h"

#include "runtime/enum_names.h"

namespace {
// Names pair with enumerators by position, so keep the enum's order.
constexpr EnumNames<KeyEnvelopeRecipientType, 2> kWireNames({u"device", u"offline_recovery"});
}

QString keyEnvelopeRecipientTypeWireName(KeyEnvelopeRecipientType type) { return kWireNames.name(type); }

std::optional<KeyEnvelopeRecipientType> keyEnvelopeRecipientTypeFromWireName(const JsonValue& value)
{
    const QString* text = value.stringPtr();
    if (!text)
        return std::nullopt;
    return kWireNames.fromName(*text);
}
