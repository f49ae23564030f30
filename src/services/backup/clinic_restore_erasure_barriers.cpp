/*
 * Combines the erasure barriers of the live device and of a restored copy into one per patient,
 * then replays each on the copy as a sync event. Barriers from snapshot on the live database are
 * passed to merge, which reads the copy's own through the same fromRow checks. Choosing the
 * winners comes first, and only afterwards is the barrier table emptied and each patient scrubbed.
 * For each patient the media rows are collected before the scrub and queued after it, and the
 * barrier row is written last.
 */
#include "services/backup/clinic_restore_erasure_barriers.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/json_value.h"
#include "runtime/json_writer.h"
#include "runtime/clock.h"
#include "services/backup/clinic_restore_erasure_media.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/local_db/local_db_media_recovery_scan.h"
#include "services/patient_number.h"
#include "services/security/crypto_primitives.h"
#include "services/sync/patient_erasure_media_queue.h"
#include "services/sync/sync_event_record.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_schema.h"
#include "services/sync/sync_validated_event.h"
#include "storage/database.h"
#include "storage/sql_row.h"
#include "utils/identifier_validators.h"

#include <QHash>

namespace {
[[noreturn]] void refuse(const QString& code) { throw FormatError(code); }

// A missing column, a Null, another type and text of only spaces all give the same code, ending in
// the column's name. The text is returned untrimmed.
QString nonBlank(const SqlRow& row, const char* column)
{
    const QString name = QString::fromLatin1(column);
    const SqlValue v = row.contains(name) ? row.value(name) : SqlValue();
    if (v.type() != SqlValue::Type::Text || v.text().trimmed().isEmpty())
        refuse(QStringLiteral("patient_erasure_barrier_") + name);
    return v.text();
}

// A copy without this table gets it here, since merge deletes from it and inserts into it. The key
// includes the namespace, so one patient could have a row under each of two namespaces.
void ensureBarrierTable(Database& tx)
{
    tx.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS patient_erasure_barriers (tenant_namespace TEXT NOT NULL, "
                              "patient_id TEXT NOT NULL, erased_at TEXT NOT NULL, version TEXT NOT NULL, "
                              "source_device_id TEXT NOT NULL, event_id TEXT NOT NULL, PRIMARY KEY (tenant_namespace, "
                              "patient_id))"));
}

// The barrier as the event a peer would have sent, so that the copy is scrubbed by the same
// apply that scrubs a device receiving it (its sync states are reset after the swap).
SyncValidatedEvent eventOf(const ClinicRestoreErasureBarriers::Barrier& b)
{
    JsonObject payload;
    payload.insert(QStringLiteral("patient_id"), b.patientId);
    payload.insert(QStringLiteral("erased_at"), b.erasedAt);
    SyncEventRecord record(b.eventId, SyncEntityType::patientErasureBarrier, b.patientId, SyncAction::upsert,
                           b.parsedVersion, b.sourceDeviceId, SyncPayloadContracts::currentSchemaVersion, payload);
    SyncValidatedEvent event{record, QString(),
                             SyncStoredRow{{QStringLiteral("patient_id"), b.patientId},
                                           {QStringLiteral("erased_at"), b.erasedAt}},
                             std::nullopt};
    // The hash covers the same payload object that the record carries, so fields have to be
    // inserted before this point.
    event.payloadHash = ByteCodecs::hexEncode(CryptoPrimitives::sha256(JsonWriter::write(JsonValue(payload))));
    return event;
}
}  // namespace

// A strict order: equal barriers are not later than each other, which is how merge keeps the first
// one it met.
bool ClinicRestoreErasureBarriers::Barrier::isLaterThan(const Barrier& other) const
{
    const auto mine = ClinicalResourceCodec::parseTimestamp(erasedAt);
    const auto theirs = ClinicalResourceCodec::parseTimestamp(other.erasedAt);
    // Both timestamps are dereferenced without a test because fromRow refuses a row whose
    // erased-at does not parse. Barriers built another way must meet the same condition.
    if (*mine != *theirs)
        return *theirs < *mine;
    if (const int c = parsedVersion.compareTo(other.parsedVersion); c != 0)
        return c > 0;
    return QString::compare(eventId, other.eventId, Qt::CaseSensitive) > 0;
}

ClinicRestoreErasureBarriers::Barrier ClinicRestoreErasureBarriers::fromRow(const SqlRow& row)
{
    Barrier b;
    b.tenantNamespace = nonBlank(row, "tenant_namespace");
    const QString patient = nonBlank(row, "patient_id");
    b.erasedAt = nonBlank(row, "erased_at");
    b.version = nonBlank(row, "version");
    // Different spellings of one patient number that share a canonical form become one key, so
    // merge files their barriers together.
    b.patientId = PatientNumber::canonical(patient);
    const auto erased = ClinicalResourceCodec::parseTimestamp(b.erasedAt);
    // The time must survive parsing and formatting unchanged; one that parses but is written
    // differently is refused.
    if (!IdentifierValidators::isCanonicalTenantNamespace(b.tenantNamespace) || b.patientId.isEmpty() || !erased
        || ClinicalResourceCodec::formatTimestamp(*erased) != b.erasedAt)
        refuse(QStringLiteral("patient_erasure_barrier_invalid"));
    b.parsedVersion = SyncVersion::parse(b.version);
    b.sourceDeviceId = nonBlank(row, "source_device_id");
    b.eventId = nonBlank(row, "event_id");
    return b;
}

