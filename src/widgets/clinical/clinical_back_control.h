#pragma once

#include "widgets/clinical/clinical_icon_button.h"

// The one back button of the design system: a back arrow with the tooltip "Back" that asks
// the navigator of its own context to pop the current route if the route allows.
class ClinicalBackControl : public ClinicalIconButton {
    Q_OBJECT
public:
    explicit ClinicalBackControl(QWidget* parent = nullptr);

    // A back control when the route that contains `context` exists and can be popped;
    // otherwise null. The caller owns the returned widget.
    static ClinicalBackControl* maybeFor(const QWidget* context);
    static bool availableFor(const QWidget* context);
};
