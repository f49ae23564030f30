#pragma once

#include "services/sync/sync_event_record.h"

#include <QList>

// What a commit returns: the domain write's result and the events it wrote, in the order of
// their mutations (empty when nothing new was written, e.g. an exact duplicate).
template <class R>
struct SyncCommitResult {
    R result;
    QList<SyncEventRecord> events;
};
