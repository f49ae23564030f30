#pragma once

// How a numeric timestamp is read: as milliseconds since the epoch (protocol-1 LAN
// peers), or not at all (Drive contexts and every v2 check).
enum class SyncEpochUnit { milliseconds, rejectNumeric };
