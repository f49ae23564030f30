/*
 * Pairs each dialog kind with its header icon and tone; confirmation and information share a tone
 * and differ only in the icon.
 */
#include "widgets/clinical/clinical_dialog_kind.h"

ClinicalDialogPresentation ClinicalDialogPresentation::of(ClinicalDialogKind kind)
{
    switch (kind) {
    case ClinicalDialogKind::information:
        return {ClinicalIcon::infoOutline, ClinicalStatusTone::info};
    case ClinicalDialogKind::confirmation:
        return {ClinicalIcon::helpOutline, ClinicalStatusTone::info};
    case ClinicalDialogKind::destructive:
        return {ClinicalIcon::warningAmber, ClinicalStatusTone::danger};
    case ClinicalDialogKind::form:
        return {ClinicalIcon::editNote, ClinicalStatusTone::neutral};
    }
    // Reached only by a value outside the enum, which is presented as information.
    return {ClinicalIcon::infoOutline, ClinicalStatusTone::info};
}
