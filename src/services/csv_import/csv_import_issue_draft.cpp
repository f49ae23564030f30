/*
 * Converts an issue into its stored form and checks that form before it is written. The checks run
 * in a fixed order and the first broken rule throws, so a draft with several faults reports one of
 * them. The draft itself is left unchanged; the cleaned copy is returned.
 */
#include "services/csv_import/csv_import_issue_draft.h"

#include "runtime/argument_error.h"
#include "runtime/text_utils.h"
#include "services/csv_import/csv_import_limits.h"

CsvImportIssueDraft CsvImportIssueDraft::fromIssue(const CsvIssue& issue)
{
    return CsvImportIssueDraft{issue.code, CsvIssueSeverityNames::name(issue.severity), issue.message, issue.record,
                               issue.destinationField};
}

CsvImportIssueDraft CsvImportIssueDraft::validatedForStorage() const
{
    CsvImportIssueDraft out;
    out.code = TextUtils::trim(code);
    if (out.code.isEmpty())
        throw ArgumentError(QStringLiteral("code"), QStringLiteral("csv_issue_code_required"));
    out.severity = TextUtils::trim(severity);
    if (!CsvIssueSeverityNames::fromName(out.severity))
        throw ArgumentError(QStringLiteral("severity"), QStringLiteral("csv_issue_severity_invalid"));
    // Trimming comes before the length test: 500 characters with a space at each end pass.
    out.message = TextUtils::trim(message);
    if (out.message.isEmpty())
        throw ArgumentError(QStringLiteral("message"), QStringLiteral("csv_issue_message_required"));
    if (out.message.size() > CsvImportLimits::issueMessageMaxLength || out.message.contains(QLatin1Char('\n'))
        || out.message.contains(QLatin1Char('\r')))
        throw ArgumentError(QStringLiteral("message"), QStringLiteral("csv_issue_message_invalid"));
    // An absent record is allowed, for issues tied to no row; 0 is refused because records count
    // from 1.
    if (sourceRecord && *sourceRecord < 1)
        throw ArgumentError(QStringLiteral("sourceRecord"), QStringLiteral("csv_issue_source_record_invalid"));
    out.sourceRecord = sourceRecord;
    if (destinationField) {
        QString field = TextUtils::trim(*destinationField);
        if (!field.isEmpty())
            out.destinationField = field;
    }
    return out;
}
