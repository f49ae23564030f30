/*
 * Wraps Operatory::fromJson so that broken payload rules come back as a value and not as an
 * exception.
 */
#include "services/dental/operations/operatory_codec.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"

OperatoryCodec::Result OperatoryCodec::decode(const JsonValue& payload)
{
    const QString shape = QStringLiteral("dental_operatory_payload_shape_invalid");
    if (!payload.isObject())
        return {std::nullopt, shape};
    try {
        return {Operatory::fromJson(payload.toObject()), {}};
    } catch (const FormatError& e) {
        // The code passes through unchanged, including codes raised by nested intervals and
        // maintenance blocks.
        return {std::nullopt, e.code()};
    } catch (const ArgumentError&) {
        return {std::nullopt, shape};
    }
}