QList<ClinicRestoreErasureBarriers::Barrier> ClinicRestoreErasureBarriers::snapshot(Database& db)
{
    QList<Barrier> out;
    if (!db.tableExists(QStringLiteral("patient_erasure_barriers")))
        return out;
    for (const SqlRow& row : db.query(QStringLiteral("SELECT * FROM patient_erasure_barriers ORDER BY rowid")))
        out.append(fromRow(row));
    return out;
}

int ClinicRestoreErasureBarriers::merge(Database& copy, const QList<Barrier>& liveBarriers, const Scrub& scrub)
{
    return copy.transaction([&](Database& tx) {
        ensureBarrierTable(tx);
        QList<Barrier> candidates = snapshot(tx);  // the copy's first, so a full tie keeps the copy's
        candidates += liveBarriers;
        QStringList order;
        QHash<QString, Barrier> filed;
        for (Barrier b : candidates) {
            // Applies to both sides: a single barrier from an unaccepted namespace stops the merge
            // and is not skipped.
            if (!scrub.acceptedNamespaces.contains(b.tenantNamespace))
                refuse(QStringLiteral("restore_barrier_tenant_unaccepted"));
            // Rewritten before filing, so barriers under an alias and under the live namespace
            // compete as one patient's.
            b.tenantNamespace = scrub.liveNamespace;
            const auto it = filed.find(b.patientId);
            if (it == filed.end()) {
                // The list keeps first-seen order, because iterating a QHash has no defined order.
                order.append(b.patientId);
                filed.insert(b.patientId, b);
            } else if (b.isLaterThan(*it)) {
                *it = b;
            }
        }
        // Without this, a row under an alias would remain beside the rewritten one, as its
        // namespace gives it a different key.
        tx.execute(QStringLiteral("DELETE FROM patient_erasure_barriers"));
        // Nothing to scrub also means the copy's table was already empty, since each of its rows
        // would have been a candidate.
        if (order.isEmpty())
            return 0;
        SyncSchema::installPatientErasureMediaQueueSchemaV29(tx, Clock::system().now());
        const QSet<QString> accepted(scrub.acceptedNamespaces.cbegin(), scrub.acceptedNamespaces.cend());
        SyncPatientErasureBarrier apply(scrub.liveNamespace, accepted, LocalDbMediaRecoveryScan::processMediaSchemas(),
                                        scrub.driveIdentity, scrub.locator, [](const QString& n) { return n; });
        ClinicRestoreErasureMedia::Context media;
        media.mediaStorageKeys = scrub.mediaStorageKeys;
        media.acceptedNamespaces = scrub.acceptedNamespaces;
        media.locator = scrub.locator;
        // The callback may be unset, in which case no Drive identity is given.
        media.drive = scrub.driveIdentity ? scrub.driveIdentity() : std::nullopt;
        media.mediaSchemas = LocalDbMediaRecoveryScan::processMediaSchemas();
        for (const QString& patient : order) {
            // The value returned is a temporary; binding it to a const reference keeps it alive
            // for this pass of the loop.
            const Barrier& b = filed.value(patient);
            // The files the copy's records name, read before the scrub blanks them.
            const QList<ClinicRestoreErasureMedia::Row> queued = ClinicRestoreErasureMedia::rowsFor(
                tx, {b.tenantNamespace, b.patientId, b.erasedAt, b.eventId}, media);
            apply.apply(tx, eventOf(b), scrub.mediaStorageKeys, {}, false);
            for (const ClinicRestoreErasureMedia::Row& row : queued)
                PatientErasureMediaQueue::merge(tx, row);
            // The barrier row exactly as it was kept (the apply writes the version re-encoded).
            tx.execute(QStringLiteral("DELETE FROM patient_erasure_barriers WHERE tenant_namespace = ? AND patient_id = ?"),
                       {b.tenantNamespace, b.patientId});
            // Uses the stored version text, not parsedVersion, so a later snapshot reads back the
            // same characters.
            tx.execute(QStringLiteral("INSERT INTO patient_erasure_barriers (tenant_namespace, patient_id, erased_at, "
                                      "version, source_device_id, event_id) VALUES (?, ?, ?, ?, ?, ?)"),
                       {b.tenantNamespace, b.patientId, b.erasedAt, b.version, b.sourceDeviceId, b.eventId});
        }
        // The barrier's own scrub merges the search indexes, so no token of an erased patient
        // is left for the vacuum to keep.
        return int(order.size());
    });
}
