#pragma once

#include "runtime/instant.h"

#include <QStringView>
#include <optional>

// The registry's UTC time text: "YYYY-MM-DDTHH:MM:SS.mmmZ" exactly, a real instant
// with milliseconds since 1970 in 0..2^53 - 1, written in its one canonical form.
class RegistryUtcTime {
public:
    static std::optional<Instant> parse(QStringView text);
    static QString format(Instant instant);  // milliseconds, the micros dropped
};
