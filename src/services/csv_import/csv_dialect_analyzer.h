#pragma once

#include "services/csv_import/csv_dialect.h"

#include <QString>

// Infers the layout of a patient CSV from a bounded sample of its decoded text: the
// separator (an explicit "sep=" line wins, otherwise four candidates are scored), the
// header row (a label-versus-value score over the first records), the column count
// and names, and the line endings; and says which choices the user must confirm.
//
// Holds no state; never fails. The work is bounded whatever the sample: at most 64
// logical records are scanned; only the line-ending count reads the whole sample.
class CsvDialectAnalyzer {
public:
    CsvDialect analyze(const QString& sample) const;
};
