#pragma once

#include "runtime/instant.h"

#include <QString>
#include <optional>

class LocalDbService;

// Where this device's Drive pull stands: the cursor (the newest Drive file fully read, ISO-8601
// UTC) and the change-feed page token, both in secure storage, and the device-local marker of
// the clinic namespace whose full baseline was uploaded. Device-local: none of them produces a
// sync event. A cursor more than 300 s ahead of the clock is erased when loaded.
class DriveSyncPositions {
public:
    static constexpr const char* kCursorKey = "google_drive_sync_cursor";
    static constexpr const char* kPageTokenKey = "google_drive_sync_page_token";
    static constexpr const char* kFullSeedKey = "google_drive_full_seed_license_hash_v1";

    explicit DriveSyncPositions(LocalDbService& db) : _db(db) {}

    std::optional<Instant> loadCursor(Instant nowUtc);
    void saveCursor(Instant cursor);
    QString loadPageToken();
    void savePageToken(const QString& token);
    QString fullSeedMarker();
    void saveFullSeedMarker(const QString& namespaceHash);

    // Forgets all three, so that the next pull bootstraps from a full scan and the next manual
    // sync queues the baseline again: what a restore of the clinic database must do, since the
    // restored records may lack events the old positions had passed.
    void clear();

private:
    LocalDbService& _db;
};
