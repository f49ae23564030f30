#pragma once

#include "services/clinic_users/access_log_entry.h"

#include <QList>
#include <QString>

class Clock;
class Database;

// The device's record of who did what to which record (table access_log): never synced, kept
// for 365 days of 24 hours, pruned at every open. Appends report their failure: an audit row
// that could not be written is an error the caller sees, so an audited action never goes
// ahead unrecorded.
class AccessLog {
public:
    AccessLog() = delete;

    static constexpr qint64 kRetentionSeconds = 31'536'000;
    static constexpr int kRecentLimit = 200;

    static void install(Database& db);
    // Rows older than now minus 365 days (text comparison of the UTC stamps); the count deleted.
    static qint64 prune(Database& db, const Clock& clock);
    // ArgumentError "action" for a blank action; StateError "access_log_database_unavailable"
    // without a database; the database's own failure otherwise.
    static void append(Database* db, const QString& action, const QString& entityId, const QString& entityType,
                       const QString& userId, const QString& userName, const Clock& clock);
    // Newest first (time, then row id), at most 200; empty without a database. A time that
    // does not read shows as 1970-01-01T00:00:00Z.
    static QList<AccessLogEntry> recent(Database* db);
};
