/*
 * Turns a click on the back arrow into a pop request to the enclosing navigator, and creates the
 * control just for contexts whose route can be popped.
 */
#include "widgets/clinical/clinical_back_control.h"

#include "widgets/clinical/clinical_navigator.h"

ClinicalBackControl::ClinicalBackControl(QWidget* parent)
    : ClinicalIconButton(ClinicalIcon::arrowBack, QStringLiteral("Back"), nullptr, parent)
{
    // Drops the receivers the base class may have connected, so the handler below alone answers a
    // click.
    disconnect(this, &QAbstractButton::clicked, nullptr, nullptr);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (ClinicalNavigator* nav = ClinicalNavigator::of(this)) {
            QWidget* route = ClinicalNavigator::routeOf(this);
            // A control in a route covered by another one must not pop the route above it.
            if (route && route == nav->topRoute())
                nav->maybePop();
        }
    });
}

bool ClinicalBackControl::availableFor(const QWidget* context)
{
    ClinicalNavigator* nav = ClinicalNavigator::of(context);
    if (!nav)
        return false;
    QWidget* route = ClinicalNavigator::routeOf(context);
    return route && nav->canPop(route);
}

ClinicalBackControl* ClinicalBackControl::maybeFor(const QWidget* context)
{
    return availableFor(context) ? new ClinicalBackControl() : nullptr;
}
