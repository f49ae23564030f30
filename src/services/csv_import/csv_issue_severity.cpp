#include "services/csv_import/csv_issue_severity.h"

QString CsvIssueSeverityNames::name(CsvIssueSeverity severity)
{
    switch (severity) {
    case CsvIssueSeverity::repair:
        return QStringLiteral("repair");
    case CsvIssueSeverity::warning:
        return QStringLiteral("warning");
    case CsvIssueSeverity::blocking:
        break;
    }
    return QStringLiteral("blocking");
}

std::optional<CsvIssueSeverity> CsvIssueSeverityNames::fromName(const QString& name)
{
    if (name == QLatin1String("repair"))
        return CsvIssueSeverity::repair;
    if (name == QLatin1String("warning"))
        return CsvIssueSeverity::warning;
    if (name == QLatin1String("blocking"))
        return CsvIssueSeverity::blocking;
    return std::nullopt;
}
