#pragma once

#include "services/csv_import/csv_mapping_proposal.h"

#include <QList>
#include <QStringList>

// Proposes, for every column of an analysed file, the patient field it most likely
// holds, from the column's name and a sample of its values. It never decides: each
// proposal carries a confidence, an explanation, alternatives and a flag that says
// whether the user must confirm it.
//
// Holds no state; never fails. Work per column is bounded (200 sample values, 22
// short name comparisons).
class PatientCsvMapper {
public:
    QList<CsvMappingProposal> propose(const QStringList& headers, const QList<QStringList>& sampleRows) const;
};
