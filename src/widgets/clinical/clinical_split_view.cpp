/*
 * Places two boxed panes and the line between them by hand, without a layout of the view's own. A
 * resize runs arrange, which picks the layout class from the new width, then sets the panes'
 * geometry and visibility and the divider rectangle. paintEvent draws just that rectangle, so it
 * relies on what arrange last left there.
 */
#include "widgets/clinical/clinical_split_view.h"

#include "theme/clinical_colors.h"
#include "widgets/clinical/clinical_accessibility.h"

#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {
constexpr int kGap = 20;

// A pane: one container for assistive technology under its label, holding the caller's widget.
QWidget* pane(QWidget* content, const QString& label, QWidget* parent)
{
    // Adding the content to the box's layout makes it a child of the box, so it is deleted with
    // the pane.
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    ClinicalAccessibility::mark(box, QAccessible::Grouping, label, false);
    return box;
}
} // namespace

ClinicalSplitView::ClinicalSplitView(QWidget* primary, QWidget* secondary, const QString& primaryLabel, const QString& secondaryLabel,
                                     QWidget* parent)
    : QWidget(parent), _primary(pane(primary, primaryLabel, this)), _secondary(pane(secondary, secondaryLabel, this))
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

double ClinicalSplitView::sidePaneWidth(double width)
{
    switch (ClinicalLayoutClasses::forWidth(width)) {
    case ClinicalLayoutClass::compact: return 0;
    // The floor of 280 holds up to a width of 700, where 40 % reaches it; a medium width of 800
    // gives 320.
    case ClinicalLayoutClass::medium: return std::clamp(width * 0.40, 280.0, 360.0);
    case ClinicalLayoutClass::expanded: return std::clamp(width * 0.32, 320.0, 420.0);
    }
    return 0;
}

QString ClinicalSplitView::layoutKey() const
{
    switch (_class) {
    case ClinicalLayoutClass::compact: return QStringLiteral("clinical-split-compact");
    case ClinicalLayoutClass::medium: return QStringLiteral("clinical-split-medium");
    case ClinicalLayoutClass::expanded: return QStringLiteral("clinical-split-expanded");
    }
    return QString();
}

QSize ClinicalSplitView::sizeHint() const { return QSize(1024, 600); }
QSize ClinicalSplitView::minimumSizeHint() const { return QSize(0, 0); }

void ClinicalSplitView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    arrange();
}

void ClinicalSplitView::arrange()
{
    _class = ClinicalLayoutClasses::forWidth(width());
    if (_class == ClinicalLayoutClass::compact) {
        _secondary->hide();
        _primary->setGeometry(rect());
        _primary->show();
        // An empty rectangle stops paintEvent from drawing, so no line stays behind from a wider
        // layout.
        _divider = QRectF();
        update();
        return;
    }
    const double side = sidePaneWidth(width());
    // Whole pixels for the panes; the side pane takes the rounded width.
    const int sideWidth = int(std::lround(side));
    _primary->setGeometry(0, 0, sideWidth, height());
    _divider = QRectF(sideWidth + kGap, 0, 1, height());
    // With a side pane of 384 in a view 1200 wide, the divider stands at 404 and the main pane
    // starts at 425, 775 wide.
    const int mainLeft = sideWidth + kGap + 1 + kGap;
    _secondary->setGeometry(mainLeft, 0, std::max(0, width() - mainLeft), height());
    _primary->show();
    // Undoes the hide of an earlier compact pass once the view is wide enough again.
    _secondary->show();
    update();
}

void ClinicalSplitView::paintEvent(QPaintEvent*)
{
    if (_divider.isEmpty())
        return;
    QPainter p(this);
    p.fillRect(_divider, ClinicalColors::of(this).hairline);
}
