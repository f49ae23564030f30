#pragma once

#include "sync_apply_test_support.h"

#include "runtime/json_reader.h"
#include <QRegularExpression>
#include "support/qt_printers.h"
#include "runtime/json_writer.h"
#include "services/sync/sqlite_sync_reconciliation_source.h"
#include "services/sync/sync_current_record_reader.h"
#include "services/sync/sync_event_codec.h"
#include "services/sync/sync_exact_history.h"
#include "services/sync/sync_peer_batch_codec.h"
#include "services/sync/sync_peer_reconciler.h"

// Devices of one clinic for the outbox, seed and reconciliation tests: each a clinic database
// with its event store (local commits, the way the record stores commit: the row is written,
// read back and encoded) and its apply engine (inbound events, with the applied event kept as
// exact history).
namespace outboxtest {

inline const QString kTenant = QStringLiteral("6f1c2b7a-3d4e-4f5a-8b6c-7d8e9f0a1b2c");
inline const Instant kStart = Instant::fromUtc(2024, 5, 1, 9, 30, 0);

using applytest::full;
using T = SyncEntityType;

struct Device {
    Device(DatabaseFactory& factory, const QString& path, QString id) : deviceId(std::move(id))
    {
        db = syncdb::openClinic(factory, path, kTenant);
        db->execute(QStringLiteral("INSERT OR REPLACE INTO device_settings (key, value) VALUES ('sync_state_bootstrap_v1', ?)"),
                    {QStringLiteral("{\"completed_at\":\"2024-05-01T09:00:00.000Z\",\"schema_version\":1,"
                                    "\"tenant_namespace\":\"") + kTenant + QStringLiteral("\"}")});
        authority->admitted = {"dev-a", "dev-b", "dev-c", "dev-d"};
        authority->administrators = authority->admitted;
        environment.currentMediaStorageKey = [] { return std::optional<QString>(applytest::kStorageKey); };
        environment.acceptedMediaStorageKeys = [] { return QSet<QString>{applytest::kStorageKey}; };
        environment.sourceAuthority = authority;
        environment.isSharedSettingKey = applytest::isSharedKey;
        environment.clock = clock;
        environment.domainRecords = LocalDbSyncDomainRecords::make();
        engine = std::make_unique<SyncApplyEngine>(db, deviceId, kTenant, QSet<QString>{}, environment);
        store = std::make_unique<SyncEventStore>(db, deviceId, kTenant, clock);
    }

    // A local write of an upsert: the payload's stored values become the row, and the payload
    // of the event is what the row reads back as.
    SyncEventRecord commit(SyncEntityType type, const QString& entityId, const JsonObject& payload)
    {
        const QString table = tableOf(type);
        auto result = store->commitMutationWithEvents<JsonObject>(
            SyncAction::upsert, entityId, type, [](const JsonObject& back, const SyncVersion&) { return back; },
            [&](Database& tx, const SyncVersion&) {
                const SyncStoredRow row = SyncPayloadContracts::decodeForStorage(SyncAction::upsert, type, payload);
                if (type == T::sharedSetting)
                    tx.execute(QStringLiteral("DELETE FROM device_settings WHERE key = ?"), {entityId});
                else
                    tx.execute(QStringLiteral("DELETE FROM ") + table + QStringLiteral(" WHERE ") + idColumn(type)
                                   + QStringLiteral(" = ?"),
                               {entityId});
                SyncApplyDomainWriter::writeRow(tx, table, row, std::nullopt);
                return SyncCurrentRecordReader::read(tx, type, entityId).value().payload;
            });
        return result.events.first();
    }

    // A local delete: the row soft-deleted at the version's time (a shared setting's row goes).
    SyncEventRecord remove(SyncEntityType type, const QString& entityId)
    {
        auto result = store->commitMutationWithEvents<bool>(
            SyncAction::delete_, entityId, type,
            [&](const bool&, const SyncVersion& v) {
                return SyncPayloadContracts::encodeDelete(Instant::fromMicros(v.physicalMicros()).toIsoString(), entityId,
                                                          type);
            },
            [&](Database& tx, const SyncVersion& v) {
                if (type == T::sharedSetting)
                    tx.execute(QStringLiteral("DELETE FROM device_settings WHERE key = ?"), {entityId});
                else
                    tx.execute(QStringLiteral("UPDATE ") + tableOf(type) + QStringLiteral(" SET deleted_at = ? WHERE ")
                                   + idColumn(type) + QStringLiteral(" = ?"),
                               {Instant::fromMicros(v.physicalMicros()).toIsoString(), entityId});
                return true;
            });
        return result.events.first();
    }

    SyncApplyResult apply(const SyncEventRecord& r)
    {
        return engine->apply(r, SyncApplyPolicy::versioned, SyncExactHistory::retaining(r));
    }

