#include "widgets/clinical/clinical_semantic_action.h"

#include "widgets/clinical/clinical_accessibility.h"

#include <QKeyEvent>
#include <QMouseEvent>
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
    // The node assistive technology reads is the one that holds keyboard focus; without an
    // action it reports itself disabled and unfocusable.
    setFocusPolicy(isActionEnabled() ? Qt::StrongFocus : Qt::NoFocus);
    if (_child) {
        _child->setFocusProxy(this);
        // A control inside the child (the button of a sent-state morph) hands its focus here
        // too: it then draws the focus indicator while this node holds the focus, and is no Tab
        // stop of its own beside it.
        for (QWidget* inner : _child->findChildren<QWidget*>())
            if (inner->focusPolicy() != Qt::NoFocus && !inner->focusProxy())
                inner->setFocusProxy(this);
    }
    setProperty("_halvyra_a11y_enabled", isActionEnabled());
}

void ClinicalSemanticAction::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    if (isActionEnabled() && event->modifiers() == Qt::NoModifier
        && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space)) {
        activate();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ClinicalSemanticAction::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    if (_child)
        _child->update();
}

void ClinicalSemanticAction::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    if (_child)
        _child->update();
}

// A child that handles taps itself takes the press; one that does not (a status chip, a label)
// leaves it to this node, which then answers the pointer as it answers Enter and Space.
void ClinicalSemanticAction::mousePressEvent(QMouseEvent* event)
{
    if (isActionEnabled() && event->button() == Qt::LeftButton) {
        _pressed = true;
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void ClinicalSemanticAction::mouseReleaseEvent(QMouseEvent* event)
{
    if (_pressed && event->button() == Qt::LeftButton) {
        _pressed = false;
        event->accept();
        if (rect().contains(event->position().toPoint()))
            activate();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}
