#pragma once

#include "runtime/instant.h"
#include "services/csv_import/csv_date_order.h"

#include <QList>
#include <QPair>
#include <QString>

// The choices one staging run normalises with.
struct PatientCsvNormalizationOptions {
    // The country assumed for numbers without a country code; only "IN" has local rules.
    QString defaultCountryIso = QStringLiteral("IN");
    CsvDateOrder dateOrder = CsvDateOrder::dayMonthYear;
    bool dateOrderConfirmed = false;
    // The moment staging started: the present for future-date checks, two-digit
    // years, the spreadsheet serial bound and the derived age.
    Instant referenceDateUtc;
    // Unmapped columns whose values go into the patient's notes: (source column
    // index, label), in the order the lines are written.
    QList<QPair<int, QString>> appendUnknownColumnsToNotes;
};
