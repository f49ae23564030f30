/*
 * Loads and saves the three pull positions as text settings, with empty text meaning that nothing
 * is stored. A missing and an empty setting therefore read alike, and clear() can overwrite the
 * values instead of deleting them.
 */
#include "services/drive/drive_sync_positions.h"

#include "runtime/json_value.h"
#include "services/local_db/local_db_service.h"
#include "services/sync/sync_epoch_unit.h"
#include "services/sync/sync_legacy_timestamp.h"

std::optional<Instant> DriveSyncPositions::loadCursor(Instant nowUtc)
{
    const QString text = _db.getSetting(QString::fromLatin1(kCursorKey)).value_or(QString()).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    std::optional<Instant> cursor;
    try {
        cursor = SyncLegacyTimestamp::parseUtc(JsonValue(text), SyncEpochUnit::rejectNumeric);
    } catch (const std::exception&) {
        // Unreadable text counts as no cursor, but it stays stored until the next save or clear.
        return std::nullopt;
    }
    // At 12:00:00 a cursor of 12:05:00 is kept and one of 12:05:01 is erased. A cursor far in the
    // future would make files that arrive later look already read.
    if (*cursor > nowUtc.plusSeconds(300)) {
        _db.saveSetting(QString::fromLatin1(kCursorKey), QString());
        return std::nullopt;
    }
    return cursor;
}

void DriveSyncPositions::saveCursor(Instant cursor)
{
    _db.saveSetting(QString::fromLatin1(kCursorKey), cursor.toIsoString());
}

QString DriveSyncPositions::loadPageToken()
{
    return _db.getSetting(QString::fromLatin1(kPageTokenKey)).value_or(QString());
}

void DriveSyncPositions::savePageToken(const QString& token)
{
    _db.saveSetting(QString::fromLatin1(kPageTokenKey), token);
}

QString DriveSyncPositions::fullSeedMarker()
{
    return _db.getSetting(QString::fromLatin1(kFullSeedKey)).value_or(QString()).trimmed();
}

void DriveSyncPositions::saveFullSeedMarker(const QString& namespaceHash)
{
    _db.saveSetting(QString::fromLatin1(kFullSeedKey), namespaceHash);
}

void DriveSyncPositions::clear()
{
    _db.saveSetting(QString::fromLatin1(kCursorKey), QString());
    _db.saveSetting(QString::fromLatin1(kPageTokenKey), QString());
    _db.saveSetting(QString::fromLatin1(kFullSeedKey), QString());
}
