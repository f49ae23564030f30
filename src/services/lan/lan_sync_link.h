#pragma once

#include "runtime/json_value.h"

#include <QString>

// The clinic's LAN sync service as the P2P facade uses it: started for one clinic group, a
// discovery broadcast, one message to every connected peer (answers how many it was queued
// for), and the end of the service. Each call is synchronous; a failure is an exception.
class LanSyncLink {
public:
    virtual ~LanSyncLink() = default;
    virtual void start(const QString& clinicGroupId) = 0;
    virtual void sendDiscovery() = 0;
    virtual int sendToConnectedPeers(const JsonObject& message) = 0;
    virtual void dispose() = 0;
};
