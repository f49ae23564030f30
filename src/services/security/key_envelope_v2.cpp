/*
 * Checks the four lengths before storing anything, so construction either throws or yields parts
 * of the right size; what the header and signature contain is checked by KeyEnvelopeV2Codec.
 */
#include "services/security/key_envelope_v2.h"

#include "runtime/format_error.h"

KeyEnvelopeV2::KeyEnvelopeV2(QByteArrayView canonicalHeader, QByteArrayView ciphertext, QByteArrayView tag,
                             QByteArrayView coordinatorSignature)
{
    if (canonicalHeader.isEmpty() || canonicalHeader.size() > 8'192 || ciphertext.size() != 32 || tag.size() != 16
        || coordinatorSignature.size() != 64)
        throw FormatError(QStringLiteral("invalid bounded key envelope"));
    // These are deep copies, so the envelope does not depend on the caller's buffers.
    _canonicalHeader = canonicalHeader.toByteArray();
    _ciphertext = ciphertext.toByteArray();
    _tag = tag.toByteArray();
    _coordinatorSignature = coordinatorSignature.toByteArray();
}
