/*
 * Converts severities to and from their stored names through one shared table, so both directions
 * use the same spellings.
 */
#include "services/csv_import/csv_issue_severity.h"

#include "runtime/enum_names.h"

namespace {
constexpr EnumNames<CsvIssueSeverity, 3> kNames({u"repair", u"warning", u"blocking"});
}

QString CsvIssueSeverityNames::name(CsvIssueSeverity severity) { return kNames.name(severity); }

std::optional<CsvIssueSeverity> CsvIssueSeverityNames::fromName(const QString& name) { return kNames.fromName(name); }
