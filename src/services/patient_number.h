#pragma once

#include "runtime/json_value.h"

#include <QString>
#include <QStringList>
#include <cstdint>

// The patient's chart number: its canonical form (trimmed, upper case, beginning
// with "P") and the identifiers under which one patient's rows may be stored.
class PatientNumber {
public:
    PatientNumber() = delete;

    // The value's text trimmed and upper-cased, with "P" put in front when it does
    // not begin with "P"; the empty text for null or blank input. Never fails.
    static QString canonical(const JsonValue& value);
    static QString canonical(const QString& value);
    // The canonical number, and for "P" followed only by ASCII digits also the bare
    // digits (in that order). A blank value gives one empty text.
    static QStringList identifierAliases(const JsonValue& value);
    static QStringList identifierAliases(const QString& value);
    // The sequence a chart number reads as: after the leading "P", optional white space and a
    // run of digits (leading zeros dropped); 0 for an empty number, no digit run or a run of
    // more than 12 digits. Text after the run is ignored ("P12-ABCDEFGH" reads as 12).
    static std::int64_t sequenceValue(const QString& value);
    static std::int64_t sequenceValue(const JsonValue& value);
    // The max_id column of an aggregate query's single row: an integer as is, a real
    // truncated, a decimal text parsed; 0 for no value or anything else.
    static std::int64_t readMaxSequence(const JsonValue& maxId);
};
