#pragma once

#include <QtGlobal>

// What a statement that returns no rows did.
struct SqlResult {
    int changes = 0;
    qint64 lastInsertRowId = 0;
};
