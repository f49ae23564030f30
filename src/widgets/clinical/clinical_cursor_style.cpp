/*
 * Reports a text cursor width of zero, leaving other metrics to the proxied style.
 */
#include "widgets/clinical/clinical_cursor_style.h"

int ClinicalCursorStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const
{
    if (metric == PM_TextCursorWidth)
        return 0;
    return QProxyStyle::pixelMetric(metric, option, widget);
}
