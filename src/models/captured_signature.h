#pragma once

#include <QList>
#include <QPointF>

// A drawn signature independent of the size it was drawn at: strokes of points whose
// coordinates run from 0 to 1 across the drawing surface's width and height.
class CapturedSignature {
public:
    using Stroke = QList<QPointF>;

    CapturedSignature() = default; // the empty signature
    explicit CapturedSignature(QList<Stroke> strokes) : _strokes(std::move(strokes)) {}

    // From strokes in logical pixels on a surface `width` by `height`: each point divided by
    // the size and clamped to 0..1, empty strokes dropped; the empty signature when the
    // width or the height is not above zero.
    static CapturedSignature fromCanvas(const QList<Stroke>& strokes, double width, double height);

    const QList<Stroke>& strokes() const { return _strokes; }
    // True when no stroke has a point (no strokes included).
    bool isEmpty() const;
    // Not empty, and at least one stroke of 4 or more points whose path (the straight steps
    // between its points, in the 0..1 coordinates) is at least 0.05 long: a dot or a short tick
    // is not a signature.
    bool isMeaningful() const;
    bool operator==(const CapturedSignature&) const = default;

private:
    QList<Stroke> _strokes;
};
