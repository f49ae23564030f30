#pragma once

#include <QByteArray>
#include <QByteArrayView>

// One wrapped epoch key: the canonical header (1..8,192 bytes), the 32-byte
// ciphertext of the key, the 16-byte AES-GCM tag and the coordinator's raw 64-byte
// P-256 signature. FormatError "invalid bounded key envelope" for any other length.
class KeyEnvelopeV2 {
public:
    KeyEnvelopeV2(QByteArrayView canonicalHeader, QByteArrayView ciphertext, QByteArrayView tag,
                  QByteArrayView coordinatorSignature);

    const QByteArray& canonicalHeader() const noexcept { return _canonicalHeader; }
    const QByteArray& ciphertext() const noexcept { return _ciphertext; }
    const QByteArray& tag() const noexcept { return _tag; }
    const QByteArray& coordinatorSignature() const noexcept { return _coordinatorSignature; }

private:
    QByteArray _canonicalHeader;
    QByteArray _ciphertext;
    QByteArray _tag;
    QByteArray _coordinatorSignature;
};
