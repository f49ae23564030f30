/*
 * Places a modal surface over a dimmed background and decides which input closes it or stays
 * inside it. place() sizes the surface as a sheet or a dialog, and runs both when the navigator
 * lays out its routes and when the event filter sees the surface shown or its layout change. A
 * press and release outside the surface are reported to the navigator, which decides whether to
 * pop.
 */
#include "widgets/clinical/clinical_modal_barrier.h"

#include "theme/app_theme.h"
#include "widgets/clinical/clinical_surface_painters.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

ClinicalModalBarrier::ClinicalModalBarrier(QWidget* surface, ClinicalNavigator::ModalKind kind, ClinicalNavigator* navigator)
    : QWidget(navigator), _surface(surface), _kind(kind), _navigator(navigator)
{
    setAttribute(Qt::WA_TranslucentBackground);
    surface->setParent(this);
    // Lets eventFilter() re-place the surface when its content changes size, without a resize of
    // the navigator.
    surface->installEventFilter(this);
}

void ClinicalModalBarrier::place()
{
    if (!_surface)
        return;
    const QRect area = rect();
    if (_kind == ClinicalNavigator::ModalKind::sheet) {
        // Bottom sheets: at most 640 wide, centred, at most 82 % of the height.
        const int w = std::min(area.width(), 640);
        // In an area of 1000 x 800 the sheet is 640 wide at x = 180 and at most 656 high. The cap
        // is applied last, so it wins over the surface's minimum size hint.
        const int maxH = static_cast<int>(area.height() * 0.82);
        int h = _surface->hasHeightForWidth() ? _surface->heightForWidth(w) : _surface->sizeHint().height();
        h = std::min(std::max(h, _surface->minimumSizeHint().height()), maxH);
        _surface->setGeometry((area.width() - w) / 2, area.height() - h, w, h);
        return;
    }
    // Dialogs place themselves from the margins they ask for (see ClinicalDialog).
    QSize size = _surface->sizeHint().boundedTo(area.size());
    // Looked up by name at run time, so the surface needs no common base class. One without this
    // invokable method keeps its size hint, bounded by the area.
    if (_surface->metaObject()->indexOfMethod("placementFor(QSize)") >= 0)
        QMetaObject::invokeMethod(_surface, "placementFor", Qt::DirectConnection, Q_RETURN_ARG(QSize, size),
                                  Q_ARG(QSize, area.size()));
    _surface->setGeometry((area.width() - size.width()) / 2, (area.height() - size.height()) / 2, size.width(), size.height());
    update();  // the shadow follows the surface
}

void ClinicalModalBarrier::paintEvent(QPaintEvent*)
{
    const ClinicalColors colors = ClinicalColors::of(this);
    QPainter p(this);
    p.fillRect(rect(), colors.scrim);
    if (_surface && _kind == ClinicalNavigator::ModalKind::dialog) {
        // Elevation 8 in the palette's shadow tone.
        ClinicalSurfacePainters::paintShadow(&p, QRectF(_surface->geometry()), 24, ClinicalColors::withOpacity(colors.shadowBase, 0.28),
                                             QPointF(0, 4), 16);
    }
}

void ClinicalModalBarrier::mousePressEvent(QMouseEvent* event)
{
    // Both press and release must fall outside: a drag that starts in the surface, such as a text
    // selection, and ends on the scrim doesn't dismiss it.
    _pressOutside = !(_surface && _surface->geometry().contains(event->position().toPoint()));
    event->accept();
}

void ClinicalModalBarrier::mouseReleaseEvent(QMouseEvent* event)
{
    const bool outside = !(_surface && _surface->geometry().contains(event->position().toPoint()));
    event->accept();
    if (_pressOutside && outside && _navigator)
        _navigator->barrierTapped();
    _pressOutside = false;
}

bool ClinicalModalBarrier::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _surface && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show))
        place();
    return QWidget::eventFilter(watched, event);
}

bool ClinicalModalBarrier::focusNextPrevChild(bool next)
{
    // Tab and Shift+Tab cycle within the modal surface only.
    QList<QWidget*> chain;
    // The focus chain is a ring through the whole window, so the walk ends on coming back to the
    // barrier and skips widgets that aren't its descendants.
    for (QWidget* w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain()) {
        if (!isAncestorOf(w))
            continue;
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(this) && w->isEnabled())
            chain.append(w);
    }
    // Returning true with nothing to focus still consumes the key, so focus can't leave the modal.
    if (chain.isEmpty())
        return true;
    QWidget* current = focusWidget();
    qsizetype i = chain.indexOf(current);
    // Start values for focus outside the chain: with three entries, Tab gives (-1 + 1) % 3 = 0,
    // the first, and Shift+Tab gives (0 - 1 + 3) % 3 = 2, the last.
    if (i < 0)
        i = next ? -1 : 0;
    const qsizetype n = chain.size();
    const qsizetype target = next ? (i + 1) % n : (i - 1 + n) % n;
    chain[target]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}
