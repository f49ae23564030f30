#pragma once

#include "services/sync/sync_event_record.h"

#include <QList>
#include <QString>
#include <cstdint>
#include <optional>

// One page of exact history: the envelopes in event id order, the cursor after which the next
// page starts (none on the last page) and the number of states found unavailable while reading
// it. ArgumentError "unavailableCount" ("The unavailable count cannot be negative.").
class SyncExactEnvelopePage {
public:
    SyncExactEnvelopePage(QList<SyncEventRecord> events, std::optional<QString> nextCursor,
                          std::int64_t unavailableCount);

    const QList<SyncEventRecord>& events() const { return _events; }
    const std::optional<QString>& nextCursor() const { return _nextCursor; }
    std::int64_t unavailableCount() const { return _unavailableCount; }

private:
    QList<SyncEventRecord> _events;
    std::optional<QString> _nextCursor;
    std::int64_t _unavailableCount;
};

// A reader of exact history pages.
class SyncReconciliationSource {
public:
    virtual ~SyncReconciliationSource() = default;
    virtual SyncExactEnvelopePage readPage(const std::optional<QString>& afterEventId) = 0;
};
