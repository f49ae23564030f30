#pragma once

#include "runtime/json_value.h"
#include "storage/sql_row.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>

class Database;

// The chart-number operations that read the clinic database: the canonical number of a write,
// the aliases under which one patient's rows are stored, the rows of an identity, the highest
// sequence in use and the minting of the next tagged number. Every comparison of a stored number
// is made on UPPER(TRIM(patient_number)). The executor is the open database or a transaction.
class PatientIdentityQueries {
public:
    PatientIdentityQueries() = delete;

    struct Aliases {
        QStringList aliases;  // ends with the canonical number
        QString canonical;
    };
    struct MintedNumber {
        QString display;   // "P" and the sequence
        QString identity;  // the tagged number
        std::int64_t sequence = 0;
    };

    // Trimmed, upper-cased, "P" in front when missing; ArgumentError "patientNumber"
    // ("A nonempty canonical ID is required.") for a blank value.
    static QString canonicalPatientNumber(const QString& value);
    static QString canonicalPatientNumber(const JsonValue& value);
    // ArgumentError "patientId" for a blank value.
    static Aliases patientIdentityAliases(const QString& value);
    // Every row (all columns, deleted ones too) stored under an alias, by id.
    static QList<SqlRow> rowsForIdentity(Database& db, const QString& value);
    // Every row (all columns, deleted ones too) whose UPPER(TRIM(patient_number)) is one of
    // these distinct texts, by id. For a caller that already holds the aliases of the number it
    // was given: the aliases of its canonical number can be fewer ("X9" is an alias of x9 but
    // not of PX9).
    static QList<SqlRow> rowsForAliases(Database& db, const QStringList& aliases);
    // Whether any row, deleted or not, carries exactly this canonical number.
    static bool numberExists(Database& db, const QString& canonicalNumber);
    // The highest sequence used in patients (and patients_old when present); 0 when none.
    static std::int64_t maxDisplaySequence(Database& db);
    // The highest sequence minted under this tag, from the tagged numbers stored.
    static std::int64_t maxSequenceUnderTag(Database& db, const QString& tag);
    // The next free tagged number for the tag, from the clinic-wide highest sequence + 1 (at
    // least minimumSequence). When a huge imported or inbound number has used up that range,
    // numbering continues after the highest sequence under this tag instead: numbers stay
    // unique through the tag, so one outsized number cannot stop registration. StateError
    // "This device has minted 9999999999 chart numbers." only when the tag's own range is full.
    static MintedNumber mint(Database& db, const QString& tag, std::int64_t minimumSequence = 1);
    // The next free tagged number at or after start, without the clinic-wide scan: for a caller
    // that already knows every sequence in use lies below start (a bulk import after its first
    // mint). Falls back to mint when that range is used up.
    static MintedNumber mintFrom(Database& db, const QString& tag, std::int64_t start);

private:
    static std::optional<MintedNumber> probeFrom(Database& db, const QString& tag, std::int64_t start);
};
