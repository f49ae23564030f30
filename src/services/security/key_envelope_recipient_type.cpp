#include "services/security/key_envelope_recipient_type.h"

QString keyEnvelopeRecipientTypeWireName(KeyEnvelopeRecipientType type)
{
    return type == KeyEnvelopeRecipientType::device ? QStringLiteral("device") : QStringLiteral("offline_recovery");
}

std::optional<KeyEnvelopeRecipientType> keyEnvelopeRecipientTypeFromWireName(const JsonValue& value)
{
    const QString* text = value.stringPtr();
    if (!text)
        return std::nullopt;
    if (*text == QLatin1String("device"))
        return KeyEnvelopeRecipientType::device;
    if (*text == QLatin1String("offline_recovery"))
        return KeyEnvelopeRecipientType::offlineRecovery;
    return std::nullopt;
}
