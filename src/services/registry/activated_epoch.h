#pragma once

#include "runtime/format_error.h"
#include "runtime/secure_random.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// The epoch the registry activated: clinic (canonical UUID), epoch (1..2^53 - 1) and the
// 32-byte key commitment; FormatError "invalid activated epoch" otherwise.
class ActivatedEpoch {
public:
    ActivatedEpoch(QString clinicId, qint64 epoch, QByteArrayView commitment)
        : _clinicId(std::move(clinicId)), _epoch(epoch), _commitment(commitment.toByteArray())
    {
        if (!SecureRandom::isCanonicalUuid(_clinicId) || _epoch < 1 || _epoch > 9'007'199'254'740'991LL ||
            _commitment.size() != 32)
            throw FormatError(QStringLiteral("invalid activated epoch"));
    }

    const QString& clinicId() const noexcept { return _clinicId; }
    qint64 epoch() const noexcept { return _epoch; }
    const QByteArray& commitment() const noexcept { return _commitment; }

private:
    QString _clinicId;
    qint64 _epoch;
    QByteArray _commitment;
};
