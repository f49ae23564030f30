#include "models/captured_signature.h"

#include <algorithm>

CapturedSignature CapturedSignature::fromCanvas(const QList<Stroke>& strokes, double height, double width)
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
        for (const QPointF& p : stroke)
            normalised.append(QPointF(std::clamp(p.x() / width, 0.0, 1.0), std::clamp(p.y() / height, 0.0, 1.0)));
        out.append(std::move(normalised));
    }
    return CapturedSignature(std::move(out));
}
