#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

class Database;
class SqlRow;

// The Drive side of table drive_outbox: what Drive sync reads (the oldest pending rows and the
// counts), what it reports back (rows uploaded, a row it could not prepare), the cleaning of
// uploaded rows, the requeue of failed ones and the control rows it enqueues itself.
//
// Retention keeps history: cleaning deletes an uploaded row only once it is older than the
// retention window AND no sync_entity_state row names it as its last event. The latest event of
// every entity therefore stays in the outbox for as long as the entity's state points at it, so
// exact reconciliation and the full seed can always rebuild it (see SyncExactHistory).
class SyncDriveOutbox {
public:
    SyncDriveOutbox() = delete;

    static constexpr std::int64_t kRetentionMicros = 86'400'000'000LL;

    static const QString kPending;           // "pending"
    static const QString kUploaded;          // "uploaded"
    static const QString kFailed;            // "failed"
    static const QString kBootstrapPending;  // "bootstrap_pending"

    // Every column plus the row id as "_drive_outbox_rowid", status "pending", by created_at
    // then row id, at most limit rows.
    static QList<SqlRow> pending(Database& db, int limit);
    static std::int64_t countWithStatus(Database& db, const QString& status);
    // Rows whose status is other than "uploaded" (rows without a status are not counted).
    static std::int64_t countNotUploaded(Database& db);

    // In one transaction: the watermark of the rows, their status "uploaded", and the open Drive
    // outbox quarantine entries of each uploaded patient upsert resolved (under tenantNamespace,
    // none: nothing is resolved).
    static void markUploaded(Database& db, const QStringList& ids, Instant now,
                             const std::optional<QString>& tenantNamespace);
    // StateError "Drive outbox quarantine has no stable row key." without a key, "Drive outbox
    // quarantine made no safe progress." when not exactly one row changed.
    static void markFailed(Database& db, const std::optional<QString>& outboxId, std::optional<std::int64_t> rowId,
                           Instant now);
    // The number of rows deleted.
    static int cleanUploaded(Database& db, Instant now);
    static int requeueFailed(Database& db);
    // A control row: a random UUID v4 id, no version, source device or payload hash.
    static void enqueue(Database& db, const QString& action, const QString& entityId, const QString& entityType,
                        const JsonObject& payload, Instant now);
    // The Drive outbox quarantine's reference of a patient: the SHA-256 hex of the clinic and the
    // canonical number, never the number itself; none without a canonical clinic or number.
    static std::optional<QString> patientSubjectReference(const QString& patientEntityId,
                                                          const std::optional<QString>& tenantNamespace);
};
