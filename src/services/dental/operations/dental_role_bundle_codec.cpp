/*
 * Turns the exceptions thrown by DentalRoleBundle::fromJson into a returned Result, so that a
 * caller reads a code instead of catching errors.
 */
#include "services/dental/operations/dental_role_bundle_codec.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"

DentalRoleBundleCodec::Result DentalRoleBundleCodec::decode(const JsonValue& payload)
{
    const QString shape = QStringLiteral("dental_role_bundle_payload_shape_invalid");
    if (!payload.isObject())
        return {std::nullopt, shape};
    // Just these two error types become codes; anything else thrown leaves decode as an exception.
    try {
        return {DentalRoleBundle::fromJson(payload.toObject()), {}};
    } catch (const FormatError& e) {
        return {std::nullopt, e.code()};
    } catch (const ArgumentError&) {
        return {std::nullopt, shape};
    }
}
