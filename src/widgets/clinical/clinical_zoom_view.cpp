/*
 * Shows a column of images in a scroll area, all at one scale. The zoom commands change _fit or
 * _zoom and then call relayout, which rescales the pages and emits zoomChanged only when the scale
 * differs from the one shown. While _fit is set the scale is computed from the view's size and
 * follows resizes; an explicit zoom ends that until fitToPage. Dragging bypasses all this and
 * moves the scroll bars.
 */
#include "widgets/clinical/clinical_zoom_view.h"

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

ClinicalZoomView::ClinicalZoomView(QList<QImage> pages, bool paperPages, QWidget* parent)
    : QScrollArea(parent), _pages(std::move(pages))
{
    setObjectName(QStringLiteral("clinical-zoom-view"));
    setFrameShape(QFrame::NoFrame);
    setAlignment(Qt::AlignCenter);
    setFocusPolicy(Qt::StrongFocus);
    setWidgetResizable(false);
    auto* inner = new QWidget;
    _column = new QVBoxLayout(inner);
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(12);
    // Keeps the inner widget at its layout's size hint, so it can outgrow the viewport and be
    // scrolled.
    _column->setSizeConstraint(QLayout::SetFixedSize);
    // A null page gets a label too, because relayout uses the same index for _pages and _labels.
    for (int i = 0; i < _pages.size(); ++i) {
        auto* label = new QLabel;
        label->setObjectName(QStringLiteral("zoom-page"));
        label->setAlignment(Qt::AlignCenter);
        if (paperPages)
            label->setStyleSheet(QStringLiteral("background: white;"));
        _labels.append(label);
        _column->addWidget(label, 0, Qt::AlignHCenter);
    }
    setWidget(inner);
    // Has to follow setWidget, which turns the background fill on.
    inner->setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    viewport()->setCursor(Qt::OpenHandCursor);
    // _shown starts at −1, which no clamped scale can equal, so this first call is not skipped.
    relayout();
}

double ClinicalZoomView::fitScale() const
{
    if (_pages.isEmpty() || _pages.first().isNull())
        return 1.0;
    // The size the viewport has without scroll bars, so bars that come and go do not alter the fit
    // and set off another change.
    const QSize room = maximumViewportSize() - QSize(4, 4);
    const QSize page = _pages.first().size();
    if (room.width() <= 0 || room.height() <= 0 || page.isEmpty())
        return 1.0;
    // The tighter side decides: a 1000 × 2000 page in a room of 800 × 1000 has ratios 0.8 and 0.5
    // and is shown at 0.5. Later pages are not measured, so a larger one may need scrolling.
    const double scale = std::min(double(room.width()) / page.width(), double(room.height()) / page.height());
    return std::clamp(std::min(scale, 1.0), kMinimumZoom, kMaximumZoom);
}

double ClinicalZoomView::zoom() const { return _fit ? fitScale() : _zoom; }

void ClinicalZoomView::setZoom(double zoom)
{
    _fit = false;
    _zoom = std::clamp(zoom, kMinimumZoom, kMaximumZoom);
    relayout();
}

// Steps from the scale in view, even a fitted one: 0.5 becomes 0.625. From 3.5 the result 4.375 is
// clamped to 4.
void ClinicalZoomView::zoomIn() { setZoom(zoom() * 1.25); }

void ClinicalZoomView::zoomOut() { setZoom(zoom() / 1.25); }

void ClinicalZoomView::fitToPage()
{
    _fit = true;
    relayout();
}

void ClinicalZoomView::relayout()
{
    const double scale = zoom();
    // Skips the costly rescaling when nothing changed; the tolerance absorbs rounding, as after
    // one step in and one out.
    if (std::abs(scale - _shown) < 1e-9)
        return;
    _shown = scale;
    for (int i = 0; i < _pages.size(); ++i) {
        const QImage& page = _pages.at(i);
        if (page.isNull())
            continue;
        // A side is kept at 1 or more: 3 pixels at 0.1 would round to 0 and leave no pixmap.
        const QSize size(std::max(1, int(std::lround(page.width() * scale))), std::max(1, int(std::lround(page.height() * scale))));
        // Scaled from the original image, not from the pixmap shown, so repeated zooming does not
        // add up blur.
        _labels.at(i)->setPixmap(QPixmap::fromImage(page.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        _labels.at(i)->setFixedSize(size);
    }
    if (widget())
        widget()->adjustSize();
    Q_EMIT zoomChanged(scale);
}

void ClinicalZoomView::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    if (_fit)
        relayout();
}

void ClinicalZoomView::wheelEvent(QWheelEvent* event)
{
    if (event->modifiers() & Qt::ControlModifier) {
        // Only the sign counts: one event is one step, however large its delta.
        const int steps = event->angleDelta().y();
        if (steps > 0)
            zoomIn();
        else if (steps < 0)
            zoomOut();
        event->accept();
        return;
    }
    QScrollArea::wheelEvent(event);
}

void ClinicalZoomView::keyPressEvent(QKeyEvent* event)
{
    if (event->modifiers() & Qt::ControlModifier) {
        switch (event->key()) {
        case Qt::Key_Plus:
        // The plus sign shares a key with "=" on many keyboards, so zooming in works without
        // Shift.
        case Qt::Key_Equal:
            zoomIn();
            return;
        case Qt::Key_Minus:
            zoomOut();
            return;
        case Qt::Key_0:
            fitToPage();
            return;
        default:
            break;
        }
    }
    QScrollArea::keyPressEvent(event);
}

bool ClinicalZoomView::viewportEvent(QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) {
            _dragging = true;
            _dragFrom = mouse->position().toPoint();
            viewport()->setCursor(Qt::ClosedHandCursor);
            return true;
        }
        break;
    }
    case QEvent::MouseMove:
        if (_dragging) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            const QPoint now = mouse->position().toPoint();
            const QPoint moved = now - _dragFrom;
            // Moved up on each event, so `moved` is the step since the last one. Subtracting it
            // makes the page follow the pointer: 10 to the right lowers the horizontal value by
            // 10.
            _dragFrom = now;
            horizontalScrollBar()->setValue(horizontalScrollBar()->value() - moved.x());
            verticalScrollBar()->setValue(verticalScrollBar()->value() - moved.y());
            return true;
        }
        break;
    case QEvent::MouseButtonRelease:
        if (_dragging) {
            _dragging = false;
            viewport()->setCursor(Qt::OpenHandCursor);
            return true;
        }
        break;
    default:
        break;
    }
    return QScrollArea::viewportEvent(event);
}
