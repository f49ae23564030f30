#pragma once

#include "runtime/format_error.h"
#include "services/registry/epoch_preparation.h"
#include "services/security/key_envelope_v2.h"

#include <QByteArray>
#include <QList>

// The activation of a prepared rotation: a copy of the preparation, the new key's
// commitment (exactly 32 bytes; FormatError "invalid epoch activation commitment"
// otherwise), one envelope per device recipient in the preparation's order, and the
// envelope for the recovery recipient.
class EpochActivationRequest {
public:
    EpochActivationRequest(const EpochPreparation& preparation, QByteArrayView commitment,
                           QList<KeyEnvelopeV2> deviceEnvelopes, const KeyEnvelopeV2& recoveryEnvelope)
        : _preparation(preparation), _commitment(commitment.toByteArray()), _deviceEnvelopes(std::move(deviceEnvelopes)),
          _recoveryEnvelope(recoveryEnvelope)
    {
        if (_commitment.size() != 32)
            throw FormatError(QStringLiteral("invalid epoch activation commitment"));
    }

    const EpochPreparation& preparation() const noexcept { return _preparation; }
    const QByteArray& commitment() const noexcept { return _commitment; }
    const QList<KeyEnvelopeV2>& deviceEnvelopes() const noexcept { return _deviceEnvelopes; }
    const KeyEnvelopeV2& recoveryEnvelope() const noexcept { return _recoveryEnvelope; }

private:
    EpochPreparation _preparation;
    QByteArray _commitment;
    QList<KeyEnvelopeV2> _deviceEnvelopes;
    KeyEnvelopeV2 _recoveryEnvelope;
};
