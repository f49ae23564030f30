#pragma once

#include "runtime/secure_buffer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// One clinic epoch key held by this device: the clinic (canonical lower-case UUID),
// the epoch (1..2^53 - 1), the 32-byte key and its 32-byte commitment. Every copy
// holds its own wiping copy of the key. The constructor checks the shapes
// (FormatError "invalid active epoch key") but does not recompute the commitment:
// whoever uses the key for sealing compares it first.
class ActiveEpochKey {
public:
    ActiveEpochKey(QString clinicId, qint64 epoch, QByteArrayView key, QByteArrayView commitment);
    ActiveEpochKey(const ActiveEpochKey& other);
    ActiveEpochKey& operator=(const ActiveEpochKey& other);
    ActiveEpochKey(ActiveEpochKey&&) noexcept = default;
    ActiveEpochKey& operator=(ActiveEpochKey&&) noexcept = default;

    const QString& clinicId() const noexcept { return _clinicId; }
    qint64 epoch() const noexcept { return _epoch; }
    const SecureBuffer& key() const noexcept { return _key; }
    const QByteArray& commitment() const noexcept { return _commitment; }

    ActiveEpochKey snapshot() const { return ActiveEpochKey(_clinicId, _epoch, _key.view(), _commitment); }

private:
    QString _clinicId;
    qint64 _epoch;
    SecureBuffer _key;
    QByteArray _commitment;
};
