#pragma once

#include "runtime/json_value.h"

#include <QString>
#include <optional>

// The two user-presence signature schemes, in this order: es256 ("ES256", ECDSA
// P-256 with SHA-256, raw low-S signature) and rs256 ("RS256", RSASSA-PKCS1-v1_5
// with SHA-256 over RSA-2048).
enum class UserPresenceAlgorithm { es256, rs256 };

QString userPresenceAlgorithmWireName(UserPresenceAlgorithm algorithm);
// "UserPresenceAlgorithm.es256" / "UserPresenceAlgorithm.rs256".
QString userPresenceAlgorithmText(UserPresenceAlgorithm algorithm);
// Exact, case-sensitive match of the wire name; nullopt for anything else,
// including a value that is not a text.
std::optional<UserPresenceAlgorithm> userPresenceAlgorithmFromWireName(const JsonValue& value);
