#pragma once

#include "runtime/format_error.h"

// An entry that unpacks to more bytes than its directory records, or than the caller's cap: the
// bytes beyond were never handed on.
class ZipArchiveEntryTooLarge : public FormatError {
public:
    ZipArchiveEntryTooLarge() : FormatError(QStringLiteral("zip_archive_entry_too_large")) {}
};
