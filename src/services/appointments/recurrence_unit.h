#pragma once

#include <QString>
#include <optional>

// The step of a course of appointments.
enum class RecurrenceUnit { daily, weekly };

class RecurrenceUnits {
public:
    RecurrenceUnits() = delete;
    // "DAILY" / "WEEKLY": the word the rule text carries.
    static QString ruleWord(RecurrenceUnit unit);
    // "RecurrenceUnit.daily" / "RecurrenceUnit.weekly", for logs.
    static QString logName(RecurrenceUnit unit);
    // The unit whose rule word equals the text trimmed and upper-cased; nullopt for
    // anything else (an absent text reads as empty).
    static std::optional<RecurrenceUnit> tryParse(const QString* text);
    static std::optional<RecurrenceUnit> tryParse(const QString& text) { return tryParse(&text); }
};
