#pragma once

#include "runtime/json_value.h"
#include "storage/sql_value.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <utility>

// The entity ids of patient sync state rows: the canonical chart number (trimmed, upper-cased,
// "P" before a run of ASCII digits), its aliases and the condition that selects every state row
// stored under any of them. Used by the apply engine and by state seeding.
class SyncPatientStateIdentity {
public:
    SyncPatientStateIdentity() = delete;

    static QString canonical(const JsonValue& value);
    static QString canonical(const QString& value);
    // The canonical form, then the bare digits when it is "P" followed by digits only.
    static QStringList aliases(const QString& value);
    // The aliases of every id, in order, without empty texts and repeats, and the condition
    // "UPPER(TRIM(entity_id)) IN (?, ...)". ArgumentError "aliases" when none is left.
    static std::pair<QList<SqlValue>, QString> predicate(const QStringList& ids);
};
