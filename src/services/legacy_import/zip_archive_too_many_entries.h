#pragma once

#include "runtime/format_error.h"

// An archive whose central directory holds more entries than the reader was asked to take, or is
// larger than any directory it reads: no damage, the archive holds too much.
class ZipArchiveTooManyEntries : public FormatError {
public:
    ZipArchiveTooManyEntries() : FormatError(QStringLiteral("zip_archive_too_many_entries")) {}
};
