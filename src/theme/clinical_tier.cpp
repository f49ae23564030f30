/*
 * Maps tiers to their stored text and back, and steps a tier down.
 */
#include "theme/clinical_tier.h"

QString ClinicalTiers::name(ClinicalTier tier)
{
    switch (tier) {
    case ClinicalTier::gem:
        return QStringLiteral("gem");
    case ClinicalTier::balanced:
        return QStringLiteral("balanced");
    case ClinicalTier::lite:
        return QStringLiteral("lite");
    }
    // Reached only by a value outside the enumeration, since each member returns above.
    return QStringLiteral("gem");
}

QString ClinicalTiers::printed(ClinicalTier tier)
{
    return QStringLiteral("ClinicalTier.") + name(tier);
}

std::optional<ClinicalTier> ClinicalTiers::fromStored(const QString& text)
{
    // Compares against name(), so writing and reading share one spelling. The match is
    // case-sensitive: "Gem" gives no tier. A new tier must join this list to be readable.
    for (ClinicalTier t : {ClinicalTier::gem, ClinicalTier::balanced, ClinicalTier::lite}) {
        if (name(t) == text)
            return t;
    }
    return std::nullopt;
}

ClinicalTier ClinicalTiers::lower(ClinicalTier tier)
{
    switch (tier) {
    case ClinicalTier::gem:
        return ClinicalTier::balanced;
    case ClinicalTier::balanced:
    case ClinicalTier::lite:
        return ClinicalTier::lite;
    }
    return ClinicalTier::lite;
}
