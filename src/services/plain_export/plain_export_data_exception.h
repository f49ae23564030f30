#pragma once

#include "runtime/halvyra_error.h"

// A table of the plain export's catalogue exists but could not be read (a missing column, a
// locked or closed database). The export is abandoned.
class PlainExportDataException : public HalvyraError {
public:
    PlainExportDataException() : HalvyraError(QStringLiteral("plain_export_data_unreadable")) {}
    const char* typeName() const noexcept override { return "PlainExportDataException"; }
};
