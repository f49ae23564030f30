/*
 * Builds the coordinator's exceptions from short codes. A fixed table pairs each known code with
 * the sentence a user sees; forCode looks the code up there and falls back to a general sentence,
 * so an exception built through it always has something to show. The constructor itself checks
 * nothing and keeps whatever code and sentence it is given.
 */
#include "services/csv_import/csv_import_coordinator_exception.h"

#include <array>
#include <utility>

namespace {
// The array size is part of the type, so adding a code means raising 13 as well.
constexpr std::array<std::pair<const char*, const char*>, 13> kMessages = {{
    {"invalid_source_size", "The selected CSV is outside the supported size limit."},
    {"source_changed", "The selected CSV changed after it was analyzed."},
    {"analysis_confirmation_required", "Confirm the detected encoding, delimiter, and header before staging."},
    {"invalid_confirmed_schema", "The confirmed CSV column layout is invalid."},
    {"column_limit", "This file has more than 128 columns. Files with more than 128 columns are not accepted."},
    {"unknown_column_selection_invalid", "A selected notes column is outside the confirmed CSV layout."},
    {"mapping_unconfirmed", "Confirm every selected column before staging the import."},
    {"patient_name_mapping_required", "Map or compose exactly one patient-name field."},
    {"duplicate_destination_mapping", "Each patient field can be mapped only once."},
    {"mapping_source_missing", "A selected mapping refers to a missing CSV column."},
    {"session_unavailable", "The CSV import session is unavailable."},
    {"plan_unavailable", "The CSV import plan is not ready for review."},
    {"commit_failed", "The import could not be finalized. No partial patient changes were saved."},
}};
}

CsvImportCoordinatorException::CsvImportCoordinatorException(QString code, QString userMessage)
    : HalvyraError(std::move(code)), _userMessage(std::move(userMessage))
{
}

QString CsvImportCoordinatorException::messageFor(const QString& code)
{
    for (const auto& [c, m] : kMessages) {
        if (code == QLatin1String(c))
            return QString::fromUtf8(m);
    }
    // Empty means unknown; forCode relies on this, so a table entry must not have an empty
    // sentence.
    return QString();
}

CsvImportCoordinatorException CsvImportCoordinatorException::forCode(const QString& code)
{
    QString message = messageFor(code);
    if (message.isEmpty())
        message = QStringLiteral("The CSV import could not continue.");
    // The unknown code itself is kept, so only the sentence is general.
    return CsvImportCoordinatorException(code, message);
}

QString CsvImportCoordinatorException::toString() const
{
    return QStringLiteral("CsvImportCoordinatorException(") + code() + QStringLiteral("): ") + _userMessage;
}
