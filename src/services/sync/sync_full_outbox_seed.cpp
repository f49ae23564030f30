/*
 * Walks the stored sync states in key order inside one transaction and sets outbox rows back to
 * pending where they still match the data they describe. For each state not already held by the
 * Drive watermark, the current record is read and the outbox row of its last event is checked
 * against it. A match is requeued, and for a merged record so are the older edits that some of its
 * fields come from. Whatever cannot be matched is counted as unavailable, and the walk goes on.
 */
#include "services/sync/sync_full_outbox_seed.h"

#include "runtime/halvyra_error.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_current_record_reader.h"
#include "services/sync/sync_drive_watermark.h"
#include "services/sync/sync_event_codec.h"
#include "services/sync/sync_field_merge.h"
#include "services/sync/sync_untrusted_json_text.h"
#include "services/sync/sync_version.h"
#include "storage/database.h"

namespace {

bool isText(const SqlValue& v) { return v.type() == SqlValue::Type::Text; }

// The state row's latest outbox row is exactly the envelope that the record implies.
bool isExactCurrentOutboxEnvelope(Database& tx, const QSet<QString>& accepted, SyncEntityType type,
                                  const SyncCurrentRecord& record, const SqlRow& state)
{
    // The indexes follow the column order of the SELECT in run(); changing that list means
    // changing these too.
    const SqlValue& entityType = state.at(0);
    const SqlValue& entityId = state.at(1);
    const SqlValue& versionText = state.at(2);
    const SqlValue& tombstone = state.at(3);
    const SqlValue& lastEventId = state.at(4);
    const SqlValue& stateHash = state.at(5);
    if (!isText(entityType) || entityType.text() != type.entityType() || !isText(entityId) || !isText(versionText)
        || tombstone.type() != SqlValue::Type::Integer || (tombstone.integer() != 0 && tombstone.integer() != 1)
        || !isText(lastEventId) || lastEventId.text().isEmpty() || !isText(stateHash))
        return false;
    // A tombstone state must pair with a delete record and a live state with any other action, so
    // a state that disagrees with the current data is not requeued.
    if ((tombstone.integer() == 1) != (record.action == SyncAction::delete_))
        return false;
    try {
        const SyncVersion version = SyncVersion::parse(versionText.text());
        // Parsing and encoding again must give the same text, so a version that parses but is
        // written in another form is rejected.
        if (version.encode() != versionText.text())
            return false;
        // LIMIT 2 is enough to tell exactly one row from none or several without reading further.
        const auto rows = tx.query(QStringLiteral("SELECT entity_type, entity_id, version, action, source_device_id, "
                                                  "status, payload, created_at, payload_hash FROM drive_outbox WHERE id = "
                                                  "? LIMIT 2"),
                                   {lastEventId.text()});
        if (rows.size() != 1)
            return false;
        const SqlRow& o = rows.first();
        // Any status but bootstrap_pending passes, since rows that already left the pending state
        // are the ones to be queued again. The source device must be the one named inside the
        // version.
        if (o.at(0) != entityType || o.at(1) != entityId || o.at(2) != versionText
            || o.at(3) != SqlValue(record.action.action()) || o.at(4) != SqlValue(version.sourceDeviceId())
            || o.at(5) == SqlValue(QStringLiteral("bootstrap_pending")) || !isText(o.at(6)) || !isText(o.at(7)))
            return false;
        const auto decoded = SyncUntrustedJsonText::read(o.at(6).text());
        if (!decoded || !decoded->isObject())
            return false;
        // The stored payload is the record's, with the field versions of a merged record beside it;
        // the fields an older edit brought are that edit's (seeded with it).
        JsonObject stored = decoded->toObject();
        // Both sides are edited copies used only for the comparison; the hash and the envelope
        // below still use the whole decoded payload, merge member included.
        JsonObject current = record.payload;
        stored.remove(SyncFieldMerge::kMember);
        // If an older edit brought field A and the last event carries field B, A is dropped from
        // both sides and only B has to agree. A delete has no such exception.
        if (SyncFieldMerge::merges(type) && record.action == SyncAction::upsert)
            for (const QString& field : SyncFieldMerge::outsideFields(tx, type, entityId.text())) {
                stored.remove(field);
                current.remove(field);
            }
        const QString hash = SyncCanonicalJson::sha256Hex(*decoded);
        // Besides equal content, the stored text must itself be canonical, and one hash must match
        // both the state row and the outbox row. Reformatted JSON with the same values therefore
        // fails.
        if (SyncCanonicalJson::encode(JsonValue(stored)) != SyncCanonicalJson::encode(JsonValue(current))
            || o.at(6).text() != SyncCanonicalJson::encode(*decoded) || stateHash.text() != hash
            || o.at(8) != SqlValue(hash))
            return false;
        // The envelope is rebuilt from the row's columns and put through the event decoder, so its
        // rules and the accepted tenant namespaces apply before anything is requeued.
        JsonObject envelope;
        envelope.insert(QStringLiteral("schema_version"), std::int64_t(3));
        envelope.insert(QStringLiteral("id"), lastEventId.text());
        envelope.insert(QStringLiteral("source_device_id"), version.sourceDeviceId());
        envelope.insert(QStringLiteral("action"), record.action.action());
        envelope.insert(QStringLiteral("entity_type"), entityType.text());
        envelope.insert(QStringLiteral("entity_id"), entityId.text());
        envelope.insert(QStringLiteral("version"), versionText.text());
        envelope.insert(QStringLiteral("created_at"), o.at(7).text());
        envelope.insert(QStringLiteral("payload"), *decoded);
        return SyncEventCodec::decodeV2(JsonValue(envelope), accepted).id() == lastEventId.text();
    } catch (const HalvyraError&) {
        // A HalvyraError from parsing or decoding means "not exact" for this record, so one bad
        // row does not end the seed.
        return false;
    }
}

// The outbox rows of the edits a merged record's fields are at, besides its last event, queued
// again; their count.
int requeueFieldSources(Database& tx, SyncEntityType type, const QString& entityId, const QString& lastEventId)
{
    const QStringList versions = SyncFieldMerge::sourceVersionTexts(tx, type, entityId);
    // The id is matched whole and without its first character, so "x12" also finds rows stored
    // under "12". The last event is excluded because the caller has already requeued and counted
    // it.
    int count = 0;
    for (const QString& version : versions)
        count += tx.execute(QStringLiteral("UPDATE drive_outbox SET status = 'pending', attempt_count = 0, last_attempt_at = "
                                           "NULL, last_error_code = NULL WHERE entity_type = ? AND entity_id IN (?, ?) AND "
                                           "action = 'upsert' AND version = ? AND id <> ? AND status <> 'bootstrap_pending'"),
                            {type.entityType(), entityId, entityId.mid(1), version, lastEventId})
                     .changes;
    return count;
}

}  // namespace

