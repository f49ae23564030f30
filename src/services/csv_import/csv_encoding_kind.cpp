#include "services/csv_import/csv_encoding_kind.h"

#include "runtime/enum_names.h"

namespace {
constexpr EnumNames<CsvEncodingKind, 4> kNames({u"utf8", u"utf16LittleEndian", u"utf16BigEndian", u"windows1252"});
}

QString CsvEncodingKindNames::name(CsvEncodingKind kind) { return kNames.name(kind); }
