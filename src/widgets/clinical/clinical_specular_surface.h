#pragma once

#include <QColor>
#include <QLinearGradient>
#include <QRectF>

class QWidget;
struct ClinicalColors;

// The glossy vertical gradient of dialogs, action sheets and status chips: the sheen at
// opacity 0.55 blended over the base colour at the top, the base colour itself from half
// height down. Shape, border and shadow are the caller's.
class ClinicalSpecularSurface {
public:
    static QLinearGradient gradient(const ClinicalColors& colors, const QRectF& rect, const QColor& base);
    static QLinearGradient gradient(const QWidget* context, const QRectF& rect, const QColor& base);
    // `over` at its own alpha laid over `under` (source-over), as an opaque-where-possible colour.
    static QColor blend(const QColor& over, const QColor& under);
};
