#pragma once

#include "runtime/json_value.h"
#include "services/dental/operations/provider_schedule.h"

#include <QString>
#include <optional>

class ProviderScheduleCodec {
public:
    // The decode: a schedule, or the code of the first rule broken.
    struct Result {
        std::optional<ProviderSchedule> schedule;
        QString code;  // empty when accepted
        bool accepted() const { return schedule.has_value(); }
    };

    // A payload that is not a map, or an argument error, gives
    // "dental_provider_schedule_payload_shape_invalid"; a format error gives its code.
    static Result decode(const JsonValue& payload);
};
