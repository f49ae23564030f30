/*
 * Fills its whole rectangle with the theme's divider colour, looked up afresh at each paint, so a
 * palette or style change needs only a repaint.
 */
#include "widgets/clinical/clinical_divider.h"

#include "theme/app_theme.h"

#include <QEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

ClinicalDivider::ClinicalDivider(QWidget* parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(sizeHint().height());
}

QSize ClinicalDivider::sizeHint() const
{
    // Rounded up to whole pixels and at least 1: a thickness of 0 or 0.5 gives 1, and 1.5 gives 2.
    return QSize(0, std::max(1, static_cast<int>(std::ceil(AppTheme::of(this).divider.thickness))));
}

QColor ClinicalDivider::color() const { return AppTheme::of(this).divider.color; }

void ClinicalDivider::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), color());
}

void ClinicalDivider::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        update();
    QWidget::changeEvent(event);
}
