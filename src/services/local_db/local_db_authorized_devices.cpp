/*
 * Keeps the authorized_devices table in step with a given roster and answers questions from it.
 * Each method takes its own shared handle from the service and treats a null one as a closed
 * database: reads give an empty or false answer, and the replacement does nothing. The replacement
 * upserts the roster first and then deletes what it did not name, in one transaction.
 */
#include "services/local_db/local_db_authorized_devices.h"

#include "runtime/text_utils.h"
#include "services/local_db/local_db_service.h"
#include "storage/database.h"

#include <QSet>

LocalDbAuthorizedDevices::LocalDbAuthorizedDevices(LocalDbService& db) : _db(db) {}

QList<LocalDbAuthorizedDevices::Device> LocalDbAuthorizedDevices::list() const
{
    QList<Device> out;
    const std::shared_ptr<Database> db = _db.database();
    if (!db)
        return out;
    // is_admin may hold the number 1 or the text 'true'; the CASE folds both to 1, so the flag
    // below needs one test.
    for (const SqlRow& row : db->query(QStringLiteral("SELECT device_id, name, status, "
                                                      "CASE WHEN is_admin = 1 OR is_admin = 'true' THEN 1 ELSE 0 END, last_seen, "
                                                      "google_drive_account_email FROM authorized_devices "
                                                      "ORDER BY device_id"))) {
        out.append(Device{row.at(0).toText(), row.at(1).toText(), row.at(2).toText(), row.at(3).toInteger() == 1,
                          row.at(4).toText(), row.at(5).toText()});
    }
    return out;
}

void LocalDbAuthorizedDevices::replaceAll(const QList<Device>& devices)
{
    const std::shared_ptr<Database> db = _db.database();
    if (!db)
        return;
    db->transaction([&](Database& d) {
        QSet<QString> kept;
        for (const Device& device : devices) {
            const QString id = TextUtils::trim(device.deviceId);
            // The first entry wins: with "A1" and then " A1 ", both trim to "A1" and the second is
            // skipped.
            if (id.isEmpty() || kept.contains(id))
                continue;
            kept.insert(id);
            // An upsert that names three columns leaves last_seen and google_drive_account_email
            // of an existing row as they were; INSERT OR REPLACE would lose them.
            d.execute(QStringLiteral("INSERT INTO authorized_devices (device_id, name, status, is_admin) "
                                     "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(device_id) DO UPDATE SET name = excluded.name, "
                                     "status = excluded.status, is_admin = excluded.is_admin"),
                      {id, device.name, device.status, device.isAdmin ? 1 : 0});
        }
        // An empty roster leaves kept empty, so this pass deletes every row.
        for (const SqlRow& row : d.query(QStringLiteral("SELECT device_id FROM authorized_devices"))) {
            const QString id = row.at(0).toText();
            if (!kept.contains(id))
                d.execute(QStringLiteral("DELETE FROM authorized_devices WHERE device_id = ?1"), {id});
        }
    });
}

bool LocalDbAuthorizedDevices::isDeviceAdminForSync(const QString& deviceId) const
{
    if (TextUtils::trim(deviceId).isEmpty())
        return false;
    const std::shared_ptr<Database> db = _db.database();
    if (!db)
        return false;
    // The id is matched as given, not trimmed: " A1" gets past the blank test but does not match a
    // row stored as "A1".
    return db->queryValue(QStringLiteral("SELECT COUNT(*) FROM authorized_devices WHERE device_id = ?1 "
                                         "AND status = 'authorized' AND (is_admin = 1 OR is_admin = 'true')"),
                          {deviceId})
               .toInteger()
           > 0;
}
