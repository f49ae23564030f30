/*
 * Gives each encoding its stored name through a table and its on-screen label through a switch.
 */
#include "services/csv_import/csv_encoding_kind.h"

#include "runtime/enum_names.h"

namespace {
// The strings follow the enumerators' declared order.
constexpr EnumNames<CsvEncodingKind, 4> kNames({u"utf8", u"utf16LittleEndian", u"utf16BigEndian", u"windows1252"});
}

QString CsvEncodingKindNames::name(CsvEncodingKind kind) { return kNames.name(kind); }

QString CsvEncodingKindNames::label(CsvEncodingKind kind)
{
    switch (kind) {
    case CsvEncodingKind::utf8:
        return QStringLiteral("UTF-8");
    case CsvEncodingKind::utf16LittleEndian:
        return QStringLiteral("UTF-16 LE");
    case CsvEncodingKind::utf16BigEndian:
        return QStringLiteral("UTF-16 BE");
    case CsvEncodingKind::windows1252:
        return QStringLiteral("Windows-1252");
    }
    // Reached only by a value outside the four cases above.
    return name(kind);
}
