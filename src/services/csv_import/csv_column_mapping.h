#pragma once

#include "services/csv_import/patient_csv_field.h"

#include <QList>
#include <QString>

// The user's decision for one destination: the source column (several when composed,
// joined with the separator) and whether it was confirmed.
struct CsvColumnMapping {
    QList<int> sourceIndexes;
    PatientCsvField destination = PatientCsvField::patientName;
    bool composed = false;
    bool confirmed = false;
    QString separator = QStringLiteral(" ");

    bool operator==(const CsvColumnMapping&) const = default;
};
