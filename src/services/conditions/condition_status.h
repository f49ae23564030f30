#pragma once

#include <QString>

// Whether a problem-list entry is still being treated.
enum class ConditionStatus { active, resolved };

// How much of the stored entries a read reached.
enum class ConditionReadCompleteness { exact, capped, unreadable };

namespace ConditionStatusWire {

inline QString of(ConditionStatus status)
{
    return status == ConditionStatus::resolved ? QStringLiteral("resolved") : QStringLiteral("active");
}

// Only "resolved" (trimmed) reads as resolved; anything else, a missing value included, is active.
inline ConditionStatus fromWire(const QString& text)
{
    return text.trimmed() == QStringLiteral("resolved") ? ConditionStatus::resolved : ConditionStatus::active;
}

}  // namespace ConditionStatusWire
