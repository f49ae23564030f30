#pragma once

#include "services/csv_import/patient_field_definition.h"

#include <QList>

// The patient CSV field table, one definition per PatientCsvField in its order.
class PatientCsvSchema {
public:
    static const PatientFieldDefinition& definitionFor(PatientCsvField field);
    static const QList<PatientFieldDefinition>& definitions();
};
