#pragma once

#include "services/local_db/local_db_csv_import_sessions.h"

// The CSV import's own answer to the open's clean-up: the process's active sessions
// (CsvImportActiveSessionRegistry) and the repository's removal of the stale ones.
class CsvImportSessionCleanup final : public LocalDbCsvImportSessions {
public:
    QSet<QString> activeSessions() override;
    QStringList removeStaleSessions(Database& db, const QSet<QString>& activeIds, Instant now) override;
};
