/*
 * Builds a clinic database with a sync engine over it, makes inbound events with deterministic
 * ids, and prints the resulting database as text that can be compared across devices. A test opens
 * a Harness, builds records with the helpers, sends them either straight to the engine or through
 * the retry driver, then reads single values or takes a dump. The builders share one tenant and
 * one base time, so the version passed in fixes both an event's id and the timestamps derived from
 * it. Two databases that have converged should give equal dumps, whatever order their events
 * arrived in.
 */
#pragma once

#include "sync_db_fixture.h"

#include "runtime/instant.h"
#include "runtime/secure_buffer.h"
#include "services/local_db/local_db_sync_domain_records.h"
#include "services/sync/sync_apply_engine.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_quarantine_retry_driver.h"
#include "services/sync/sync_source_authority.h"
#include "support/settable_clock.h"

#include <QHash>
#include <QSet>
#include <QStringList>
#include <algorithm>
#include <memory>

// A clinic database with its apply engine and retry driver, and builders of inbound events.
namespace applytest {

// Used for the database, the bootstrap marker, the engine and the event ids, so these agree only
// while they all take this one value.
inline const QString kTenant = QStringLiteral("clinic-tenant-7f3a");
inline const QString kLocal = QStringLiteral("dev-local");
inline const Instant kNow = Instant::fromUtc(2024, 5, 1, 9, 30, 0);
inline const QString kStorageKey = QStringLiteral("CLINIC01");

// Answers from two plain sets. The harness keeps a shared pointer to the object it puts in the
// environment, so a test can admit or drop a device by editing the sets.
class RosterAuthority final : public SyncSourceAuthority {
public:
    bool isAdmitted(const QString& id) const override { return admitted.contains(id); }
    bool isAdministrator(const QString& id) const override { return administrators.contains(id); }
    QSet<QString> admitted;
    QSet<QString> administrators;
};

// Matching is case-sensitive, and the template rule is a prefix test: "template_recall" is shared,
// "Template_recall" is not.
inline bool isSharedKey(const QString& key)
{
    return key == QLatin1String("ratings_cleared_at") || key == QLatin1String("doctor_profile")
           || key.startsWith(QLatin1String("template_")) || key == QLatin1String("dental_procedure_catalog_v1")
           || key == QLatin1String("dental_module_manifest_v2");
}

// The key is fixed, so a database created with these options can be opened again by a second
// harness on the same path.
inline DatabaseOpenOptions encryptedOptions()
{
    DatabaseOpenOptions o = local_db_test::plainOptions();
    o.key = SecureBuffer(QByteArrayView("x'2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99'"));
    return o;
}

// The environment's callbacks capture this, so a harness must stay where it was constructed; a
// moved one would leave them reading the old object.
struct Harness {
    // The clock and authority already exist when the body runs, because their member initializers
    // come first. A custom local id is not added to the roster; it is admitted only if it is among
    // the names listed there.
    Harness(DatabaseFactory& factory, const QString& path, bool encrypted = false, const QString& local = kLocal)
        : localId(local)
    {
        db = syncdb::openClinic(factory, path, kTenant,
                                encrypted ? encryptedOptions() : local_db_test::plainOptions());
        writeMarker();
        authority->admitted = {"dev-a", "dev-b", "dev-c", "dev-d", "dev-e", "dev-late", "remote-x", "remote-y", "remote-z", kLocal};
        // This copies the set, so a later change to admitted leaves administrators as it was.
        authority->administrators = authority->admitted;
        // Both key callbacks read the members when called, so a test can change currentKey or
        // acceptedKeys without a rebuild.
        environment.currentMediaStorageKey = [this] { return currentKey; };
        environment.acceptedMediaStorageKeys = [this] { return acceptedKeys; };
        environment.sourceAuthority = authority;
        environment.isSharedSettingKey = isSharedKey;
        environment.clock = clock;
        environment.domainRecords = LocalDbSyncDomainRecords::make();
        rebuild();
    }

    // Gives a fresh engine and driver over the same database and clock, much like an application
    // restart: only what was stored in the database carries over. It also picks up the current
    // localId and environment.
    void rebuild()
    {
        // The driver was built on a reference to the engine, so it goes first; otherwise it would
        // outlive the engine that the next assignment destroys.
        driver.reset();
        engine = std::make_unique<SyncApplyEngine>(db, localId, kTenant, QSet<QString>{}, environment);
        driver = std::make_unique<SyncQuarantineRetryDriver>(db, *engine, clock);
    }

