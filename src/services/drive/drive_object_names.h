#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <optional>

// How the clinic's objects are named in the Drive app-data folder. A logical name is a
// slash-separated path ("kh/...", "ds/...", a backslash counts as a slash); Drive sees
// "tovel_" + padded base64url of its UTF-8 bytes + ".bin", and an appProperty that repeats
// it ("relativePath", or "relativePathHash" when it is longer than 124 bytes).
class DriveObjectNames {
public:
    using Properties = QList<QPair<QString, QString>>;
    static constexpr qsizetype MaxPropertyBytes = 124;

    // Backslashes turned into slashes.
    static QString normalized(const QString& logicalName);
    // "kh/x" -> "tovel_a2gveA==.bin". Total: the empty name gives "tovel_.bin".
    static QString driveNameForLogical(const QString& logicalName);
    // The logical name of a canonical Drive name, or none.
    static std::optional<QString> logicalNameFromDriveName(const QString& driveName);
    // The map sent with an upload: relativePath (or relativePathHash), then the caller's
    // entries in order, values normalized and cut to 124 UTF-8 bytes by code units.
    static Properties safeAppProperties(const QString& logicalName, const Properties& properties);
    // First 32 lower-case hex characters of SHA-256 of the UTF-8 text.
    static QString hash32(const QString& text);
    // Clinic namespace hash: hash32("tessaro-drive-license-v1:" + trimmed clinic code).
    static QString clinicNamespaceHash(const QString& clinicCode);
};
