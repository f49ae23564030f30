#pragma once

#include <QString>

// The transports an inbound event can arrive by. The name enters the ids of events that
// earlier-protocol devices send ("drive", "lan").
enum class SyncTransport { drive, lan };

inline QString syncTransportName(SyncTransport transport)
{
    return transport == SyncTransport::lan ? QStringLiteral("lan") : QStringLiteral("drive");
}
