#pragma once

#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_status_tone.h"

// The kind of a dialog: its header icon and the tone that colours it.
enum class ClinicalDialogKind { information, confirmation, destructive, form };

struct ClinicalDialogPresentation {
    ClinicalIcon icon;
    ClinicalStatusTone tone;
    static ClinicalDialogPresentation of(ClinicalDialogKind kind);
};
