#include "screens/sync_diagnostics/sync_diagnostics_wiring.h"

#include "runtime/text_utils.h"
#include "services/lan/p2p_sync_manager.h"
#include "services/local_db/local_db_drive_outbox.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/local_db_sync_quarantine_views.h"
#include "services/outreach/outreach_lists.h"
#include "services/patients/patient_record_reader.h"
#include "services/patients/patient_records.h"
#include "storage/database.h"

SyncDiagnosticsEnvironment SyncDiagnosticsWiring::forLocalDb(LocalDbService& db, P2PSyncManager* lan, bool registryConfigured)
{
    SyncDiagnosticsEnvironment env;
    auto views = std::make_shared<LocalDbSyncQuarantineViews>(db);
    auto outbox = std::make_shared<LocalDbDriveOutbox>(db);
    env.setting = [&db](const QString& key) { return db.getSetting(key); };
    env.isAdmin = [&db] { return db.isAdmin(); };
    env.isAuthorized = [&db] { return db.getSetting(QStringLiteral("is_authorized")) == QStringLiteral("true"); };
    env.storedDeviceId = [&db]() -> std::optional<QString> {
        const std::optional<QString> stored = db.getSetting(QStringLiteral("device_id"));
        if (!stored || TextUtils::trim(*stored).isEmpty())
            return std::nullopt;
        return stored;
    };
    env.databaseOpen = [&db] { return db.database() != nullptr; };
    env.patientCount = [&db] { return std::int64_t(db.patients().reader().getPatientCount()); };
    env.fiveStarCount = [&db] { return std::int64_t(db.records().outreachLists().getFiveStarPatients().size()); };
    env.identityCollisions = [&db] { return db.patients().patientIdentityCollisions(); };
    env.allowIdentityCollision = [&db](const QString& chartNumber) { db.patients().allowPatientIdentityCollision(chartNumber); };
    env.inboundQuarantineCount = [views] { return views->getInboundQuarantineCount(); };
    env.listInboundQuarantine = [views] { return views->listInboundQuarantine(); };
    env.clearInboundQuarantine = [views] { return views->clearInboundQuarantine(); };
    env.outboundQuarantineCount = [views] { return views->getDriveOutboxQuarantineCount(); };
    env.listOutboundQuarantine = [views](int limit) { return views->listDriveOutboxQuarantine(limit); };
    env.pendingDriveEventCount = [outbox] { return outbox->getPendingDriveEventCount(); };
    env.parkedDriveEventCount = [outbox] { return outbox->getQuarantinedDriveEventCount(); };
    env.requeueFailedDriveEvents = [outbox] { return outbox->requeueFailedDriveEvents(); };
    env.pushAllRecordsToDriveOutbox = [outbox] { return outbox->pushAllRecordsToDriveOutbox(); };
    env.registryConfigured = [registryConfigured] { return registryConfigured; };
    env.authorizedDevices = [&db] {
        QList<JsonObject> out;
        const auto handle = db.database();
        if (!handle)
            return out;
        for (const SqlRow& row :
             handle->query(QStringLiteral("SELECT device_id, name, status FROM authorized_devices ORDER BY rowid"), {})) {
            JsonObject device;
            for (const QString& column : {QStringLiteral("device_id"), QStringLiteral("name"), QStringLiteral("status")}) {
                const SqlValue& v = row.value(column);
                device.insert(column, v.isNull() ? JsonValue() : JsonValue(v.type() == SqlValue::Type::Integer ? QString::number(v.integer()) : v.toText()));
            }
            out << device;
        }
        return out;
    };
    if (lan) {
        env.connectedPeerCount = [lan] { return lan->connectedPeerCount(); };
        env.triggerDiscovery = [lan] { lan->triggerDiscovery(); };
    }
    return env;
}
