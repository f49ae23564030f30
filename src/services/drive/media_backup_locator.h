#pragma once

#include <QString>
#include <optional>

// The logical Drive names of media backups. A copy is uploaded under its sealed name
// "encrypted_media/<32 hex of the clinic's namespace>/n/<base64url of the sealed path>.json": the
// path (which names the clinic's storage key and the patient) sealed with AES-256-GCM under a key
// derived from the clinic code, its nonce the path's keyed digest, so one path always has one
// name and only the clinic's devices can read it. Copies of earlier builds are still read and
// erased under their names, which carry the path in the clear: the current-encoded shape
// "encrypted_media/<namespace>/<base64url of the path>.json" (current) and the older
// "encrypted_media/<base64url of the path>.json" (legacy). Pure functions; the path is taken
// unchanged (no trimming, no case folding).
class MediaBackupLocator {
public:
    // ArgumentError naming "relativePath" (empty) or "storageLicenseKey" (blank).
    static QString sealed(const QString& relativePath, const QString& storageLicenseKey);
    // The path a sealed name holds under this clinic code, or nothing (another clinic's
    // name, a changed name, another shape).
    static std::optional<QString> relativePathFromSealed(const QString& locator, const QString& storageLicenseKey);
    static bool isSealedShape(const QString& locator);
    // ArgumentError naming "relativePath" (empty) or "storageLicenseKey" (blank).
    static QString current(const QString& relativePath, const QString& storageLicenseKey);
    static QString legacy(const QString& relativePath);
    // The locator has the current shape and encodes exactly this (non-empty) path.
    static bool isValidCurrentForPath(const QString& locator, const QString& relativePath);
    // The path a current or older locator encodes (canonical padded encoding only), or nothing.
    static std::optional<QString> relativePathFromLocator(const QString& locator);
    static QString encodedPath(const QString& relativePath);
};
