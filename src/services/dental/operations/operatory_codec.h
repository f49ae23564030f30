#pragma once

#include "runtime/json_value.h"
#include "services/dental/operations/operatory.h"

#include <QString>
#include <optional>

class OperatoryCodec {
public:
    // The decode: an operatory, or the code of the first rule broken.
    struct Result {
        std::optional<Operatory> operatory;
        QString code;  // empty when accepted
        bool accepted() const { return operatory.has_value(); }
    };

    // A payload that is not a map gives "dental_operatory_payload_shape_invalid"; otherwise
    // Operatory::fromJson, whose format errors become the rejection code and whose argument
    // errors "dental_operatory_payload_shape_invalid". Other errors pass.
    static Result decode(const JsonValue& payload);
};
