#include "widgets/clinical/clinical_segment_button.h"

#include "widgets/clinical/clinical_focus_ring.h"
#include "theme/app_theme.h"
#include "widgets/clinical/clinical_text_layout.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

ClinicalSegmentButton::ClinicalSegmentButton(const QString& label, ClinicalIcon icon, Position position, QWidget* parent)
    : QAbstractButton(parent), _icon(icon), _position(position)
{
    setText(label);
    setCheckable(true);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ClinicalSegmentButton::sizeHint() const
{
    const SegmentedTheme& seg = AppTheme::of(this).segmented;
    ClinicalTextLayout l(seg.textStyle, {TextSpan{text(), seg.textStyle}}, Qt::AlignLeft, 1,
                         ClinicalTextLayout::Overflow::clip, false);
    double w = 24 + l.layout(0).width() + 24;
    if (_icon != ClinicalIcon::none || isChecked())
        w += 18 + 8;
    return QSize(std::max(static_cast<int>(std::ceil(w)), static_cast<int>(seg.minimumSize.width())),
                 static_cast<int>(seg.minimumSize.height()));
}

void ClinicalSegmentButton::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = AppTheme::of(this);
    const SegmentedTheme& seg = theme.segmented;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = r.height() / 2;
    QPainterPath shape;
    const bool roundLeft = _position == Position::only || _position == Position::first;
    const bool roundRight = _position == Position::only || _position == Position::last;
    // A stadium at the row's ends, square between segments.
    shape.moveTo(r.left() + (roundLeft ? radius : 0), r.top());
    shape.lineTo(r.right() - (roundRight ? radius : 0), r.top());
    if (roundRight)
        shape.arcTo(QRectF(r.right() - 2 * radius, r.top(), 2 * radius, r.height()), 90, -180);
    else
        shape.lineTo(r.right(), r.bottom());
    shape.lineTo(r.left() + (roundLeft ? radius : 0), r.bottom());
    if (roundLeft)
        shape.arcTo(QRectF(r.left(), r.top(), 2 * radius, r.height()), 270, -180);
    else
        shape.lineTo(r.left(), r.top());
    shape.closeSubpath();
    p.fillPath(shape, isChecked() ? seg.selectedBackground : seg.background);
    if (hasFocus() || underMouse() || isDown())
        p.fillPath(shape, ClinicalColors::withOpacity(seg.selectedForeground, isDown() ? 0.10 : 0.06));
    p.setPen(QPen(seg.side.color, seg.side.width));
    p.drawPath(shape);
    const QColor fg = isChecked() ? seg.selectedForeground : seg.foreground;
    const TextStyle style = seg.textStyle.withColor(fg);
    ClinicalTextLayout l(style, {TextSpan{text(), style}}, Qt::AlignLeft, 1, ClinicalTextLayout::Overflow::ellipsis, false);
    const QSizeF t = l.layout(0);
    const ClinicalIcon icon = isChecked() ? ClinicalIcon::check : _icon;
    const double contentW = t.width() + (icon != ClinicalIcon::none ? 26 : 0);
    double x = r.center().x() - contentW / 2;
    const double cy = r.center().y();
    if (icon != ClinicalIcon::none) {
        ClinicalIcons::paint(&p, QRectF(x, cy - 9, 18, 18), icon, 18, fg);
        x += 26;
    }
    l.draw(&p, QPointF(x, cy - t.height() / 2));
    if (hasFocus())
        ClinicalFocusRing::paint(&p, shape, theme.colors);
}

void ClinicalSegmentButton::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}
