/*
 * Builds the context shared by an epoch's envelopes, checking only the commitment's length; ids
 * and epoch are stored as given.
 */
#include "services/security/key_envelope_context.h"

#include "runtime/format_error.h"

KeyEnvelopeContext::KeyEnvelopeContext(QString clinicId, QString pendingId, qint64 epoch, QString coordinatorId,
                                       QString coordinatorSigningKeyId, QByteArrayView keyCommitment)
    : _clinicId(std::move(clinicId)), _pendingId(std::move(pendingId)), _epoch(epoch),
      _coordinatorId(std::move(coordinatorId)), _coordinatorSigningKeyId(std::move(coordinatorSigningKeyId))
{
    // Throwing inside the constructor means no context ever exists with a commitment of another
    // length.
    if (keyCommitment.size() != 32)
        throw FormatError(QStringLiteral("invalid epoch-key commitment"));
    _keyCommitment = keyCommitment.toByteArray();
}
