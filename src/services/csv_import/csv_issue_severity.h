#pragma once

#include <QString>
#include <optional>

// How serious a CSV import finding is. Stored as the value's name.
enum class CsvIssueSeverity {
    repair,   // the data was changed in a safe, reported way; the row stays importable
    warning,  // reported only; the row stays importable
    blocking, // the row cannot be imported without correction
};

class CsvIssueSeverityNames {
public:
    static QString name(CsvIssueSeverity severity);
    // Exactly "repair", "warning" or "blocking"; anything else is not a severity.
    static std::optional<CsvIssueSeverity> fromName(const QString& name);
};
