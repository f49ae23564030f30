#include "widgets/clinical/clinical_semantic_action.h"

#include "widgets/clinical/clinical_accessibility.h"

#include <QVBoxLayout>

ClinicalSemanticAction::ClinicalSemanticAction(const QString& label, QWidget* child, std::function<void()> onTap,
                                               std::optional<bool> selected, QWidget* parent)
    : QWidget(parent), _label(label), _child(child), _onTap(std::move(onTap)), _selected(selected)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (child)
        layout->addWidget(child);
    refresh();
}

void ClinicalSemanticAction::setOnTap(std::function<void()> onTap)
{
    _onTap = std::move(onTap);
    refresh();
}

void ClinicalSemanticAction::setSelected(std::optional<bool> selected)
{
    _selected = selected;
    refresh();
}

void ClinicalSemanticAction::activate()
{
    if (_onTap) {
        std::function<void()> tap = _onTap;
        tap();
    }
}

void ClinicalSemanticAction::refresh()
{
    ClinicalAccessibility::mark(this, QAccessible::Button, _label, true);
    ClinicalAccessibility::setSelected(this, _selected);
    // The wrapper itself is never a Tab stop: the child control takes keyboard focus, and
    // without an action the node reports itself disabled and unfocusable.
    setFocusPolicy(Qt::NoFocus);
    setProperty("_halvyra_a11y_enabled", isActionEnabled());
}
