#pragma once

#include "services/security/key_envelope_recipient_type.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// One recipient of a key envelope: a device (id: its registry id, a canonical UUID)
// or the offline recovery key (id: its key ID), the key ID of its agreement key and
// that key's P-256 SPKI (a private copy).
class EpochRecipient {
public:
    EpochRecipient(KeyEnvelopeRecipientType recipientType, QString recipientId, QString recipientKeyId,
                   QByteArrayView agreementSpki)
        : _recipientType(recipientType), _recipientId(std::move(recipientId)), _recipientKeyId(std::move(recipientKeyId)),
          _agreementSpki(agreementSpki.toByteArray())
    {
    }

    KeyEnvelopeRecipientType recipientType() const noexcept { return _recipientType; }
    const QString& recipientId() const noexcept { return _recipientId; }
    const QString& recipientKeyId() const noexcept { return _recipientKeyId; }
    const QByteArray& agreementSpki() const noexcept { return _agreementSpki; }
    EpochRecipient snapshot() const { return EpochRecipient(_recipientType, _recipientId, _recipientKeyId, _agreementSpki); }

private:
    KeyEnvelopeRecipientType _recipientType;
    QString _recipientId;
    QString _recipientKeyId;
    QByteArray _agreementSpki;
};
