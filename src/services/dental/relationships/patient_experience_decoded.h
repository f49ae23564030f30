#pragma once

#include <QString>
#include <optional>

// What a patient-experience payload codec answers: accepted with its value, unsupported (well
// formed, but a key, kind, type, status or role this version does not know), or malformed with
// a code.
template <typename Value>
class PatientExperienceDecoded {
public:
    enum class Kind { accepted, unsupported, malformed };

    static PatientExperienceDecoded accepted(Value value) { return {Kind::accepted, std::move(value), {}}; }
    static PatientExperienceDecoded unsupported() { return {Kind::unsupported, std::nullopt, {}}; }
    static PatientExperienceDecoded malformed(QString code) { return {Kind::malformed, std::nullopt, std::move(code)}; }

    Kind kind() const { return _kind; }
    bool isAccepted() const { return _kind == Kind::accepted; }
    bool isUnsupported() const { return _kind == Kind::unsupported; }
    bool isMalformed() const { return _kind == Kind::malformed; }
    // Accepted only.
    const Value& value() const { return *_value; }
    // Malformed only.
    const QString& code() const { return _code; }

private:
    PatientExperienceDecoded(Kind kind, std::optional<Value> value, QString code)
        : _kind(kind), _value(std::move(value)), _code(std::move(code))
    {
    }
    Kind _kind;
    std::optional<Value> _value;
    QString _code;
};
