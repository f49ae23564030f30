/*
 * Looks up the ground, ink, glow, icon and spoken word of a status tone in the palette given. The
 * word does not depend on the palette, the three colours do.
 */
#include "widgets/clinical/clinical_status_tone.h"

#include "theme/clinical_colors.h"

ClinicalToneColors ClinicalToneColors::of(ClinicalStatusTone tone, const ClinicalColors& c)
{
    switch (tone) {
    case ClinicalStatusTone::neutral:
        // Neutral borrows surface and ink shades, with inkSubtle as its glow, where the other
        // tones have three colours of their own.
        return {c.surfaceSubtle, c.inkMuted, c.inkSubtle, ClinicalIcon::circleOutline, QStringLiteral("neutral")};
    case ClinicalStatusTone::success:
        return {c.successGround, c.successInk, c.successGlow, ClinicalIcon::checkCircleOutline, QStringLiteral("success")};
    case ClinicalStatusTone::warning:
        return {c.warningGround, c.warningInk, c.warningGlow, ClinicalIcon::warningAmber, QStringLiteral("warning")};
    case ClinicalStatusTone::danger:
        return {c.dangerGround, c.dangerInk, c.dangerGlow, ClinicalIcon::errorOutline, QStringLiteral("danger")};
    case ClinicalStatusTone::info:
        return {c.infoGround, c.infoInk, c.infoGlow, ClinicalIcon::infoOutline, QStringLiteral("information")};
    case ClinicalStatusTone::recall:
        return {c.recallGround, c.recallInk, c.recallGlow, ClinicalIcon::eventRepeat, QStringLiteral("recall")};
    }
    // A value outside the enumerators falls back to neutral, so the result still has an icon and a
    // word.
    return {c.surfaceSubtle, c.inkMuted, c.inkSubtle, ClinicalIcon::circleOutline, QStringLiteral("neutral")};
}
