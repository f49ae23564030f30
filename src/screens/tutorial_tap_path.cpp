/*
 * Builds one flat list in which status chips alternate with chevron icons, then hands it to a
 * wrapping layout in the same order, so list order is reading order.
 */
#include "screens/tutorial_tap_path.h"

#include "theme/clinical_colors.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_wrap_layout.h"

TutorialTapPath::TutorialTapPath(const QList<TutorialTap>& taps, const QString& semanticLabel, bool hindi, QWidget* parent)
    : QWidget(parent)
{
    QList<QWidget*> chips;
    for (int t = 0; t < taps.size(); ++t) {
        const TutorialTap& tap = taps[t];
        // Any kind other than place or entry gets the taskAlt icon, and only place gets the info
        // tone.
        const ClinicalIcon icon = tap.kind == TutorialTapKind::place   ? ClinicalIcon::openInNew
                                  : tap.kind == TutorialTapKind::entry ? ClinicalIcon::textFields
                                                                       : ClinicalIcon::taskAlt;
        auto* chip = new ClinicalStatusChip(hindi ? tap.hindiLabel : tap.label,
                                            tap.kind == TutorialTapKind::place ? ClinicalStatusTone::info : ClinicalStatusTone::neutral);
        chip->setIcon(icon);
        chips.append(chip);
        // A chevron follows each chip except the last: three taps give five widgets, one tap gives
        // one, and an empty list gives none.
        if (t + 1 < taps.size())
            chips.append(new ClinicalIconView(ClinicalIcon::chevronRight, 16, [](const ClinicalColors& c) { return c.inkSubtle; }));
    }
    auto* flow = new ClinicalWrapLayout(this, 4, 8);
    flow->setContentsMargins(0, 0, 0, 0);
    for (QWidget* chip : chips)
        flow->addWidget(chip);
    setAccessibleName(semanticLabel);
}
