/*
 * Passes the staff roster's log calls on to AccessLog, using whichever database handle the service
 * holds at that moment.
 */
#include "services/local_db/local_db_clinic_access_log.h"

#include "services/local_db/local_db_service.h"
#include "services/outreach/access_log.h"
#include "storage/database.h"

void LocalDbClinicAccessLog::append(const QString& action, const QString& entityId, const QString& entityType,
                                    const QString& userId, const QString& userName)
{
    // The local shared pointer keeps the handle alive while AccessLog works on the raw one.
    const auto db = _db.database();
    AccessLog::append(db.get(), action, entityId, entityType, userId, userName, _db.clock());
}

QList<AccessLogEntry> LocalDbClinicAccessLog::recent(int limit)
{
    const auto db = _db.database();
    QList<AccessLogEntry> rows = AccessLog::recent(db.get());
    // The limit can only shorten what AccessLog returned: 0 gives an empty list, a negative one
    // leaves it whole.
    if (limit >= 0 && rows.size() > limit)
        rows.resize(limit);
    return rows;
}
