#pragma once

#include "runtime/halvyra_error.h"

// A prepared intent or a commitment that this device will not sign; the message is the code
// ("epoch_context_mismatch", "prepared_shape", "prepared_deadline", "commitment_mismatch",
// "reason", "server_intent_digest_mismatch", "expired", "device_key_id", "device_signature").
class ActionIntentRejected : public HalvyraError {
public:
    using HalvyraError::HalvyraError;
    const char* typeName() const noexcept override { return "ActionIntentRejected"; }
    QString text() const { return QStringLiteral("ActionIntentRejected(") + code() + QLatin1Char(')'); }
};
