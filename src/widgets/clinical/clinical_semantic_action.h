#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

// Presents any control to assistive technology as one labelled button: enabled and
// focusable exactly when an action is given, reporting `selected` when given; activation
// calls the action. A child that handles taps itself keeps them; a press the child leaves
// alone (a status chip) is a tap of this node.
// Keyboard focus lands on this node, the one assistive technology sees: the child hands
// its focus here (it is this node's focus proxy's target), still draws the focus
// indicator, and Enter or Space activate the action.
class ClinicalSemanticAction : public QWidget {
    Q_OBJECT
public:
    ClinicalSemanticAction(const QString& label, QWidget* child, std::function<void()> onTap = nullptr,
                           std::optional<bool> selected = std::nullopt, QWidget* parent = nullptr);

    void setOnTap(std::function<void()> onTap);
    void setSelected(std::optional<bool> selected);
    bool isActionEnabled() const { return static_cast<bool>(_onTap); }
    QWidget* child() const { return _child; }

    Q_INVOKABLE void activate();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void refresh();

    QString _label;
    QPointer<QWidget> _child;
    std::function<void()> _onTap;
    std::optional<bool> _selected;
    bool _pressed = false;
};
