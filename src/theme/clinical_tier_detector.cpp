/*
 * Translates the stored override between preference text and a tier, where an empty optional means
 * no override.
 */
#include "theme/clinical_tier_detector.h"

#include "theme/theme_preference_store.h"

std::optional<ClinicalTier> ClinicalTierDetector::readOverride()
{
    const std::optional<QString> stored = ThemePreferenceStore::current().readString(preferenceKey());
    if (!stored)
        return std::nullopt;
    // Unrecognised text reads the same as no override.
    return ClinicalTiers::fromStored(*stored);
}

void ClinicalTierDetector::writeOverride(std::optional<ClinicalTier> tier)
{
    if (!tier) {
        // Clearing removes the key instead of storing a placeholder.
        ThemePreferenceStore::current().remove(preferenceKey());
        return;
    }
    ThemePreferenceStore::current().writeString(preferenceKey(), ClinicalTiers::name(*tier));
}
