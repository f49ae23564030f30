#pragma once

#include "theme/clinical_tier.h"

#include <optional>

// Reads and stores the user's fixed tier under "device_tier_override_v2". The device is not
// probed: detection always answers gem and the frame watch lowers it when frames are slow.
// Failures of the preferences store reach the caller.
class ClinicalTierDetector {
public:
    static ClinicalTier detect() { return ClinicalTier::gem; }
    static std::optional<ClinicalTier> readOverride();
    static void writeOverride(std::optional<ClinicalTier> tier);
    static QString preferenceKey() { return QStringLiteral("device_tier_override_v2"); }
};
