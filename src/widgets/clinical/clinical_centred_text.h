#pragma once

#include <QRectF>
#include <QString>

class QPainter;

// A short line of text (an icon's glyph, a patient's initials) drawn centred in a box in the
// painter's font and pen: the same pixels as QPainter::drawText(box, Qt::AlignCenter, text),
// from a layout shaped once per font and text and kept (a bounded set per thread) instead of
// shaped again at every paint.
class ClinicalCentredText {
public:
    static void draw(QPainter* painter, const QRectF& box, const QString& text);
};
