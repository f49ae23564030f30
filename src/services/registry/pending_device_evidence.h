#pragma once

#include "services/registry/device_enrollment_codec.h"
#include "services/security/device_public_key_bundle.h"

#include <QByteArray>
#include <QString>

// What the registry keeps of a pending device's enrollment for an administrator to check
// ("registry_v2_get_enrollment_evidence"): the device, its clinic and status, the key bundle
// it enrolled, the challenge it answered and its proof (both signatures and the digest).
struct PendingDeviceEvidence {
    QString targetDeviceId;
    QString clinicId;
    QString status;
    DevicePublicKeyBundle bundle;
    DeviceEnrollmentCodec::Challenge challenge;
    QByteArray deviceSignature;
    QByteArray userPresenceSignature;
    QByteArray proofDigest;
};
