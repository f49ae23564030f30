/*
 * Reads the dashboard's figures from the record stores on each call, and answers zero or an empty
 * list while no database is open.
 */
#include "services/home/local_db_home_visit_figures.h"

#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/outreach/outreach_lists.h"
#include "services/visits/appointment_records.h"

int LocalDbHomeVisitFigures::todaysAppointmentCount()
{
    if (!_db.database())
        return 0;
    return int(_db.records().appointments().getTodaysAppointmentCount());
}

std::pair<int, int> LocalDbHomeVisitFigures::stockAlerts()
{
    // An empty source must be caught here, as calling an empty std::function throws. The source is
    // not asked while the database is closed either.
    if (!_stockAlerts || !_db.database())
        return {0, 0};
    return _stockAlerts();
}

QList<JsonObject> LocalDbHomeVisitFigures::pendingWidgetRecalls()
{
    QList<JsonObject> out;
    if (!_db.database())
        return out;
    static const QStringList kShown = {QStringLiteral("widget_type"), QStringLiteral("name"), QStringLiteral("patient_name")};
    for (const SyncStoredRow& row : _db.records().outreachLists().getPendingWidgetRecalls()) {
        JsonObject entry;
        for (const QString& key : kShown) {
            // Only the shown columns leave the store; one the row lacks stays absent from the
            // entry instead of becoming null.
            if (row.contains(key))
                entry.insert(key, row.value(key).json());
        }
        out.append(entry);
    }
    return out;
}
