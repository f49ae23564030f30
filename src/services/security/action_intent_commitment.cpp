/*
 * Copies the commitment bytes, then refuses a wrong length or epoch, so a constructed object
 * always holds values in range.
 */
#include "services/security/action_intent_commitment.h"

#include "runtime/format_error.h"

ActionIntentCommitment::ActionIntentCommitment(QByteArrayView value, std::int64_t epoch)
    : _value(value.toByteArray()), _epoch(epoch)
{
    if (_value.size() != 32)
        throw FormatError(QStringLiteral("action commitment must be 32 bytes"));
    // The upper bound is the largest integer a double-based JSON number represents unambiguously.
    if (_epoch < 1 || _epoch > 9'007'199'254'740'991LL)
        throw FormatError(QStringLiteral("integer outside protocol range"));
}
