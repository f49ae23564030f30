#include "theme/clinical_haptics.h"

void ClinicalHaptics::armed()
{
    if (!active())
        return;
}
