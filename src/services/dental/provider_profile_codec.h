#pragma once

#include "runtime/json_value.h"

#include <QString>
#include <optional>

// A dental provider's profile as the clinic's other services read it from a decoded
// "dental.provider_profile.v1" payload: the provider's id and the relative path of the
// provider's signature image, if one is filed. Only these two members are read; the
// profile's other members belong to the dental providers' own screens.
struct ProviderProfile {
    QString id;
    std::optional<QString> signatureMediaReference;
};

class ProviderProfileCodec {
public:
    // The decode: a profile, or the code of the first rule broken.
    struct Result {
        std::optional<ProviderProfile> profile;
        QString code;  // empty when accepted
        bool accepted() const { return profile.has_value(); }
    };

    // "id" must be a text of 1 to 64 characters of [a-z0-9._-] starting with a letter or digit
    // (the provider id a signature path can carry), else "provider_profile_id_invalid";
    // "signature_media_reference", when present, must be null or a non-empty text, else
    // "provider_profile_signature_reference_invalid".
    static Result decode(const JsonObject& payload);
};
