#pragma once

#include "runtime/secure_buffer.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <mutex>
#include <optional>

class JsonObject;

// Opens the Drive sync segments that builds before the drive-v4 object format sealed with keys
// derived from the clinic code alone (containers v1 without "v", v2 and v3). Read-only: nothing
// writes them any more. AES-256-GCM under associated data "drive_sync_segment"; the plaintext
// is a JSON list whose objects are the events. The v3 master key (120,000 PBKDF2 rounds) is
// kept for the last clinic code. Every failure is a FormatError. Thread-safe.
class DriveSegmentCrypto {
public:
    QList<JsonObject> openSegment(const QString& clinicCode, const QByteArray& container);

private:
    SecureBuffer master(const QString& trimmedCode);

    std::mutex _mutex;
    std::optional<QString> _cachedCode;
    SecureBuffer _cachedMaster;
};
