#pragma once

#include <QColor>
#include <QLinearGradient>
#include <QList>
#include <QRectF>

class QWidget;

// The brand's three-colour signature gradient and the focus-grade colours of text fields,
// chosen by the brightness of the theme above the context.
class ClinicalPrism {
public:
    static QList<QColor> stopsOf(const QWidget* context);
    static QList<QColor> focusGradeStopsOf(const QWidget* context);
    static QList<QColor> stopsFor(bool dark);
    static QList<QColor> focusGradeStopsFor(bool dark);

    // A linear gradient across `rect` from its top-left to its bottom-right corner through
    // the signature stops at 0, 0.55 and 1, each stop's alpha multiplied by `opacity`.
    static QLinearGradient signature(const QWidget* context, const QRectF& rect, double opacity = 1.0);
    // The same gradient through any three colours (prism rims and the focus grade).
    static QLinearGradient diagonal(const QList<QColor>& stops, const QRectF& rect, double opacity = 1.0);
};
