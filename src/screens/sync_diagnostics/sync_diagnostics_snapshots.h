#pragma once

#include "runtime/json_value.h"

#include <QList>
#include <QString>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

// Outbound records that the Drive uploader refused: the open count, at most 20 rows (newest
// last attempt first) and whether they could be read.
class SyncOutboundQuarantineStatusSnapshot {
public:
    SyncOutboundQuarantineStatusSnapshot() = default;
    static SyncOutboundQuarantineStatusSnapshot fromRows(std::int64_t count, QList<JsonObject> rows);
    static SyncOutboundQuarantineStatusSnapshot fromError(std::exception_ptr error);

    std::int64_t count() const { return _count; }
    const QList<JsonObject>& rows() const { return _rows; }
    bool loaded() const { return _loaded; }
    bool hasOutstandingWork() const { return _count > 0 || !_rows.isEmpty(); }
    // A row whose "source_ref", as trimmed text, is not exactly 64 hexadecimal digits.
    bool hasUnlinkedMarkers() const;

private:
    std::int64_t _count = 0;
    QList<JsonObject> _rows;
    bool _loaded = false;
};

// The media recovery queue by status.
class SyncMediaRecoveryStatusSnapshot {
public:
    // Not loaded, error "not_loaded".
    SyncMediaRecoveryStatusSnapshot() = default;
    static SyncMediaRecoveryStatusSnapshot fromCounts(QList<std::pair<QString, std::int64_t>> counts);
    static SyncMediaRecoveryStatusSnapshot fromError(std::exception_ptr error);

    const QList<std::pair<QString, std::int64_t>>& counts() const { return _counts; }
    std::int64_t pending() const { return _pending; }
    std::int64_t failed() const { return _failed; }
    bool loaded() const { return _loaded; }
    const std::optional<QString>& error() const { return _error; }
    bool isClean() const { return _loaded && _pending < 1 && _failed < 1; }

private:
    QList<std::pair<QString, std::int64_t>> _counts;
    std::int64_t _pending = 0;
    std::int64_t _failed = 0;
    bool _loaded = false;
    std::optional<QString> _error = QStringLiteral("not_loaded");
};

// The loaders the screen reads the two snapshots with; neither throws.
SyncOutboundQuarantineStatusSnapshot loadSyncOutboundQuarantineStatusSnapshot(
    const std::function<std::int64_t()>& count, const std::function<QList<JsonObject>(int limit)>& rows);
SyncMediaRecoveryStatusSnapshot loadSyncMediaRecoveryStatusSnapshot(
    const std::function<QList<std::pair<QString, std::int64_t>>()>& counts);
