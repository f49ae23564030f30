#pragma once

#include "runtime/instant.h"
#include "services/sync/sync_apply_engine.h"

#include <QString>
#include <functional>
#include <optional>

class Database;

// The one writer of inbound sync_quarantine rows: one row per source item and payload (the
// refusal code and event id do not enter its id), counting attempts and recording the next
// one 60 s, 300 s, 1,800 s, 7,200 s and then 43,200 s after each, asking for attention from
// the sixth. Runs inside the caller's transaction.
class SyncInboundQuarantine {
public:
    struct Record {
        QString quarantineId;
        qint64 attemptCount = 0;
        bool needsAttention = false;
    };
    using Observer = std::function<void(const Record&)>;

    SyncInboundQuarantine() = delete;

    // ArgumentErrors "tenant" / "transport" / "sourceRef" ("A canonical value is required.",
    // "Control characters are illegal.") before anything is read or written.
    static Record record(Database& tx, const std::optional<QString>& errorCode, const std::optional<QString>& eventId,
                         Instant nowUtc, const std::optional<QString>& payloadHash, const QString& tenant,
                         const QString& sourceRef, const QString& transport);
    // The terminal write for the apply engine: records quarantined results, ignores the others.
    static SyncApplyEngine::TerminalWrite writer(const std::optional<QString>& eventId, const QString& tenant,
                                                 const QString& sourceRef, const QString& transport,
                                                 std::function<Instant()> now, Observer observer = {});
    // True exactly for "future_version", "setting_not_shared" and "resource_limit".
    static bool isTransient(const std::optional<QString>& code);
    // The delay before the next attempt after the given attempt (1 for a new row).
    static qint64 delaySecondsForAttempt(qint64 attempt);
    static QString safeErrorCode(const std::optional<QString>& code);
};
