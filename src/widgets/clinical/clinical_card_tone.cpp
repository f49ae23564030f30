/*
 * Maps a card tone and the caller's colour set to a newly built presentation value and keeps no
 * state, so a change of colours shows only after another call.
 */
#include "widgets/clinical/clinical_card_tone.h"

#include "theme/clinical_colors.h"

ClinicalCardPresentation ClinicalCardPresentation::of(ClinicalCardTone tone, const ClinicalColors& c)
{
    switch (tone) {
    case ClinicalCardTone::neutral:
        return {c.surface, c.hairline, c.accent, ClinicalIcon::infoOutline, QString()};
    case ClinicalCardTone::success:
        return {c.successGround, c.successBorder, c.successInk, ClinicalIcon::checkCircleOutline, QStringLiteral("Success")};
    case ClinicalCardTone::warning:
        return {c.warningGround, c.warningBorder, c.warningInk, ClinicalIcon::warningAmber, QStringLiteral("Needs attention")};
    case ClinicalCardTone::danger:
        return {c.dangerGround, c.dangerBorder, c.dangerInk, ClinicalIcon::errorOutline, QStringLiteral("Important")};
    case ClinicalCardTone::info:
        return {c.infoGround, c.infoBorder, c.infoInk, ClinicalIcon::infoOutline, QStringLiteral("Information")};
    }
    // Reached only by a value outside the five enumerators, which gets the neutral look; a new
    // tone needs its own case above.
    return {c.surface, c.hairline, c.accent, ClinicalIcon::infoOutline, QString()};
}
