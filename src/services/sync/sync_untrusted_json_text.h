#pragma once

#include "runtime/json_value.h"

#include <QStringView>
#include <optional>

// JSON held as text inside a payload (a bill's services in version-1 events, the
// send-log setting): it comes from a peer like the envelope around it, so it is read
// strictly — the wire preflight, the grammar, and no member repeated in an object.
class SyncUntrustedJsonText {
public:
    // The value, or none when the text is not strictly readable JSON.
    static std::optional<JsonValue> read(QStringView text);
};
