#pragma once

#include "runtime/secure_buffer.h"
#include "services/security/active_epoch_key.h"
#include "services/security/drive_object_kind.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

// The drive-v4 object format: the canonical JSON object
//   {"clinic_id","data","epoch","kind","nonce","object_id","salt","tag","v":4}
// whose header (the object without "data" and "tag") names the clinic, the epoch,
// the kind and the object id in clear and is the associated data of AES-256-GCM
// under HKDF-SHA-256(epoch key, the object's 32 random salt bytes,
// "Halvyra/Drive/v4/" ‖ kind). A pure format layer: no storage, no network.
// Every failure is DriveObjectRejected, whatever its cause. Payloads over 65,535
// bytes are processed on a short-lived "drive-v4" worker with a private copy.
class DriveObjectCrypto {
public:
    static constexpr qint64 kDefaultMaximumPlaintextBytes = 33'554'432;
    static constexpr qsizetype kInlineLimit = 65'535;
    static constexpr qsizetype kMaximumObjectIdLength = 256;

    // ArgumentError "Invalid Drive payload limit" outside 1..33,554,432.
    explicit DriveObjectCrypto(qint64 maximumPlaintextBytes = kDefaultMaximumPlaintextBytes);

    qint64 maximumPlaintextBytes() const noexcept { return _maximumPlaintextBytes; }
    // The largest sealed object open accepts: floor((max + 2) / 3) × 4 + 4,096.
    qint64 maximumSealedBytes() const noexcept { return sealedBound(_maximumPlaintextBytes); }
    static qint64 sealedBound(qint64 maximumPlaintextBytes) noexcept
    {
        return (maximumPlaintextBytes + 2) / 3 * 4 + 4'096;
    }

    QByteArray seal(const ActiveEpochKey& key, DriveObjectKind kind, const QString& objectId,
                    QByteArrayView plaintext) const;
    SecureBuffer open(QByteArrayView sealed, const ActiveEpochKey& key, DriveObjectKind kind,
                      const QString& objectId) const;

    static bool isValidObjectId(QStringView objectId) noexcept;

private:
    SecureBuffer run(const ActiveEpochKey& key, DriveObjectKind kind, const QString& objectId, QByteArrayView input,
                     bool sealing) const;

    qint64 _maximumPlaintextBytes;
};

// The epoch a stored Drive object claims, read before opening it: the epoch of a v4
// object, nothing for an object of the older formats (no "v", or "v" 2 or 3).
// Malformed text fails with the JSON reader's FormatError; everything else that is
// wrong (not an object, another "v", a v4 epoch that is not a positive integer, more
// than 44,743,340 bytes) with DriveObjectRejected.
std::optional<qint64> readDriveEnvelopeEpoch(QByteArrayView bytes);
