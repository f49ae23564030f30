#pragma once

#include "runtime/secure_buffer.h"
#include "services/security/epoch_recipient.h"
#include "services/security/key_envelope_context.h"
#include "services/security/key_envelope_expectation.h"
#include "services/security/key_envelope_v2.h"

#include <QByteArrayView>

// Wraps a clinic epoch key into a key envelope v2 for one recipient (signed by this
// device as the epoch's coordinator) and opens an envelope addressed to this device.
// Failures are only the six envelope exceptions.
class KeyEnvelopeService {
public:
    virtual ~KeyEnvelopeService() = default;
    virtual KeyEnvelopeV2 wrap(const KeyEnvelopeContext& context, QByteArrayView epochKey,
                               const EpochRecipient& recipient) = 0;
    virtual SecureBuffer unwrapForCurrentDevice(const KeyEnvelopeV2& envelope,
                                                const KeyEnvelopeExpectation& expectation) = 0;
};
