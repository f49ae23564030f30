#pragma once

#include <QString>
#include <cstdint>
#include <optional>

// Tagged chart numbers: "P", a sequence of 1 to 10 decimal digits, "-" and the minting device's
// origin tag of eight symbols from "0123456789ABCDEFGHJKMNPQRSTVWXYZ". Pure text handling; the
// patterns are compiled once and are case-sensitive.
class PatientIdentity {
public:
    PatientIdentity() = delete;

    static constexpr std::int64_t kMaxSequence = 9'999'999'999;
    static const QString& tagAlphabet();

    // Eight symbols, each one secure random byte modulo 32 (no draw is rejected).
    static QString drawTag();
    static bool isValidTag(const QString& tag);
    // ArgumentError "seq" ("Must be 1..9999999999.") or "tag" ("Outside the tag domain."),
    // the sequence tested first.
    static QString compose(std::int64_t sequence, const QString& tag);
    static std::optional<std::int64_t> sequenceOf(const QString& number);
    static std::optional<QString> tagOf(const QString& number);
    // "P" and the sequence of a tagged number; any other input unchanged.
    static QString displayOf(const QString& number);
};
