#pragma once

#include <QString>
#include <QStringList>

class Database;

// The Drive upload watermark: per entity, the version, payload hash and event id of the last
// event that reached Drive. The full outbox seed skips an entity whose current version and
// payload hash the watermark holds. One row per entity, replaced at every upload report.
class SyncDriveWatermark {
public:
    SyncDriveWatermark() = delete;
    // Creates sync_drive_watermark when missing; run at every open.
    static void install(Database& db);
    // Inside the caller's transaction: for each outbox row among the ids that carries an
    // entity type, entity id, version and payload hash (control rows carry none), the
    // entity's row becomes that event, uploaded at uploadedAt. The last report wins, whatever
    // the order of the versions.
    static void recordUploaded(Database& tx, const QStringList& outboxIds, const QString& uploadedAt);
    // True only when the entity's row holds exactly this version and payload hash.
    static bool holdsCurrentVersion(Database& tx, const QString& entityId, const QString& entityType,
                                    const QString& payloadHash, const QString& version);
    // Deletes every row (a new Drive namespace, a restore).
    static void forget(Database& db);
};