    // The JSON is joined as plain text, which works because the tenant name has no quotes or
    // backslashes. The completion time is half an hour before kNow. dump() leaves this row out.
    void writeMarker()
    {
        db->execute(QStringLiteral("INSERT OR REPLACE INTO device_settings (key, value) VALUES ('sync_state_bootstrap_v1', ?)"),
                    {QStringLiteral("{\"completed_at\":\"2024-05-01T09:00:00.000Z\",\"schema_version\":1,"
                                    "\"tenant_namespace\":\"") + kTenant + QStringLiteral("\"}")});
    }

    // Goes directly to the engine, bypassing the driver that receive() uses.
    SyncApplyResult apply(const SyncEventRecord& r, SyncApplyPolicy policy = SyncApplyPolicy::versioned)
    {
        return engine->apply(r, policy);
    }
    // The last argument joins the source device and the event id, as in "dev-a:<id>", so receiving
    // the same record twice passes the same string.
    SyncApplyResult receive(const SyncEventRecord& r) { return driver->receive(r, QStringLiteral("lan"), r.sourceDeviceId() + u':' + r.id()); }

    qint64 count(const QString& sql, const QList<SqlValue>& args = {}) { return db->queryValue(sql, args).toInteger(); }
    QString text(const QString& sql, const QList<SqlValue>& args = {}) { return db->queryValue(sql, args).toText(); }

