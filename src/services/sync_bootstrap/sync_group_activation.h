#pragma once

#include "services/sync/sync_entity_type.h"

#include <QList>
#include <QString>

class Database;
struct SyncSeedRecord;

// The legacy rows that the bootstrap record loader reduced to one record (duplicate patient
// numbers, several rating rows of one patient, several message-log rows of one sync id): the
// row that survives, every row of the group, and how the completion of the bootstrap merges them
// so that the local tables agree with the seeded sync state.
class SyncGroupActivation {
public:
    SyncGroupActivation(SyncEntityType entityType, QString identity, qint64 survivorRowId, QList<qint64> memberRowIds);

    SyncEntityType entityType() const { return _entityType; }
    const QString& identity() const { return _identity; }
    qint64 survivorRowId() const { return _survivorRowId; }
    const QList<qint64>& memberRowIds() const { return _memberRowIds; }
    // "<wire name>|<identity>|<survivor id>|<member ids joined with ','>".
    QString fingerprint() const;

    // Inside the completion transaction: the survivor takes the winning content (or every member
    // the winning delete), the other members are retired at the seed's time, and for patients the
    // search projections are rebuilt. StateError "Unsupported bootstrap group activation." for
    // another entity type, "sync_bootstrap_delete_payload_corrupt" for a delete without a text
    // deleted_at.
    void apply(Database& tx, const SyncSeedRecord& seed) const;

private:
    SyncEntityType _entityType;
    QString _identity;
    qint64 _survivorRowId;
    QList<qint64> _memberRowIds;
};
