#pragma once

#include <QByteArray>
#include <QByteArrayView>

// The result of one AES-256-GCM encryption: the 12-byte nonce, the ciphertext (as
// long as the plaintext) and the 16-byte tag. Holds its own copies: later changes
// to the caller's arrays do not reach the box.
class AeadBox {
public:
    // ArgumentError "nonce.length" / "tag.length" ("must be exactly 12 bytes" / "... 16 bytes").
    AeadBox(QByteArrayView nonce, QByteArrayView ciphertext, QByteArrayView tag);

    const QByteArray& nonce() const noexcept { return _nonce; }
    const QByteArray& ciphertext() const noexcept { return _ciphertext; }
    const QByteArray& tag() const noexcept { return _tag; }

private:
    QByteArray _nonce;
    QByteArray _ciphertext;
    QByteArray _tag;
};
