#pragma once

#include <QString>
#include <optional>

class JsonValue;

// How long this device keeps a patient's record, in years after the last contact, per
// retention profile, and the age of majority that starts a child's period. Each figure is
// a whole number from 1 to 99.
struct RetentionPolicy {
    static constexpr int kDefaultStandardYears = 3;
    static constexpr int kDefaultPaediatricYears = 3;
    static constexpr int kDefaultMedicoLegalYears = 10;
    static constexpr int kDefaultMajorityAge = 18;
    static constexpr int kMinimum = 1;
    static constexpr int kMaximum = 99;
    static const QString kSettingKey;  // "retention_policy"

    int standardYears = kDefaultStandardYears;
    int paediatricYears = kDefaultPaediatricYears;
    int medicoLegalYears = kDefaultMedicoLegalYears;
    int majorityAge = kDefaultMajorityAge;

    // {"standard_years":..,"paediatric_years":..,"medico_legal_years":..,"majority_age":..}
    QString toJson() const;
    // Member by member: an integer from 1 to 99, or a text that reads as one, is taken;
    // anything else gives that member's default. A value that is not an object: all defaults.
    static RetentionPolicy fromJson(const JsonValue& value);
    // The stored text: none, blank, not JSON or not an object give the defaults.
    static RetentionPolicy fromRaw(const std::optional<QString>& text);
    // A figure as typed: the whole number from 1 to 99 it reads as, or none.
    static std::optional<int> parseFigure(const QString& text);

    bool operator==(const RetentionPolicy&) const = default;
};

// Which period applies to a patient's record (patients.retention_profile).
enum class RetentionProfile { standard, paediatric, medicoLegal };

namespace RetentionProfiles {
// "paediatric" and "medico_legal" exactly; anything else (NULL included) is standard.
RetentionProfile fromStored(const QString& text);
QString storedName(RetentionProfile profile);
// "Standard", "Paediatric", "Medico-legal".
QString label(RetentionProfile profile);
}  // namespace RetentionProfiles
