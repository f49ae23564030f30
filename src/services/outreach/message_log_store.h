#pragma once

#include "runtime/instant.h"
#include "services/local_record_context.h"
#include "services/sync/sync_stored_row.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <optional>

class Database;

// The message_logs rows: one row per message handed to WhatsApp ("opened" by this device,
// "sent" when a row arrives without a status), synced as messageLog upserts under its sync id;
// inbound deletions soft-delete and keep the newest deletion time as the device-local
// tombstone "tombstone_message_log_<sync id>", which later inbound upserts of that id obey.
// Counts are per target and type within today's local day.
class MessageLogStore {
public:
    explicit MessageLogStore(LocalRecordContext context);

    struct UpsertOptions {
        bool fromSync = false;
        Database* transaction = nullptr;  // required with fromSync
    };

    // ArgumentError "targetId"; then as upsertMessageLog.
    void logMessageSent(const QString& targetId, const QString& messageType, const std::optional<LocalWriteBinding>& binding,
                        const std::optional<QString>& messageText = std::nullopt);
    void logMessageOpened(const QString& targetId, const QString& messageType,
                          const std::optional<LocalWriteBinding>& binding,
                          const std::optional<QString>& messageText = std::nullopt)
    {
        logMessageSent(targetId, messageType, binding, messageText);
    }
    // ArgumentError "messageLog.syncId" / "messageLog.targetId"; StateError "Local database is
    // unavailable.", "cloud_sync_database_rebound".
    void upsertMessageLog(const SyncStoredRow& row, const std::optional<LocalWriteBinding>& binding,
                          const UpsertOptions& options);
    void upsertMessageLog(const SyncStoredRow& row, const std::optional<LocalWriteBinding>& binding)
    {
        upsertMessageLog(row, binding, UpsertOptions());
    }
    // Inbound deletions only; nothing while closed or for another database's binding.
    void deleteMessageLog(const QString& syncId, const std::optional<LocalWriteBinding>& binding,
                          const std::optional<QString>& deletedAt, Database* transaction = nullptr);

    // Live rows of the target and type sent within today's local day; 0 while closed.
    qint64 getMessageSentCount(const QString& targetId, const QString& messageType);
    // Trimmed, de-duplicated ids to their counts; ids without messages today are absent.
    QHash<QString, qint64> getMessageSentCounts(const QStringList& targetIds, const QString& messageType);
    // sent_at of the newest live row of the target and type, parsed; none when absent or unreadable.
    std::optional<Instant> lastSentAt(const QString& targetId, const QString& messageType);

    static const QString kTombstonePrefix;  // "tombstone_message_log_"

private:
    QString nowUtc() const;
    std::shared_ptr<Database> database() const { return _ctx.database ? _ctx.database() : nullptr; }

    LocalRecordContext _ctx;
};
