/*
 * Checks the nonce length first and the tag length second, and copies the three views only after
 * both pass; the ciphertext may have any length, zero included.
 */
#include "services/security/aead_box.h"

#include "runtime/argument_error.h"

AeadBox::AeadBox(QByteArrayView nonce, QByteArrayView ciphertext, QByteArrayView tag)
{
    if (nonce.size() != 12)
        throw ArgumentError(QStringLiteral("nonce.length"), QStringLiteral("must be exactly 12 bytes"));
    if (tag.size() != 16)
        throw ArgumentError(QStringLiteral("tag.length"), QStringLiteral("must be exactly 16 bytes"));
    _nonce = nonce.toByteArray();
    _ciphertext = ciphertext.toByteArray();
    _tag = tag.toByteArray();
}
