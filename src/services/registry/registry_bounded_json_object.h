#pragma once

#include "runtime/json_value.h"

#include <QByteArray>

// What RegistryBoundedJson::decodeObjectWithRawMember returns: the top-level
// object (frozen: it is never changed, a change to a copy detaches) and an exact
// copy of the source bytes of the captured member's value, so that a signature
// over those bytes can be checked without re-encoding them.
struct RegistryBoundedJsonObject {
    JsonObject object;
    QByteArray rawMember;
};
