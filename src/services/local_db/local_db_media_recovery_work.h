#pragma once

// The media recovery over the database service, as the service's lifecycle reaches it: the
// leftovers of a file that was coming in when the program stopped are settled before the
// missing-media scan, the queue is swept after a bootstrap and an inbound batch, and the
// drainer is dropped with the open handle.
class LocalDbMediaRecoveryWork {
public:
    virtual ~LocalDbMediaRecoveryWork() = default;
    virtual void settleIncomingLeftovers() = 0;
    virtual void sweepQueueSoon() = 0;
    virtual void dropDrainer() = 0;
};
