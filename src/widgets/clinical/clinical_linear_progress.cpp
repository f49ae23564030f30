/*
 * Draws a bar 4 pixels high, filled from the side where reading starts.
 */
#include "widgets/clinical/clinical_linear_progress.h"

#include "theme/app_theme.h"

#include <QPainter>

#include <algorithm>

ClinicalLinearProgress::ClinicalLinearProgress(double value, QWidget* parent) : QWidget(parent), _value(value)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(4);
}

void ClinicalLinearProgress::setValue(double value)
{
    _value = value;
    update();
}

void ClinicalLinearProgress::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = AppTheme::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF r = QRectF(rect());
    p.setBrush(theme.progress.linearTrack);
    p.drawRoundedRect(r, 2, 2);
    p.setBrush(theme.progress.indicator);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    // The value is stored as given and clamped only here: on a bar 200 wide, 0.25 fills 50, 1.7
    // fills 200 and -1 fills nothing.
    const double w = r.width() * std::clamp(_value, 0.0, 1.0);
    // Right to left, the fill is anchored at the right edge and grows leftward.
    p.drawRoundedRect(QRectF(rtl ? r.right() - w : r.left(), r.top(), w, r.height()), 2, 2);
}
