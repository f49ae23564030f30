#pragma once

#include "widgets/clinical/clinical_icon.h"

#include <QAbstractButton>

#include <functional>

struct ClinicalColors;

// An icon button in the theme's icon-button style: at least 48 by 48, radius 12, ink
// foreground, a tooltip, and one accessible button labelled with the tooltip.
class ClinicalIconButton : public QAbstractButton {
    Q_OBJECT
public:
    using ColorRole = std::function<QColor(const ClinicalColors&)>;
    ClinicalIconButton(ClinicalIcon icon, const QString& tooltip, std::function<void()> onPressed, QWidget* parent = nullptr);

    void setColorRole(ColorRole color);
    QSize sizeHint() const override { return QSize(48, 48); }
    QSize minimumSizeHint() const override { return QSize(48, 48); }
    Q_INVOKABLE void activate();

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    ClinicalIcon _icon;
    std::function<void()> _onPressed;
    ColorRole _color;
};
