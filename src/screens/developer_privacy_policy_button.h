#pragma once

#include "widgets/clinical/clinical_button.h"

// The quiet button "Halvyra privacy policy", keyed "developer-privacy-policy": it opens the
// policy dialog over the page.
class DeveloperPrivacyPolicyButton : public ClinicalButton {
public:
    explicit DeveloperPrivacyPolicyButton(QWidget* parent = nullptr);
};
