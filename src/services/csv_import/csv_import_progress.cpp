/*
 * Turns staging byte counts into a bounded share for progress display.
 */
#include "services/csv_import/csv_import_progress.h"

#include <algorithm>

double CsvImportProgress::fraction() const
{
    if (totalBytes < 1)
        return 0.0;
    return std::clamp(double(bytesRead) / double(totalBytes), 0.0, 1.0);
}
