/*
 * Collects strokes from mouse, pen and touch and paints them as ink. Each input handler turns its
 * events into start() for a new stroke and extend() for a further point, and the shared _dragging
 * flag drops moves that no press began. Both steps, and clear(), repaint and then call report(),
 * which hands the owner the full set of strokes with the size noted at the last resize.
 */
#include "widgets/clinical/signature_pad.h"

#include "widgets/clinical/clinical_accessibility.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTabletEvent>
#include <QTouchEvent>

#include <cmath>

SignaturePad::SignaturePad(ChangeCallback onChanged, double height, QWidget* parent)
    : QWidget(parent), _onChanged(std::move(onChanged)), _height(height)
{
    setObjectName(QStringLiteral("signature-pad"));
    // Without this attribute Qt sends no touch events to the widget, and the touch branch in
    // event() would not run.
    setAttribute(Qt::WA_AcceptTouchEvents);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(static_cast<int>(std::lround(height)));
    setCursor(Qt::CrossCursor);
    ClinicalAccessibility::mark(this, QAccessible::Graphic, QStringLiteral("Signature pad"));
}

QSize SignaturePad::sizeHint() const { return QSize(320, static_cast<int>(std::lround(_height))); }
QSize SignaturePad::minimumSizeHint() const { return QSize(48, static_cast<int>(std::lround(_height))); }

void SignaturePad::clear()
{
    _strokes.clear();
    update();
    report();
}

void SignaturePad::start(const QPointF& position)
{
    // A stroke begins with its first point, so no stroke in the list is empty; paintEvent relies
    // on that when it calls first().
    _strokes.append({position});
    update();
    report();
}

void SignaturePad::extend(const QPointF& position)
{
    // clear() can empty the list in the middle of a drag. Further moves are then dropped until a
    // new press starts a stroke.
    if (_strokes.isEmpty())
        return;
    _strokes.last().append(position);
    update();
    report();
}

void SignaturePad::report()
{
    // Runs synchronously for each added point, so a slow callback holds up the drawing.
    if (_onChanged)
        _onChanged(CapturedSignature::fromCanvas(_strokes, _size.width(), _size.height()));
}

void SignaturePad::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    _size = QSizeF(width(), height());
}

void SignaturePad::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inwards keeps the 1 wide border sharp and inside the widget.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(borderColor(), 1));
    p.setBrush(Qt::white);
    p.drawRoundedRect(frame, 12, 12);
    p.setClipRect(rect());
    QPen ink(inkColor(), strokeWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(ink);
    p.setBrush(Qt::NoBrush);
    for (const CapturedSignature::Stroke& stroke : _strokes) {
        // A path with a single point has no line to stroke, so a tap is drawn as a point; the
        // round cap makes it a dot 2.5 wide.
        if (stroke.size() == 1) {
            p.drawPoint(stroke.first());
            continue;
        }
        QPainterPath path(stroke.first());
        for (qsizetype i = 1; i < stroke.size(); ++i)
            path.lineTo(stroke[i]);
        p.drawPath(path);
    }
}

void SignaturePad::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    _dragging = true;
    start(event->position());
    event->accept();
}

void SignaturePad::mouseMoveEvent(QMouseEvent* event)
{
    if (!_dragging)
        return QWidget::mouseMoveEvent(event);
    extend(event->position());
    event->accept();
}

void SignaturePad::mouseReleaseEvent(QMouseEvent* event)
{
    // Letting go of another button does not end a stroke drawn with the left one.
    if (event->button() == Qt::LeftButton)
        _dragging = false;
    event->accept();
}

void SignaturePad::tabletEvent(QTabletEvent* event)
{
    // Accepting the pen's events keeps Qt from sending them again as mouse events.
    switch (event->type()) {
    case QEvent::TabletPress:
        _dragging = true;
        start(event->position());
        break;
    case QEvent::TabletMove:
        if (_dragging)
            extend(event->position());
        break;
    case QEvent::TabletRelease: _dragging = false; break;
    default: break;
    }
    event->accept();
}

bool SignaturePad::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel: {
        auto* touch = static_cast<QTouchEvent*>(event);
        // One finger draws; the first point of the gesture is the pen.
        if (!touch->points().isEmpty()) {
            // Further fingers add no ink, since this one point is followed through the gesture.
            const QEventPoint& point = touch->points().first();
            if (event->type() == QEvent::TouchBegin) {
                _dragging = true;
                start(point.position());
            } else if (event->type() == QEvent::TouchUpdate) {
                // An update also arrives when another finger moves; the state check keeps a
                // resting first finger from adding the same point again.
                if (_dragging && point.state() == QEventPoint::Updated)
                    extend(point.position());
            } else {
                _dragging = false;
            }
        }
        // Accepting the touch keeps Qt from sending it again as mouse events, which would draw the
        // stroke twice.
        event->accept();
        return true;
    }
    // The base class hands mouse, pen, paint and resize events to their handlers above, so they
    // must be passed on.
    default: return QWidget::event(event);
    }
}
