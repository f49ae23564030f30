#pragma once

class QPainter;
class QPainterPath;
struct ClinicalColors;

// The keyboard-focus indicator of every focusable control: a band of the palette's focus
// ring colour along the inside of the control's shape and, inside it, a band of the canvas
// colour. One of the two always differs from what it covers by at least 3:1, whether the
// control is filled with a dark or a light colour or is transparent, so focus shows on
// every control in both palettes.
class ClinicalFocusRing {
public:
    static constexpr double kOuterWidth = 3.0;
    static constexpr double kInnerWidth = 2.0;

    // Paints the ring inside `shape` (in the painter's coordinates).
    static void paint(QPainter* painter, const QPainterPath& shape, const ClinicalColors& colors);
};
