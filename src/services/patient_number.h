#pragma once

#include "runtime/json_value.h"

#include <QString>
#include <QStringList>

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
};
