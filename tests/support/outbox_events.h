/*
 * Rebuilds sync event records from the outbox table's rows, so that one test device's changes can
 * be handed to another.
 */
#pragma once

#include "runtime/json_reader.h"
#include "services/sync/sync_event_record.h"
#include "storage/database.h"

#include <QList>

// The events of a device's outbox, in order, as a peer reads them.
inline QList<SyncEventRecord> outboxEventRecords(Database& db)
{
    QList<SyncEventRecord> events;
    // A row with no version is skipped, as SyncVersion::parse below needs its text.
    for (const SqlRow& r : db.query(QStringLiteral(
             "SELECT id, entity_type, entity_id, action, version, source_device_id, payload FROM drive_outbox "
             "WHERE version IS NOT NULL ORDER BY rowid"))) {
        // Indexes follow the SELECT list (payload is 6), so reordering its columns means
        // renumbering them here.
        const JsonReader::Result payload = JsonReader::read(r.at(6).toText().toUtf8());
        events.append(SyncEventRecord(r.at(0).toText(), SyncEntityType::parse(r.at(1).toText()), r.at(2).toText(),
                                      SyncAction::parse(r.at(3).toText()), SyncVersion::parse(r.at(4).toText()),
                                      r.at(5).toText(), 3, payload.value));
    }
    return events;
}
