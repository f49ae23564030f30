#pragma once

#include "runtime/json_value.h"

#include <QString>
#include <optional>

// The two recipient kinds of a key envelope, in this order: a device ("device") and
// the clinic's offline recovery key ("offline_recovery").
enum class KeyEnvelopeRecipientType { device, offlineRecovery };

QString keyEnvelopeRecipientTypeWireName(KeyEnvelopeRecipientType type);
// The type whose wire name equals the value; nullopt for anything else, including a
// value that is not a text.
std::optional<KeyEnvelopeRecipientType> keyEnvelopeRecipientTypeFromWireName(const JsonValue& value);
