#pragma once

#include "storage/database.h"

#include <QString>
#include <QStringList>

namespace testsupport {

// The first column of every row `sql` gives, as text: "NULL" for null, integers in decimal.
inline QStringList sqlColumn(Database& db, const QString& sql)
{
    QStringList out;
    for (const SqlRow& r : db.query(sql))
        out << (r.at(0).isNull()                             ? QStringLiteral("NULL")
                : r.at(0).type() == SqlValue::Type::Integer ? QString::number(r.at(0).toInteger())
                                                             : r.at(0).toText());
    return out;
}

}  // namespace testsupport
