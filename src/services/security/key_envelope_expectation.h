#pragma once

#include "services/security/envelope_coordinator_key.h"
#include "services/security/epoch_recipient.h"
#include "services/security/key_envelope_context.h"

// What an unwrapping device expects of an envelope: its context, this device as
// recipient and the coordinator key that must have signed it. Holds copies.
class KeyEnvelopeExpectation {
public:
    KeyEnvelopeExpectation(const KeyEnvelopeContext& context, const EpochRecipient& recipient,
                           const EnvelopeCoordinatorKey& coordinatorKey)
        : _context(context), _recipient(recipient.snapshot()), _coordinatorKey(coordinatorKey.snapshot())
    {
    }

    const KeyEnvelopeContext& context() const noexcept { return _context; }
    const EpochRecipient& recipient() const noexcept { return _recipient; }
    const EnvelopeCoordinatorKey& coordinatorKey() const noexcept { return _coordinatorKey; }

private:
    KeyEnvelopeContext _context;
    EpochRecipient _recipient;
    EnvelopeCoordinatorKey _coordinatorKey;
};
