/*
 * Derives the area's height from its content at a given width; both size hints go through
 * heightForWidth, so they share its limits.
 */
#include "widgets/clinical/clinical_fitted_scroll_area.h"

ClinicalFittedScrollArea::ClinicalFittedScrollArea(QWidget* parent) : QScrollArea(parent)
{
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int ClinicalFittedScrollArea::contentHeightFor(int width) const
{
    const QWidget* content = widget();
    if (!content)
        return 2 * frameWidth();
    const int inner = qMax(0, width - 2 * frameWidth());
    // A negative result, like content without height-for-width, falls back to the size hint.
    int height = content->hasHeightForWidth() ? content->heightForWidth(inner) : -1;
    if (height < 0)
        height = content->sizeHint().height();
    return qMax(height, content->minimumSizeHint().height()) + 2 * frameWidth();
}

bool ClinicalFittedScrollArea::hasHeightForWidth() const
{
    return true;
}

int ClinicalFittedScrollArea::heightForWidth(int width) const
{
    // With a frame of 1, content of 120 gives 122; a maximum height of 100 cuts that to 100 and
    // the rest scrolls.
    return qBound(minimumHeight(), contentHeightFor(width), maximumHeight());
}

QSize ClinicalFittedScrollArea::sizeHint() const
{
    const QSize base = QScrollArea::sizeHint();
    return {base.width(), heightForWidth(width() > 0 ? width() : base.width())};
}

QSize ClinicalFittedScrollArea::minimumSizeHint() const
{
    return {QScrollArea::minimumSizeHint().width(), sizeHint().height()};
}
