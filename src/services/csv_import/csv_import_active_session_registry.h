#pragma once

#include <QSet>
#include <QString>

// The process-wide set of staging sessions a running staging pass writes; the database-open
// clean-up spares them. In memory only: empty at every start. Thread-safe.
class CsvImportActiveSessionRegistry {
public:
    CsvImportActiveSessionRegistry() = delete;
    static void markActive(const QString& sessionId);
    static void markInactive(const QString& sessionId);
    static QSet<QString> snapshot();
};
