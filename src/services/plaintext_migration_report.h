#pragma once

#include "services/plaintext_migration_outcome.h"

#include <QString>
#include <map>
#include <optional>

// The result of converting a plaintext clinic database into an encrypted one.
struct PlaintextMigrationReport {
    PlaintextMigrationOutcome outcome = PlaintextMigrationOutcome::nothingToDo;
    // Rows per table read from the encrypted copy when one was made and counted, else empty.
    std::map<QString, qint64> rowCounts;
    // Where the plaintext file was kept (migrated only).
    std::optional<QString> keptPlaintextPath;
    // Why the conversion failed (failed only).
    std::optional<QString> failureDetail;

    qint64 totalRowsMigrated() const
    {
        qint64 total = 0;
        for (const auto& [table, count] : rowCounts)
            total += count;
        return total;
    }
};
