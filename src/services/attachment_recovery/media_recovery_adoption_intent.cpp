/*
 * Hashes the intent as one JSON array rather than joined text, so field boundaries count: "ab","c"
 * and "a","bc" give different digests.
 */
#include "services/attachment_recovery/media_recovery_adoption_intent.h"

#include "runtime/json_writer.h"
#include "services/security/crypto_primitives.h"

const QString MediaRecoveryAdoptionIntent::kDomain = QStringLiteral("halvyra-media-recovery-adoption-v1");

QByteArray MediaRecoveryAdoptionIntent::digest() const
{
    // The order is part of the digest: swapping two unequal fields changes it.
    const JsonArray fields{kDomain,     tenantNamespace,    actorId,  ownerType,   ownerId,
                           ownerEventId, sourceRelativePath, objectId, contentHash, targetRelativePath};
    return CryptoPrimitives::sha256(JsonWriter::write(JsonValue(fields)));
}
