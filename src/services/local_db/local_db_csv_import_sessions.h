#pragma once

#include "runtime/instant.h"

#include <QSet>
#include <QString>
#include <QStringList>

class Database;

// The CSV import's staging sessions as the database open's clean-up reaches them: the sessions
// a running staging pass writes (spared), and the removal of the stale ones.
class LocalDbCsvImportSessions {
public:
    virtual ~LocalDbCsvImportSessions() = default;
    virtual QSet<QString> activeSessions() = 0;
    // Discards the sessions that are not active and were not updated for 24 hours before `now`,
    // and answers their non-empty owned staging paths.
    virtual QStringList removeStaleSessions(Database& db, const QSet<QString>& activeIds, Instant now) = 0;
};