    QString localId;
    std::shared_ptr<Database> db;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>(kNow);
    std::shared_ptr<RosterAuthority> authority = std::make_shared<RosterAuthority>();
    // Resetting this optional makes the callback report no current key.
    std::optional<QString> currentKey = kStorageKey;
    QSet<QString> acceptedKeys{kStorageKey};
    SyncApplyEnvironment environment;
    std::unique_ptr<SyncApplyEngine> engine;
    // Declared after the engine so that it is destroyed before it.
    std::unique_ptr<SyncQuarantineRetryDriver> driver;
};

// "<micros>-<logical>-<device>" with micros counted from kNow.
inline SyncVersion versionAt(std::int64_t offsetMicros, const QString& device, std::int64_t logical = 0)
{
    // An offset of 5000000 gives 09:30:05, and a negative offset gives a version older than kNow.
    return SyncVersion(kNow.micros() + offsetMicros, logical, device);
}

// The source device is taken from the version, so the two can't disagree. The payload and schema
// version do not feed the id: two records that differ only there share one event id, while a
// changed version or action is part of the id's input.
inline SyncEventRecord record(SyncEntityType type, const QString& entityId, SyncAction action, const SyncVersion& v,
                              const JsonObject& payload, std::int64_t schemaVersion = 3)
{
    const QString id = SyncEventStore::eventIdFor(action, v.sourceDeviceId(), entityId, type, kTenant, v);
    return SyncEventRecord(id, type, entityId, action, v, v.sourceDeviceId(), schemaVersion, payload);
}

// Every upsert field of the schema starts as an explicit null, and the given values then go on
// top, so a field left out is present as null rather than missing. A misspelled key is added
// beside the null it was meant to replace. The schema should match the one given to record(); both
// default to 3.
inline JsonObject full(SyncEntityType type, std::initializer_list<JsonObject::Member> values, std::int64_t schema = 3)
{
    JsonObject p;
    for (const QString& f : SyncPayloadContracts::upsertFieldsFor(type, schema))
        p.insert(f, JsonValue());
    for (const auto& [k, v] : values)
        p.insert(k, v);
    return p;
}

// The logical counter is dropped, so versions that differ only in it give the same text.
inline QString iso(const SyncVersion& v) { return Instant::fromMicros(v.physicalMicros()).toIsoString(); }

inline SyncEventRecord patient(const QString& number, const QString& name, const SyncVersion& v,
                               const QString& createdAt = QStringLiteral("2024-04-01T10:00:00.000Z"),
                               std::initializer_list<JsonObject::Member> more = {})
{
    JsonObject p = full(SyncEntityType::patient, {{"patient_number", number}, {"patient_name", name},
                                                  {"mobile_number", "9876543210"}, {"city", "Pune"},
                                                  {"created_at", createdAt}, {"updated_at", iso(v)}});
    // Applied last, so these can override any field above, updated_at included, without changing
    // the record's entity id or version.
    for (const auto& [k, val] : more)
        p.insert(k, val);
    return record(SyncEntityType::patient, number, SyncAction::upsert, v, p);
}

// Carries only the type's own id field and the deletion time, without the null-filled fields of an
// upsert.
inline SyncEventRecord removal(SyncEntityType type, const QString& id, const SyncVersion& v)
{
    const QString field = SyncPayloadContracts::canonicalIdField(type);
    return record(type, id, SyncAction::delete_, v, JsonObject{{field, id}, {"deleted_at", iso(v)}});
}

// The key spelling is mixed, patientId beside updated_at, and must be kept for the values to land
// on the contract's fields.
inline SyncEventRecord bill(const QString& id, const QString& patientNumber, double amount, const SyncVersion& v)
{
    return record(SyncEntityType::bill, id, SyncAction::upsert, v,
                  full(SyncEntityType::bill, {{"id", id}, {"patientId", patientNumber}, {"patientName", "Ananya"},
                                              {"amount", amount}, {"description", "Consultation"},
                                              {"date", "2024-05-01"}, {"status", "Paid"}, {"createdBy", "reception"},
                                              {"services", JsonObject()}, {"updated_at", iso(v)}}));
}

// Only updated_at follows the version; created_at stays at 08:00, so successive edits of one
// appointment agree on when it was created.
inline SyncEventRecord appointment(const QString& id, const QString& patientNumber, const QString& notes,
                                   const SyncVersion& v)
{
    return record(SyncEntityType::appointment, id, SyncAction::upsert, v,
                  full(SyncEntityType::appointment,
                       {{"id", id}, {"patient_id", patientNumber}, {"patient_name", "Ananya"},
                        {"patient_mobile", "9876543210"}, {"appointment_date", "2024-05-02"}, {"notes", notes},
                        {"created_at", "2024-05-01T08:00:00.000Z"}, {"updated_at", iso(v)}}));
}

// The patient number is the entity id, so a second rating for a patient is a newer version of the
// same entity, not another row.
inline SyncEventRecord rating(const QString& patientNumber, int stars, const SyncVersion& v)
{
    return record(SyncEntityType::rating, patientNumber, SyncAction::upsert, v,
                  full(SyncEntityType::rating, {{"patient_id", patientNumber}, {"patient_name", "Ananya"},
                                                {"patient_phone", "9876543210"}, {"rating", stars},
                                                {"rated_at", iso(v)}, {"updated_at", iso(v)}}));
}

inline SyncEventRecord message(const QString& syncId, const QString& target, const QString& type, const SyncVersion& v)
{
    return record(SyncEntityType::messageLog, syncId, SyncAction::upsert, v,
                  full(SyncEntityType::messageLog, {{"sync_id", syncId}, {"target_id", target},
                                                    {"message_type", type}, {"message_text", "Hello"},
                                                    {"status", "sent"}, {"sent_at", iso(v)}, {"updated_at", iso(v)}}));
}

// The payload has no timestamp, so the time is carried by the version alone. The key is not
// checked against isSharedKey, which lets a test build an event for an unshared key.
inline SyncEventRecord setting(const QString& key, const QString& value, const SyncVersion& v)
{
    return record(SyncEntityType::sharedSetting, key, SyncAction::upsert, v, JsonObject{{"key", key}, {"value", value}});
}

// An upsert keyed by patient number, not a delete, with its time written by toIsoMicros instead of
// iso().
inline SyncEventRecord barrier(const QString& patientNumber, const SyncVersion& v)
{
    return record(SyncEntityType::patientErasureBarrier, patientNumber, SyncAction::upsert, v,
                  JsonObject{{"patient_id", patientNumber},
                             {"erased_at", Instant::fromMicros(v.physicalMicros()).toIsoMicros()}});
}

// Every row of every table as sorted text, soft-deleted rows and sync state included, leaving
// out only what is local to one device: its own bookkeeping tables (ledger times and outcomes,
// clock, outbox, quarantine, change numbering), row ids that SQLite numbers. The ids of the
// events a device knows (applied here, or written here and so in its outbox) are compared as
// one set.
inline QString dump(Database& db)
{
    // A table not named here is compared, so a new device-local table makes dumps differ until it
    // is added.
    static const QSet<QString> local = {
        "sync_applied_events",       "sync_local_events",          "sync_apply_delete_times",
        "sync_clock",                "drive_outbox",               "sync_quarantine",
        "sync_quarantine_held_events", "sync_state_changes",       "sync_sequence_allocations",
        "sync_peer_reconciliation_progress", "sync_health",        "patient_identity_collisions",
        "sync_local_sequences",      "sync_logical_clock",         "sync_drive_watermark",
        "sync_bootstrap_manifest",   "sync_bootstrap_dirty_entities", "sync_field_conflicts",
    };
    static const QHash<QString, QStringList> skipped = {
        {"patients", {"id"}},
        {"star_ratings", {"id"}},
        {"message_logs", {"id"}},
        {"sync_entity_state", {"bootstrap_tenant_namespace", "bootstrap_owner_token"}},
    };
    // A virtual table keeps its data in ordinary tables named after it, such as name_data for
    // name. The loop below skips both by prefix, since their contents depend on how the index was
    // built.
    QStringList virtualTables;
    for (const SqlRow& r : db.query(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE "
                                                   "'CREATE VIRTUAL TABLE%'")))
        virtualTables.append(r.at(0).toText());
    QStringList out;
    for (const SqlRow& t : db.query(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT "
                                                   "LIKE 'sqlite_%' ORDER BY name"))) {
        const QString table = t.at(0).toText();
        if (local.contains(table)
            || std::any_of(virtualTables.begin(), virtualTables.end(),
                           [&](const QString& v) { return table == v || table.startsWith(v + u'_'); }))
            continue;
        const QStringList skip = skipped.value(table);
        QStringList rows;
        // The media an erasure leaves this device to delete: the same files everywhere, but which
        // of two erasures of one patient queued them, and the work's schedule, are this device's.
        const bool mediaQueue = table == QLatin1String("patient_erasure_media_queue");
        // DISTINCT folds a file queued by two erasures into one row, so it matches a device that
        // queued it once.
        for (const SqlRow& r : db.query(mediaQueue ? QStringLiteral("SELECT DISTINCT patient_id, path, doc_type FROM ") + table
                                                   : QStringLiteral("SELECT * FROM ") + table
                                        + (table == QLatin1String("device_settings")
                                               ? QStringLiteral(" WHERE key <> 'sync_state_bootstrap_v1'")
                                               : QString()))) {
            QStringList cells;
            for (int i = 0; i < r.size(); ++i) {
                if (skip.contains(r.columns().at(i)))
                    continue;
                // An empty text prints as "name=" and a null as "name=NULL", so the two stay
                // apart; blobs become hex to keep arbitrary bytes printable.
                const SqlValue& v = r.at(i);
                cells.append(r.columns().at(i) + u'='
                             + (v.isNull() ? QStringLiteral("NULL")
                                           : v.type() == SqlValue::Type::Blob ? QString::fromLatin1(v.blob().toHex())
                                                                              : v.toText()));
            }
            rows.append(cells.join(u'|'));
        }
        // A table without rows prints nothing, the same as a table that does not exist.
        if (rows.isEmpty())
            continue;
        // The queries set no row order, so sorting the text removes differences in insertion
        // order.
        rows.sort();
        out.append(table + QStringLiteral(":\n  ") + rows.join(QStringLiteral("\n  ")));
    }
    // Joined on the row id but printed by patient number, because the ids may differ between
    // devices while the indexed text should not.
    QStringList search;
    for (const SqlRow& r : db.query(QStringLiteral("SELECT p.patient_number, s.patient_name, s.mobile_number FROM "
                                                   "patients_search s JOIN patients p ON p.id = s.rowid")))
        search.append(r.at(0).toText() + u'|' + r.at(1).toText() + u'|' + r.at(2).toText());
    search.sort();
    out.append(QStringLiteral("patients_search:\n  ") + search.join(QStringLiteral("\n  ")));
    // UNION drops duplicates: an event in one device's outbox and in another's applied list
    // appears once in each dump.
    QStringList known;
    for (const SqlRow& r : db.query(QStringLiteral("SELECT event_id FROM sync_applied_events UNION SELECT id FROM "
                                                   "drive_outbox")))
        known.append(r.at(0).toText());
    known.sort();
    out.append(QStringLiteral("known event ids: ") + known.join(u','));
    return out.join(u'\n');
}

}  // namespace applytest
