/*
 * Works out which content hash a recovery row expects, from the stored value or from its event id.
 */
#include "services/media/sync_media_recovery_entry.h"

#include <QRegularExpression>

bool SyncMediaRecoveryEntry::isCanonicalHash(const QString& hash)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-f0-9]{64}$"));
    return pattern.match(hash).hasMatch();
}

std::optional<QString> SyncMediaRecoveryEntry::expectedContentHash() const
{
    // A stored hash wins and is returned as it is, without a call to isCanonicalHash.
    if (storedContentHash)
        return storedContentHash;
    // Only the hash is captured; the optional suffix is 36 hex digits or dashes in any
    // arrangement.
    static const QRegularExpression backup(QStringLiteral("^local-backup:([a-f0-9]{64})(?::[a-f0-9-]{36})?$"));
    const QRegularExpressionMatch m = backup.match(eventId);
    if (m.hasMatch())
        return m.captured(1);
    return std::nullopt;
}
