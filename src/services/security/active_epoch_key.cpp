/*
 * Validates an epoch key once, in the constructor; copying takes its fields from an object that
 * already passed and checks nothing again. The key buffer is duplicated through clone(), the other
 * fields by their ordinary copies.
 */
#include "services/security/active_epoch_key.h"

#include "runtime/format_error.h"
#include "runtime/secure_random.h"

ActiveEpochKey::ActiveEpochKey(QString clinicId, qint64 epoch, QByteArrayView key, QByteArrayView commitment)
    : _clinicId(std::move(clinicId)), _epoch(epoch), _key(key), _commitment(commitment.toByteArray())
{
    // Tests _clinicId because the parameter was moved from in the initialiser list. A throw here
    // still destroys the members already built, the key copy included.
    if (!SecureRandom::isCanonicalUuid(_clinicId) || epoch < 1 || epoch > 9'007'199'254'740'991LL || key.size() != 32
        || commitment.size() != 32)
        throw FormatError(QStringLiteral("invalid active epoch key"));
}

ActiveEpochKey::ActiveEpochKey(const ActiveEpochKey& other)
    : _clinicId(other._clinicId), _epoch(other._epoch), _key(other._key.clone()), _commitment(other._commitment)
{
}

ActiveEpochKey& ActiveEpochKey::operator=(const ActiveEpochKey& other)
{
    if (this != &other) {
        _clinicId = other._clinicId;
        _epoch = other._epoch;
        _key = other._key.clone();
        _commitment = other._commitment;
    }
    return *this;
}
