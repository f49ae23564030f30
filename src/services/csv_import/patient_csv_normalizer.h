#pragma once

#include "services/csv_import/csv_column_mapping.h"
#include "services/csv_import/csv_date_order.h"
#include "services/csv_import/csv_logical_record.h"
#include "services/csv_import/normalized_patient_candidate.h"
#include "services/csv_import/normalized_value.h"
#include "services/csv_import/patient_csv_normalization_options.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <cstdint>

// Turns one parsed record, read through the confirmed column mappings, into the
// canonical fields of one patient and its issues: what passes, what is cleaned up
// (spreadsheet artefacts, phone prefixes, date forms, gender words), what is kept
// but flagged (a warning) and what blocks the row. No bad value throws.
//
// Holds no state; one instance serves the coordinator and the planner alike.
class PatientCsvNormalizer {
public:
    // sourceRecord is the one-based source record number; recordIssues are the
    // record's own parse issues, already numbered that way.
    NormalizedPatientCandidate normalizeRecord(std::int64_t sourceRecord, const QStringList& cells,
                                               const QList<CsvIssue>& recordIssues,
                                               const QList<CsvColumnMapping>& mappings,
                                               const PatientCsvNormalizationOptions& options) const;
    // A parser record, numbered as the coordinator numbers it (index + 1).
    NormalizedPatientCandidate normalizeRecord(const CsvLogicalRecord& record, const QList<CsvColumnMapping>& mappings,
                                               const PatientCsvNormalizationOptions& options) const;

    static QString normalizeText(const QString& value, bool freeText = false);
    static NormalizedValue normalizePhone(const QString& value, const QString& defaultCountryIso);
    static NormalizedValue normalizeDate(const QString& value, CsvDateOrder dateOrder, bool dateOrderConfirmed,
                                         Instant referenceDateUtc);
    static NormalizedValue normalizeAge(const QString& value);
    static NormalizedValue normalizeNationalId(const QString& value);
    static NormalizedValue normalizePostalCode(const QString& value);
    static NormalizedValue normalizeGender(const QString& value);
    static NormalizedValue normalizeEmail(const QString& value);
    static NormalizedValue normalizePatientName(const QString& value);
    // The notes, then one "label: value" line per column with both parts non-empty.
    static QString appendUnknownColumnsToNotes(const QString& notes, const QList<QPair<QString, QString>>& columns);
};