SyncFullSeedReport SyncFullOutboxSeed::run(Database& db, const QSet<QString>& acceptedTenantNamespaces)
{
    return db.transaction([&](Database& tx) {
        SyncFullSeedReport report;
        std::int64_t unavailable = 0;
        std::optional<std::pair<QString, QString>> last;
        for (;;) {
            QList<SqlValue> args;
            QString where;
            // The first chunk has no lower bound; later ones start strictly after the last pair
            // read, so no state is visited twice.
            if (last) {
                where = QStringLiteral(" WHERE (entity_type, entity_id) > (?, ?)");
                args << last->first << last->second;
            }
            args << qint64(kChunkRows);
            // Rows whose key is not text sort before every text in SQLite; the keyset skips
            // nothing because those are read on the first chunk.
            const auto rows = tx.query(QStringLiteral("SELECT entity_type, entity_id, version, is_tombstone, "
                                                      "last_event_id, payload_hash FROM sync_entity_state")
                                           + where + QStringLiteral(" ORDER BY entity_type, entity_id LIMIT ?"),
                                       args);
            for (const SqlRow& state : rows) {
                // The cursor moves before any continue below; otherwise a chunk of skipped rows
                // would be read again forever.
                last.emplace(state.at(0).toText(), state.at(1).toText());
                if (!isText(state.at(0)) || !isText(state.at(1))) {
                    ++unavailable;
                    continue;
                }
                const QString& entityType = state.at(0).text();
                const QString& entityId = state.at(1).text();
                // A state whose version or hash is not text skips this test, then fails the
                // exactness check and is counted unavailable.
                if (isText(state.at(2)) && isText(state.at(5))
                    && SyncDriveWatermark::holdsCurrentVersion(tx, entityId, entityType, state.at(5).text(),
                                                               state.at(2).text()))
                    continue;
                std::optional<SyncEntityType> type;
                // An unknown entity type leaves type empty, so the state ends up unavailable
                // instead of aborting the transaction.
                try {
                    type = SyncEntityType::parse(entityType);
                } catch (const HalvyraError&) {
                }
                std::optional<SyncCurrentRecord> record;
                if (type) {
                    record = SyncCurrentRecordReader::read(tx, *type, entityId);
                    // When the reader returns nothing for a deleted shared setting, its delete
                    // record is built from the state's own version, provided that text is
                    // canonical.
                    if (!record && *type == SyncEntityType::sharedSetting && state.at(3) == SqlValue(qint64(1))
                        && isText(state.at(2))) {
                        try {
                            const SyncVersion v = SyncVersion::parse(state.at(2).text());
                            if (v.encode() == state.at(2).text())
                                record = SyncCurrentRecordReader::sharedSettingDelete(tx, entityId, v);
                        } catch (const HalvyraError&) {
                        }
                    }
                }
                if (record && isExactCurrentOutboxEnvelope(tx, acceptedTenantNamespaces, *type, *record, state)) {
                    const int changed =
                        tx.execute(QStringLiteral("UPDATE drive_outbox SET status = 'pending', attempt_count = 0, "
                                                  "last_attempt_at = NULL, last_error_code = NULL WHERE id = ?"),
                                   {state.at(4)})
                            .changes;
                    if (changed == 1) {
                        // The count is of outbox rows, not records: a patient whose fields also
                        // rest on two older edits, one row each, adds 1 + 2 = 3.
                        report.enqueued[entityType] += 1;
                        // A merged record: the edits its fields are at go with its last event.
                        if (SyncFieldMerge::merges(*type))
                            report.enqueued[entityType] += requeueFieldSources(tx, *type, entityId, state.at(4).text());
                        continue;
                    }
                }
                // Reached when the type is unknown, no record could be read, the envelope differs,
                // or the update did not change exactly one row.
                ++unavailable;
            }
            // A short chunk is the last. With 600 states the chunks hold 256, 256 and 88; with
            // 512, a third, empty query ends the loop.
            if (rows.size() < kChunkRows)
                break;
        }
        report.unavailable[QStringLiteral("exactEnvelopeUnavailable")] = unavailable;
        return report;
    });
}
