#pragma once

#include <QList>

class SyncEventRecord;

// Where the database service hands the sync events each local commit made, in commit order
// (the LAN facade's push).
class LocalDbCommittedEventSink {
public:
    virtual ~LocalDbCommittedEventSink() = default;
    virtual void deliverCommittedEvents(const QList<SyncEventRecord>& events) = 0;
};
