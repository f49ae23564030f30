#include "services/csv_import/csv_encoding_kind.h"

QString CsvEncodingKindNames::name(CsvEncodingKind kind)
{
    switch (kind) {
    case CsvEncodingKind::utf8:
        return QStringLiteral("utf8");
    case CsvEncodingKind::utf16LittleEndian:
        return QStringLiteral("utf16LittleEndian");
    case CsvEncodingKind::utf16BigEndian:
        return QStringLiteral("utf16BigEndian");
    case CsvEncodingKind::windows1252:
        break;
    }
    return QStringLiteral("windows1252");
}
