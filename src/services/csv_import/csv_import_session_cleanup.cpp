/*
 * Answers both calls by forwarding them, keeping no state of its own.
 */
#include "services/csv_import/csv_import_session_cleanup.h"

#include "services/csv_import/csv_import_active_session_registry.h"
#include "services/csv_import/csv_import_repository.h"
#include "storage/database.h"

#include <memory>

QSet<QString> CsvImportSessionCleanup::activeSessions() { return CsvImportActiveSessionRegistry::snapshot(); }

// The repository wants a shared pointer, so the empty deleter keeps the caller's database alive
// when the temporary repository is destroyed.
QStringList CsvImportSessionCleanup::removeStaleSessions(Database& db, const QSet<QString>& activeIds, Instant now)
{
    // The open's handle, borrowed for the call.
    return CsvImportRepository(std::shared_ptr<Database>(&db, [](Database*) {})).removeStaleSessions(activeIds, now);
}
