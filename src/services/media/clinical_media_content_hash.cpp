/*
 * Hashes the given bytes with SHA-256 and returns the digest as hexadecimal text.
 */
#include "services/media/clinical_media_content_hash.h"

#include "runtime/byte_codecs.h"
#include "services/security/crypto_primitives.h"

QString clinicalMediaContentHash(QByteArrayView plaintext)
{
    return ByteCodecs::hexEncode(CryptoPrimitives::sha256(plaintext));
}
