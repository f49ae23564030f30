/*
 * Maps a state kind to its icon, icon colour, card tone, tone line and announced flag, taking the
 * colour from the palette passed in. Nothing is cached, so a caller gets the colour of another
 * palette by asking again.
 */
#include "widgets/clinical/clinical_state_kind.h"

#include "theme/clinical_colors.h"

ClinicalStatePresentation ClinicalStatePresentation::of(ClinicalStateKind kind, const ClinicalColors& c)
{
    switch (kind) {
    case ClinicalStateKind::loading:
        return {ClinicalIcon::hourglass, c.accent, ClinicalCardTone::neutral, QString(), false};
    case ClinicalStateKind::empty:
        return {ClinicalIcon::inboxOutline, c.inkMuted, ClinicalCardTone::neutral, QString(), true};
    case ClinicalStateKind::noResults:
        return {ClinicalIcon::searchOff, c.inkMuted, ClinicalCardTone::neutral, QString(), false};
    case ClinicalStateKind::warning:
        return {ClinicalIcon::warningAmber, c.warningInk, ClinicalCardTone::warning, QStringLiteral("Needs attention"), false};
    case ClinicalStateKind::recoverableError:
        return {ClinicalIcon::refresh, c.infoInk, ClinicalCardTone::info, QStringLiteral("Information"), true};
    case ClinicalStateKind::blockingError:
        return {ClinicalIcon::errorOutline, c.dangerInk, ClinicalCardTone::danger, QStringLiteral("Important"), true};
    }
    // Reached just by a value outside the enumerators: no icon, an invalid colour and no
    // announcement.
    return {};
}
