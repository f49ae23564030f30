#pragma once

#include <QString>
#include <optional>

// One due row of the media recovery queue, as the drain works on it.
struct SyncMediaRecoveryEntry {
    QString eventId;
    QString path;
    int attemptCount = 0;
    qint64 requestGeneration = 0;
    std::optional<QString> storedContentHash;  // expected_content_hash as stored

    // The stored hash; else the hash a "local-backup:<hash>[:<uuid>]" event id carries; else none.
    std::optional<QString> expectedContentHash() const;
    bool isLocalBackup() const { return eventId.startsWith(QLatin1String("local-backup:")); }
    // "^[a-f0-9]{64}$": lower case only.
    static bool isCanonicalHash(const QString& hash);
};
