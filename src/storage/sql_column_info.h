#pragma once

#include "storage/sql_value.h"

#include <QString>

// One row of PRAGMA table_info.
struct SqlColumnInfo {
    int cid = 0;
    QString name;
    QString type;
    bool notNull = false;
    SqlValue defaultValue;
    int primaryKeyIndex = 0;  // 0 when the column is not part of the primary key
};
