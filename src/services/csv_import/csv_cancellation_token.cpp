/*
 * Creates the shared flag unset and turns a set flag into an exception wherever an operation
 * checks.
 */
#include "services/csv_import/csv_cancellation_token.h"

#include "services/csv_import/csv_import_cancelled.h"

CsvCancellationToken::CsvCancellationToken() : _flag(std::make_shared<std::atomic<bool>>(false)) {}

void CsvCancellationToken::throwIfCancelled() const
{
    if (isCancelled())
        throw CsvImportCancelled();
}
