#pragma once

#include "services/csv_import/patient_csv_field.h"
#include "services/csv_import/patient_value_kind.h"

#include <QString>
#include <QStringList>

// One row of the patient CSV field table. The key is the patient column the field
// ends up in and the key of the normalised value.
struct PatientFieldDefinition {
    PatientCsvField field = PatientCsvField::patientNumber;
    QString key;
    QStringList aliases;  // normalised header names, in table order
    PatientValueKind valueKind = PatientValueKind::shortText;
    bool acceptsExtraCells = false;
};
