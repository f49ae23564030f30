#pragma once

class Database;

// The Drive upload watermark: per entity, the version, payload hash and event id of the last
// event that reached Drive. This part holds its table.
class SyncDriveWatermark {
public:
    SyncDriveWatermark() = delete;
    // Creates sync_drive_watermark when missing; run at every open.
    static void install(Database& db);
};
