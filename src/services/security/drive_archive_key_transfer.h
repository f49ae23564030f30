#pragma once

#include "services/security/active_epoch_key.h"
#include "services/security/drive_object_crypto.h"

#include <QByteArray>
#include <QByteArrayView>
#include <vector>

// Older epoch keys of a clinic, sealed under its active epoch key so that a device
// that joins later can read what Drive keeps under those epochs. The plaintext is
// the canonical JSON {"keys":[{"commitment","epoch","key"}...],"v":1} (at most 256
// keys in strictly ascending epoch order, each below the sealing epoch), sealed as a
// drive-v4 object of kind archiveKeyTransfer with the object id "archive-keys/"
// followed by the sealing epoch, and a 131,072-byte payload limit. The clinic of
// the listed keys is the sealing key's. Every failure is DriveObjectRejected.
class DriveArchiveKeyTransfer {
public:
    static constexpr qint64 kMaximumPlaintextBytes = 131'072;
    static constexpr qsizetype kMaximumKeys = 256;

    DriveArchiveKeyTransfer();

    QByteArray seal(const ActiveEpochKey& active, const std::vector<ActiveEpochKey>& archiveKeys) const;
    // The keys, ascending by epoch.
    std::vector<ActiveEpochKey> open(const ActiveEpochKey& active, QByteArrayView transfer) const;

    static QString objectIdFor(qint64 epoch) { return QStringLiteral("archive-keys/") + QString::number(epoch); }

private:
    void validate(const ActiveEpochKey& active, const std::vector<ActiveEpochKey>& keys) const;

    DriveObjectCrypto _cipher;
};
