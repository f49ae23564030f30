#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

// The key a manifest must be signed with: built at verification time from the registry-verified
// roster entry of the signing device (no key is stored or built into the program). The signing
// key is the P-256 SubjectPublicKeyInfo DER, held as its own copy.
struct DentalModuleManifestTrustedKey {
    QString signerDeviceId;
    QString signingKeyId;  // 64 lower-case hex: SHA-256 of the key's bytes
    std::int64_t keyGeneration = 0;
    QByteArray signingKey;
    std::int64_t keyEpoch = 0;
    std::int64_t authorizationRevision = 0;
};
