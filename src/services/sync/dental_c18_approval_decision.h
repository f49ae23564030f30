#pragma once

#include "runtime/json_value.h"

#include <QString>
#include <optional>

// One approval of a C18 receipt, in this order; the wire name of a value is its name.
enum class DentalC18ApprovalDecision { pending, approved, revoked };

namespace DentalC18ApprovalDecisions {
QString wireName(DentalC18ApprovalDecision decision);
// The value whose wire name is exactly `value`'s text; none for any other text or a value that
// is not text.
std::optional<DentalC18ApprovalDecision> fromWireName(const JsonValue& value);
// "DentalC18ApprovalDecision." and the name.
QString toString(DentalC18ApprovalDecision decision);
}  // namespace DentalC18ApprovalDecisions
