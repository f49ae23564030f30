/*
 * Wraps ProviderSchedule::fromJson so that broken payload rules come back as a value and not as an
 * exception.
 */
#include "services/dental/operations/provider_schedule_codec.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"

ProviderScheduleCodec::Result ProviderScheduleCodec::decode(const JsonValue& payload)
{
    const QString shape = QStringLiteral("dental_provider_schedule_payload_shape_invalid");
    if (!payload.isObject())
        return {std::nullopt, shape};
    try {
        return {ProviderSchedule::fromJson(payload.toObject()), {}};
    } catch (const FormatError& e) {
        // Codes without the schedule prefix pass through too, such as
        // "clinical_resource_timestamp_invalid" for a year-zero recorded_at.
        return {std::nullopt, e.code()};
    } catch (const ArgumentError&) {
        return {std::nullopt, shape};
    }
}