    static QString tableOf(SyncEntityType type)
    {
        switch (type.value()) {
        case T::patient: return QStringLiteral("patients");
        case T::bill: return QStringLiteral("bills");
        case T::appointment: return QStringLiteral("appointments");
        case T::messageLog: return QStringLiteral("message_logs");
        case T::sharedSetting: return QStringLiteral("device_settings");
        default: return QString();
        }
    }
    static QString idColumn(SyncEntityType type)
    {
        return type == T::patient ? QStringLiteral("patient_number") : SyncPayloadContracts::canonicalIdField(type);
    }

    qint64 count(const QString& sql, const QList<SqlValue>& args = {}) { return db->queryValue(sql, args).toInteger(); }

    QString deviceId;
    std::shared_ptr<Database> db;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>(kStart);
    std::shared_ptr<applytest::RosterAuthority> authority = std::make_shared<applytest::RosterAuthority>();
    SyncApplyEnvironment environment;
    std::unique_ptr<SyncApplyEngine> engine;
    std::unique_ptr<SyncEventStore> store;
};

inline JsonObject patientPayload(const QString& number, const QString& name)
{
    return full(T::patient, {{"patient_number", number}, {"patient_name", name}, {"mobile_number", "9876543210"},
                             {"city", "Pune"}, {"created_at", "2024-04-01T10:00:00.000Z"},
                             {"updated_at", "2024-04-01T10:00:00.000Z"}});
}

inline JsonObject billPayload(const QString& id, const QString& patient, double amount)
{
    return full(T::bill, {{"id", id}, {"patientId", patient}, {"patientName", "Ananya"}, {"amount", amount},
                          {"description", "Consultation"}, {"date", "2024-05-01"}, {"status", "Paid"},
                          {"createdBy", "reception"}, {"services", JsonObject()},
                          {"updated_at", "2024-05-01T09:00:00.000Z"}});
}

inline JsonObject settingPayload(const QString& key, const QString& value)
{
    return JsonObject{{"key", key}, {"value", value}};
}

// The synced domain and state tables of a device: applytest::dump less what each device keeps
// for itself (the apply ledger, which lists what it happened to receive; the local display
// number and the search projection, which its own record stores fill on a local write), and
// less the content of deleted rows: a device that joins after a delete receives the record's
// tombstone (its entity state, compared here), never what the deleted record held.
inline QString tables(Database& db)
{
    QString d = applytest::dump(db);
    d = d.left(d.lastIndexOf(QStringLiteral("\npatients_search:")));
    static const QRegularExpression displayNumber(QStringLiteral("\\|display_number=[^|\\n]*"));
    static const QRegularExpression deletedRow(QStringLiteral("^[^\\n]*\\|deleted_at=(?!NULL)[^\\n]*\\n?"),
                                               QRegularExpression::MultilineOption);
    return d.replace(displayNumber, QString()).replace(deletedRow, QString());
}

// The lines of one device's tables that the other's lack, both ways ("" when equal).
inline QString difference(Database& left, Database& right)
{
    const QStringList l = tables(left).split(u'\n');
    const QStringList r = tables(right).split(u'\n');
    QStringList out;
    for (const QString& line : l)
        if (!r.contains(line))
            out << QStringLiteral("- ") + line;
    for (const QString& line : r)
        if (!l.contains(line))
            out << QStringLiteral("+ ") + line;
    return out.join(u'\n');
}

// What a peer receives of one message: its bytes, read back by the peer batch codec and each
// envelope by the envelope codec under the receiver's tenant.
struct Wire {
    QList<SyncEventRecord> events;
    std::optional<std::pair<std::int64_t, QString>> status;
    int batches = 0;
    QList<int> batchSizes;

    bool receive(const JsonObject& message)
    {
        const QByteArray bytes = JsonWriter::write(JsonValue(message));
        const JsonReader::Result read = JsonReader::read(bytes);
        const JsonObject back = read.value.toObject();
        if (back.value(QStringLiteral("type")) == JsonValue("SYNC_HISTORY_STATUS")) {
            status = SyncPeerBatchCodec::decodeHistoryStatus(back);
            return true;
        }
        const QList<JsonObject> envelopes = SyncPeerBatchCodec::decodeV2Bytes(bytes);
        ++batches;
        batchSizes << int(envelopes.size());
        for (const JsonObject& e : envelopes)
            events.append(SyncEventCodec::decodeV2(JsonValue(e), QSet<QString>{kTenant}));
        return true;
    }
};

// One reconciliation pass from `from` to `to`: every page through the codecs, every event
// applied by the receiver's engine. The report of the sender.
inline SyncPeerReconciliationReport reconcile(Device& from, Device& to, std::optional<std::int64_t> changedAfter = {},
                                              Wire* seen = nullptr)
{
    Wire wire;
    auto source = std::make_shared<SqliteSyncReconciliationSource>(from.db, kTenant, changedAfter);
    SyncPeerReconciler reconciler(source, [] { return true; }, [&](const JsonObject& m) { return wire.receive(m); });
    const SyncPeerReconciliationReport report = reconciler.reconcile();
    for (const SyncEventRecord& e : wire.events)
        to.apply(e);
    if (seen)
        *seen = wire;
    return report;
}

}  // namespace outboxtest
