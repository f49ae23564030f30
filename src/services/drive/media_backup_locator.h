#pragma once

#include <QString>
#include <optional>

// The logical Drive names of media backups: the current shape "encrypted_media/<32 hex of the
// clinic's namespace>/<base64url of the path>.json" and the older "encrypted_media/<base64url of
// the path>.json". Pure functions; the path is encoded unchanged (no trimming, no case folding).
class MediaBackupLocator {
public:
    // ArgumentError naming "relativePath" (empty) or "storageLicenseKey" (blank).
    static QString current(const QString& relativePath, const QString& storageLicenseKey);
    static QString legacy(const QString& relativePath);
    // The locator has the current shape and encodes exactly this (non-empty) path.
    static bool isValidCurrentForPath(const QString& locator, const QString& relativePath);
    // The path a current or older locator encodes (canonical padded encoding only), or nothing.
    static std::optional<QString> relativePathFromLocator(const QString& locator);
    static QString _encodedPath(const QString& relativePath);
};
