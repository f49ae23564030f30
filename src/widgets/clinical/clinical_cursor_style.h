#pragma once

#include <QProxyStyle>

// Hides Qt's own text cursor in the design system's editors (they paint the clinical
// cursor themselves: accent colour, 2.5 wide, rounded).
class ClinicalCursorStyle : public QProxyStyle {
    Q_OBJECT
public:
    using QProxyStyle::QProxyStyle;
    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr, const QWidget* widget = nullptr) const override;
};
