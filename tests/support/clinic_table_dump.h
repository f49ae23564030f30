#pragma once

// A sorted text dump of every table of a database (rows rendered column by column and sorted),
// for tests that prove two states of a clinic equal. Keys of device_settings named in `skipKeys`
// (values a process draws at random, like the patient origin tag) are left out, and so are the
// tables named by `skipTablePrefixes` (derived tables an open may rebuild).

#include "storage/database.h"
#include "storage/sql_row.h"

#include <QStringList>
#include <algorithm>

inline QStringList clinicTableDump(Database& db, const QStringList& skipKeyPrefixes = {},
                                   const QStringList& skipTablePrefixes = {})
{
    QStringList out;
    const QList<SqlRow> tables = db.query(QStringLiteral(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"));
    for (const SqlRow& t : tables) {
        const QString name = t.value(QStringLiteral("name")).toText();
        if (std::any_of(skipTablePrefixes.cbegin(), skipTablePrefixes.cend(), [&](const QString& p) { return name.startsWith(p); }))
            continue;
        QList<SqlRow> rows;
        try {
            rows = db.query(QStringLiteral("SELECT * FROM \"") + name + QStringLiteral("\""));
        } catch (...) {
            continue;  // a virtual table without its module
        }
        QStringList lines;
        for (const SqlRow& r : rows) {
            QString line = name;
            for (int i = 0; i < r.size(); ++i) {
                const SqlValue& v = r.at(i);
                line += QLatin1Char('|') + r.columns().at(i) + QLatin1Char('=');
                line += v.isNull() ? QStringLiteral("NULL")
                        : v.type() == SqlValue::Type::Blob ? QString::fromLatin1(v.blob().toHex())
                                                          : v.toText();
            }
            if (name == QLatin1String("device_settings")
                && std::any_of(skipKeyPrefixes.cbegin(), skipKeyPrefixes.cend(),
                               [&](const QString& p) { return r.value(QStringLiteral("key")).toText().startsWith(p); }))
                continue;
            lines.append(line);
        }
        lines.sort();
        out += lines;
    }
    return out;
}
