#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"
#include "services/dental/specialty/specialty_resource_link.h"

#include <QList>

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// The first steps every specialty event codec takes, in order: the payload is an object, its
// keys lie in the member's key set, its identifier key holds a lower-case canonical UUID, its
// kind key one of the kind tokens, and "occurred_at" a UTC instant in the standard rendering.
// Codes are the member's prefix and "_shape_invalid", "_field_unknown", "_id_invalid", the kind
// code, "_occurred_at_invalid".
class SpecialtyEventSkeleton {
public:
    struct Shape {
        QString prefix;           // "orthodontic"
        QStringList keys;         // the payload's allowed keys
        QString identifierKey;    // empty: the member has none
        QString kindKey;          // "type", "state" or "stage"
        QStringList kindTokens;
        QString kindCode;         // "orthodontic_type_invalid", ...
        // A member's check between the kind and the instant (a code, or nothing).
        std::function<std::optional<QString>(const JsonObject& payload, int kind)> afterKind;
    };

    struct Head {
        std::optional<QString> code;
        const JsonObject* payload = nullptr;
        QString identifier;
        int kind = 0;
        Instant occurredAt;
    };

    SpecialtyEventSkeleton() = delete;

    static Head read(const Shape& shape, const JsonValue& payload);
    // The links step: the payload's "links" read into out; the link code on a rejection.
    static std::optional<QString> readLinks(const JsonObject& payload, QList<SpecialtyResourceLink>& out);
};
