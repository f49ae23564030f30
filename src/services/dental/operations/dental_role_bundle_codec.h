#pragma once

#include "runtime/json_value.h"
#include "services/dental/operations/dental_role_bundle.h"

#include <QString>
#include <optional>

class DentalRoleBundleCodec {
public:
    // The decode: a bundle, or the code of the first rule broken.
    struct Result {
        std::optional<DentalRoleBundle> bundle;
        QString code;  // empty when accepted
        bool accepted() const { return bundle.has_value(); }
    };

    // A payload that is not a map, or an argument error, gives
    // "dental_role_bundle_payload_shape_invalid"; a format error gives its code.
    static Result decode(const JsonValue& payload);
};
