#pragma once

#include <QString>

#include <optional>

// How much decoration a device can bear, from everything (gem) to fast and light (lite).
// The order matters: one step lower is the next member.
enum class ClinicalTier { gem = 0, balanced = 1, lite = 2 };

namespace ClinicalTiers {
// "gem", "balanced", "lite": the stored text and the name.
QString name(ClinicalTier tier);
// "ClinicalTier.gem" and so on.
QString printed(ClinicalTier tier);
// The tier whose stored text equals `text` exactly, tried in enumeration order.
std::optional<ClinicalTier> fromStored(const QString& text);
// One step lower; lite stays lite.
ClinicalTier lower(ClinicalTier tier);
} // namespace ClinicalTiers
