/*
 * Scales pen strokes to the drawing surface so that a signature can be kept without its pixel
 * size, then judges on those scaled points whether enough was drawn.
 */
#include "models/captured_signature.h"

#include <algorithm>
#include <cmath>

CapturedSignature CapturedSignature::fromCanvas(const QList<Stroke>& strokes, double width, double height)
{
    // Written so that a NaN size also gives the empty signature.
    if (!(width > 0) || !(height > 0))
        return {};
    QList<Stroke> out;
    for (const Stroke& stroke : strokes) {
        if (stroke.isEmpty())
            continue;
        Stroke normalised;
        normalised.reserve(stroke.size());
        // On a 400 by 200 surface, (100, 50) becomes (0.25, 0.25), and (420, -10), drawn past the
        // edge, becomes (1, 0).
        for (const QPointF& p : stroke)
            normalised.append(QPointF(std::clamp(p.x() / width, 0.0, 1.0), std::clamp(p.y() / height, 0.0, 1.0)));
        out.append(std::move(normalised));
    }
    return CapturedSignature(std::move(out));
}

// Strokes given straight to the constructor are not filtered, so the list can hold strokes without
// points.
bool CapturedSignature::isEmpty() const
{
    return std::all_of(_strokes.cbegin(), _strokes.cend(), [](const Stroke& stroke) { return stroke.isEmpty(); });
}

// Each stroke is measured alone; short ones do not add up. Four points spaced 0.02 apart measure
// 0.06 and pass, while a spacing of 0.01 gives 0.03 and fails.
bool CapturedSignature::isMeaningful() const
{
    for (const Stroke& stroke : _strokes) {
        if (stroke.size() < 4)
            continue;
        double length = 0;
        for (qsizetype i = 1; i < stroke.size(); ++i)
            length += std::hypot(stroke.at(i).x() - stroke.at(i - 1).x(), stroke.at(i).y() - stroke.at(i - 1).y());
        if (length >= 0.05)
            return true;
    }
    return false;
}
