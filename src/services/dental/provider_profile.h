#pragma once

#include "runtime/json_value.h"

#include <QString>
#include <cstdint>
#include <optional>

// One provider of the clinic as the dental providers' records describe them: display name,
// professional registration, specialty, the relative reference of their signature image, whether
// the profile is in use, default appointment length and fee, contact and notes. Immutable;
// equality and hash go through the canonical JSON text of the eleven keys (nulls included).
class ProviderProfile {
public:
    static constexpr std::int64_t MaxFeePaise = 9'007'199'254'740'991LL;

    // FormatErrors, checked in order: "dental_provider_profile_id_invalid", then the text rules of
    // display name, registration number, registration authority (one without a registration
    // number is "dental_provider_profile_registration_authority_invalid"), specialty, the
    // signature reference ("_signature_reference_invalid", "_signature_owner_invalid",
    // "_secret_material_forbidden"), contact, notes; "dental_provider_profile_duration_invalid"
    // (1 to 1440), "dental_provider_profile_fee_invalid" (0 to 2^53 - 1). A text broken gives
    // "dental_provider_profile_" + its wire key + "_invalid".
    ProviderProfile(bool active, QString displayName, QString id, std::optional<QString> registrationNumber = {},
                    std::optional<QString> registrationAuthority = {}, std::optional<QString> specialty = {},
                    std::optional<QString> signatureMediaReference = {}, std::int64_t defaultDurationMinutes = 30,
                    std::int64_t defaultFeePaise = 0, std::optional<QString> contact = {},
                    std::optional<QString> notes = {});

    // Exactly the eleven keys ("dental_provider_profile_fields_invalid", "_field_invalid"), typed
    // ("dental_provider_profile_types_invalid"; an optional text that is neither null nor a text
    // gives its own text-rule code), then the constructor's rules.
    static ProviderProfile fromJson(const JsonValue& value);
    JsonObject toJson() const;
    QString canonicalJson() const;

    const QString& id() const { return _id; }
    const QString& displayName() const { return _displayName; }
    const std::optional<QString>& registrationNumber() const { return _registrationNumber; }
    const std::optional<QString>& registrationAuthority() const { return _registrationAuthority; }
    const std::optional<QString>& specialty() const { return _specialty; }
    const std::optional<QString>& signatureMediaReference() const { return _signatureMediaReference; }
    bool active() const { return _active; }
    std::int64_t defaultDurationMinutes() const { return _defaultDurationMinutes; }
    std::int64_t defaultFeePaise() const { return _defaultFeePaise; }
    const std::optional<QString>& contact() const { return _contact; }
    const std::optional<QString>& notes() const { return _notes; }
    bool operator==(const ProviderProfile& other) const { return canonicalJson() == other.canonicalJson(); }

private:
    QString _id;
    QString _displayName;
    std::optional<QString> _registrationNumber;
    std::optional<QString> _registrationAuthority;
    std::optional<QString> _specialty;
    std::optional<QString> _signatureMediaReference;
    bool _active;
    std::int64_t _defaultDurationMinutes;
    std::int64_t _defaultFeePaise;
    std::optional<QString> _contact;
    std::optional<QString> _notes;
};

size_t qHash(const ProviderProfile& profile, size_t seed = 0);
