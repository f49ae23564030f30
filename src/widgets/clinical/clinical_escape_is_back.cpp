/*
 * Lays the child out without margins and owns an Escape shortcut that calls the navigator's
 * maybePop.
 */
#include "widgets/clinical/clinical_escape_is_back.h"

#include "widgets/clinical/clinical_navigator.h"

#include <QShortcut>
#include <QVBoxLayout>

ClinicalEscapeIsBack::ClinicalEscapeIsBack(ClinicalNavigator* navigator, QWidget* child, QWidget* parent)
    : QWidget(parent), _navigator(navigator)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (child)
        layout->addWidget(child);
    _shortcut = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    _shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    _shortcut->setAutoRepeat(true);
    connect(_shortcut, &QShortcut::activated, this, [this] {
        // The QPointer becomes null when the navigator is destroyed, so a later Escape does
        // nothing.
        if (_navigator)
            _navigator->maybePop();
    });
}
