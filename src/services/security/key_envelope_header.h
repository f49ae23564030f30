#pragma once

#include "services/security/key_envelope_recipient_type.h"

#include <QByteArray>
#include <QString>

// A decoded key-envelope header: the context's members, the recipient, the
// coordinator's ephemeral P-256 SPKI (91 bytes) and the 12-byte nonce.
struct KeyEnvelopeHeader {
    QString clinicId;
    QString pendingId;
    qint64 epoch = 0;
    KeyEnvelopeRecipientType recipientType = KeyEnvelopeRecipientType::device;
    QString recipientId;
    QString recipientKeyId;
    QString coordinatorId;
    QString coordinatorSigningKeyId;
    QByteArray ephemeralSpki;
    QByteArray keyCommitment;
    QByteArray nonce;
};
