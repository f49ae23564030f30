#pragma once

#include "services/csv_import/patient_csv_field.h"

#include <QList>
#include <QString>
#include <optional>

// The proposer's suggestion for one source column; the user confirms or changes it.
struct CsvMappingProposal {
    int sourceIndex = 0;
    QString header;
    std::optional<PatientCsvField> destination;
    double confidence = 0;
    bool requiresConfirmation = true;
    QString explanation;
    QList<PatientCsvField> alternatives;  // at most 3, best first
};
