#pragma once

#include <QByteArray>
#include <QString>

// A pending device's enrollment evidence after this device checked it: the device id and the
// digests of its key bundle, of the challenge it answered and of its proof (32 bytes each).
struct VerifiedEnrollmentProof {
    QString deviceId;
    QByteArray bundleDigest;
    QByteArray challengeDigest;
    QByteArray proofDigest;
};
