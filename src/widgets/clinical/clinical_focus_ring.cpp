#include "widgets/clinical/clinical_focus_ring.h"

#include "theme/clinical_colors.h"

#include <QPainter>
#include <QPainterPath>

void ClinicalFocusRing::paint(QPainter* painter, const QPainterPath& shape, const ClinicalColors& colors)
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setClipPath(shape, Qt::IntersectClip);
    painter->setBrush(Qt::NoBrush);
    // Strokes are centred on the outline and the clip keeps their inner halves: the wide
    // canvas stroke leaves the inner band, the focus-ring stroke covers the outer one.
    QPen inner(colors.canvas, 2 * (kOuterWidth + kInnerWidth));
    inner.setJoinStyle(Qt::RoundJoin);
    painter->setPen(inner);
    painter->drawPath(shape);
    QPen outer(ClinicalColors::withOpacity(colors.focusRing, 1.0), 2 * kOuterWidth);
    outer.setJoinStyle(Qt::RoundJoin);
    painter->setPen(outer);
    painter->drawPath(shape);
    painter->restore();
}
