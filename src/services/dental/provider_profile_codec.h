#pragma once

#include "runtime/json_value.h"
#include "services/dental/provider_profile.h"

#include <QString>
#include <optional>

// The owner of a provider's signature image as the clinic's backup and filing services read it
// from a "dental.provider_profile.v1" payload: the provider's id and the relative path of the
// signature image, if one is filed. Only these two members are read there.
struct ProviderSignatureOwner {
    QString id;
    std::optional<QString> signatureMediaReference;
};

class ProviderProfileCodec {
public:
    // The strict decode of a profile payload: the profile, or the code of the first rule broken.
    struct Result {
        std::optional<ProviderProfile> profile;
        QString code;  // empty when accepted
        bool accepted() const { return profile.has_value(); }
    };

    // A payload that is not a map gives "dental_provider_profile_payload_shape_invalid";
    // otherwise ProviderProfile::fromJson, whose format errors become the rejection code and
    // whose argument errors "dental_provider_profile_payload_shape_invalid". Other errors pass.
    static Result decode(const JsonValue& payload);

    // The signature owner read.
    struct OwnerResult {
        std::optional<ProviderSignatureOwner> owner;
        QString code;  // empty when accepted
        bool accepted() const { return owner.has_value(); }
    };

    // "id" must be a text of 1 to 64 characters of [a-z0-9._-] starting with a letter or digit
    // (the provider id a signature path can carry), else "provider_profile_id_invalid";
    // "signature_media_reference", when present, must be null or a non-empty text, else
    // "provider_profile_signature_reference_invalid". Other members are not read.
    static OwnerResult signatureOwner(const JsonObject& payload);
};
