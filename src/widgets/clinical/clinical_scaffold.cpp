#include "widgets/clinical/clinical_scaffold.h"

#include "theme/app_theme.h"
#include "widgets/clinical/clinical_aurora.h"
#include "widgets/clinical/clinical_back_control.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_tab_order.h"
#include "widgets/clinical/clinical_wrap_layout.h"

#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

QScrollArea* transparentScroll(QWidget* parent)
{
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll->viewport()->setAutoFillBackground(false);
    // The page's scroll area is no Tab stop of its own: Tab moves through the controls on the
    // page (the area scrolls each into view) and Page Up/Down reach it from any of them.
    scroll->setFocusPolicy(Qt::NoFocus);
    return scroll;
}

} // namespace

ClinicalScaffold::ClinicalScaffold(QWidget* body, QWidget* parent) : QWidget(parent), _body(body)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _content = new QWidget();
    _contentLayout = new QVBoxLayout(_content);
    _contentLayout->setContentsMargins(0, 0, 0, 0);
    _contentLayout->setSpacing(0);
    _aurora = new ClinicalAurora(_content, this);
    // The aurora covers the whole page and paints its ground itself.
    _aurora->setPaintsGround(true);
    outer->addWidget(_aurora);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { _focusInside = now && isAncestorOf(now); });
    rebuild(true);
}

void ClinicalScaffold::setHeader(ClinicalPageHeader* header)
{
    if (_header && _header != header)
        _header->setParent(nullptr);
    _header = header;
    rebuild(true);
}

void ClinicalScaffold::setActions(const QList<QWidget*>& actions)
{
    _actions.clear();
    for (QWidget* a : actions)
        _actions.append(a);
    rebuild(true);
}

void ClinicalScaffold::setMaxContentWidth(double width)
{
    _maxWidth = width;
    rebuild(true);
}

void ClinicalScaffold::setScrollable(bool scrollable)
{
    _scrollable = scrollable;
    rebuild(true);
}

void ClinicalScaffold::setScrollBarAlwaysShown(bool shown)
{
    _barAlwaysShown = shown;
    if (_scroll)
        _scroll->setVerticalScrollBarPolicy(shown ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded);
}

void ClinicalScaffold::setCollapseHeaderOnCompact(bool collapse)
{
    _collapse = collapse;
    rebuild(true);
}

void ClinicalScaffold::setPadding(std::optional<QMargins> padding)
{
    _padding = padding;
    rebuild(true);
}

void ClinicalScaffold::setShowBackControl(bool show)
{
    _showBack = show;
    rebuild(true);
}

void ClinicalScaffold::setNoticeBar(QWidget* bar)
{
    if (_notice)
        _notice->setParent(nullptr);
    _notice = bar;
    if (bar)
        _contentLayout->insertWidget(0, bar);
}

ClinicalBackControl* ClinicalScaffold::backControl() const
{
    return _back.data();
}

QString ClinicalScaffold::pageKey() const
{
    return ClinicalLayoutClasses::pageKey(_class);
}

QMargins ClinicalScaffold::effectivePadding() const
{
    return _padding.value_or(ClinicalLayoutClasses::defaultPadding(_class));
}

void ClinicalScaffold::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), AppTheme::of(this).scaffoldBackground);
}

void ClinicalScaffold::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    rebuild(false);
}

void ClinicalScaffold::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Only a page without a header shows the back control itself: a page with one is not built
    // again (building moves the whole page, which restyles every widget on it).
    const bool back = ClinicalBackControl::availableFor(this);
    if (back != _hadBack) {
        if (!_header && _showBack)
            rebuild(true);
        else
            _hadBack = back;
    }
    watchTabStops();
}

bool ClinicalScaffold::eventFilter(QObject* watched, QEvent* event)
{
    // Tab from outside the page enters it at its first stop in reading order (Shift+Tab at
    // its last), wherever Qt's chain would have entered.
    if (event->type() == QEvent::FocusIn && !_focusInside) {
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) {
            const QList<QWidget*> stops = ClinicalTabOrder::reachable(tabStopsInReadingOrder());
            QWidget* entry = stops.isEmpty() ? nullptr : (reason == Qt::TabFocusReason ? stops.first() : stops.last());
            if (entry && entry != watched && stops.contains(static_cast<QWidget*>(watched))) {
                _focusInside = true;
                entry->setFocus(reason);
                return false;
            }
        }
    }
    if (_scroll && watched == _scroll->viewport() && event->type() == QEvent::Resize && _bodyHolder)
        _bodyHolder->setFixedHeight(_scroll->viewport()->height());
    return QWidget::eventFilter(watched, event);
}

// The page's containers paint nothing of their own (the canvas and the aurora show through),
// so one that grows or shrinks in place changes no pixel it already shows; children that move
// or change size repaint themselves. Without this a page growing below the view repainted the
// whole window, canvas, aurora and all.
void ClinicalScaffold::keepContentsInPlace(QWidget* container)
{
    container->setAttribute(Qt::WA_StaticContents);
}

void ClinicalScaffold::settleScrolling(QWidget* changed)
{
    if (!_scroll || !_scroll->widget() || !_scroll->isVisible())
        return;
    QWidget* inner = _scroll->widget();
    // Each layout brought up to date asks its parent's again, so from the change upwards every
    // one of them is recomputed here, the page's own last.
    if (changed && inner->isAncestorOf(changed))
        for (QWidget* w = changed; w && w != inner; w = w->parentWidget())
            if (QLayout* layout = w->layout())
                layout->activate();
    // The scroll view sets its ranges on one layout request and shows or hides its bar, and
    // with it narrows or widens the page, on the next: each a turn of the event loop, with a
    // paint between them. Asked here, they are done before anything is painted.
    for (int turn = 0; turn < 3; ++turn) {
        if (QLayout* layout = inner->layout())
            layout->activate();
        const QSize size = inner->size();
        const bool bar = _scroll->verticalScrollBar()->isVisibleTo(_scroll);
        QEvent request(QEvent::LayoutRequest);
        QCoreApplication::sendEvent(_scroll, &request);
        if (inner->size() == size && _scroll->verticalScrollBar()->isVisibleTo(_scroll) == bar)
            break;
    }
}

QWidget* ClinicalScaffold::centred(QWidget* column, QWidget* parent) const
{
    // The column is centred and at most maxContentWidth wide; its children stretch to it.
    auto* host = new QWidget(parent);
    keepContentsInPlace(host);
    keepContentsInPlace(column);
    auto* row = new QHBoxLayout(host);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    column->setParent(host);
    column->setMaximumWidth(static_cast<int>(_maxWidth));
    row->addStretch(0);
    row->addWidget(column, 1);
    row->addStretch(0);
    return host;
}

QWidget* ClinicalScaffold::buildActionArea(QWidget* parent)
{
    QList<QWidget*> actions;
    for (const QPointer<QWidget>& a : _actions) {
        if (a)
            actions << a;
    }
    if (actions.isEmpty())
        return nullptr;
    auto* area = new QWidget(parent);
    area->setObjectName(QStringLiteral("clinical-action-area"));
    if (_class == ClinicalLayoutClass::compact) {
        auto* column = new QVBoxLayout(area);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(12);
        for (QWidget* a : actions) {
            a->setParent(area);
            column->addWidget(a);
            a->setSizePolicy(QSizePolicy::Expanding, a->sizePolicy().verticalPolicy());
            a->show();
        }
    } else {
        auto* wrap = new ClinicalWrapLayout(area, 12, 12, ClinicalWrapLayout::Alignment::end);
        for (QWidget* a : actions) {
            a->setParent(area);
            wrap->addWidget(a);
            a->setSizePolicy(QSizePolicy::Preferred, a->sizePolicy().verticalPolicy());
            a->show();
        }
    }
    return area;
}

ClinicalScaffold::Arrangement ClinicalScaffold::arrangementFor(ClinicalLayoutClass layoutClass) const
{
    if (!_scrollable && layoutClass == ClinicalLayoutClass::compact
        && (_collapse || AppTheme::textScaleFactor(this) >= 1.5))
        return Arrangement::collapsingHeader;
    return _scrollable ? Arrangement::scrollingPage : Arrangement::fixedPage;
}

void ClinicalScaffold::rebuild(bool force)
{
    const double width = testAttribute(Qt::WA_Resized) ? this->width() : -1;
    const ClinicalLayoutClass layoutClass = ClinicalLayoutClasses::forWidth(width);
    const Arrangement arrangement = arrangementFor(layoutClass);
    if (!force && _built && layoutClass == _class && arrangement == _arrangement)
        return;
    _built = true;
    _class = layoutClass;
    _arrangement = arrangement;

    // Crossing a breakpoint rebuilds the page around the caller's widgets, which keep their
    // own state, the keyboard focus included.
    QPointer<QWidget> focused = QApplication::focusWidget();
    if (focused && !isAncestorOf(focused))
        focused = nullptr;
    const QList<QWidget*> keep = detachPage();

    _hadBack = ClinicalBackControl::availableFor(this);
    _back = (!_header && _showBack && _hadBack) ? new ClinicalBackControl(nullptr) : nullptr;
    _page = new QWidget(_content);
    _page->setObjectName(pageKey());
    auto* pageLayout = new QVBoxLayout(_page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->setSpacing(0);
    switch (arrangement) {
    case Arrangement::collapsingHeader:
        pageLayout->addWidget(buildCollapsingHeaderPage());
        break;
    case Arrangement::scrollingPage:
        pageLayout->addWidget(buildScrollingPage());
        break;
    case Arrangement::fixedPage:
        pageLayout->addWidget(buildFixedPage());
        break;
    }
    for (QWidget* w : keep)
        w->show();
    _contentLayout->addWidget(_page, 1);
    _page->show();
    if (_scroll)
        _aurora->followScroll(_scroll);
    watchTabStops();
    if (focused && focused->isVisibleTo(window()))
        focused->setFocus(Qt::OtherFocusReason);
}

QList<QWidget*> ClinicalScaffold::detachPage()
{
    QList<QWidget*> keep;
    if (_body)
        keep << _body;
    if (_header)
        keep << _header;
    for (const QPointer<QWidget>& a : _actions) {
        if (a)
            keep << a;
    }
    for (QWidget* w : keep) {
        w->hide();
        w->setParent(this);
    }
    // The old page may hold the control whose press led here (an action that replaces the
    // page's actions): it leaves the page at once and is deleted once that press has returned.
    if (QWidget* old = _page) {
        old->hide();
        old->setParent(nullptr);
        old->deleteLater();
    }
    _page = nullptr;
    _scroll = nullptr;
    _bodyHolder = nullptr;
    _actionArea = nullptr;
    return keep;
}

QWidget* ClinicalScaffold::backRow(QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    auto* box = new QWidget(row);
    box->setMinimumSize(48, 48);
    auto* bl = new QVBoxLayout(box);
    bl->setContentsMargins(0, 0, 0, 0);
    _back->setParent(box);
    bl->addWidget(_back, 0, Qt::AlignCenter);
    l->addWidget(box, 0, Qt::AlignLeft);
    l->addStretch(1);
    return row;
}

QVBoxLayout* ClinicalScaffold::columnLayout(QWidget* column)
{
    auto* col = new QVBoxLayout(column);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    return col;
}

QWidget* ClinicalScaffold::pageColumn(int bodyStretch, int actionGap)
{
    auto* column = new QWidget();
    QVBoxLayout* col = columnLayout(column);
    if (_back) {
        col->addWidget(backRow(column));
        col->addSpacing(12);
    }
    if (_header) {
        col->addWidget(_header);
        col->addSpacing(24);
    }
    if (_body)
        col->addWidget(_body, bodyStretch);
    _actionArea = buildActionArea(column);
    if (_actionArea) {
        col->addSpacing(actionGap);
        col->addWidget(_actionArea);
    }
    return column;
}

QWidget* ClinicalScaffold::buildCollapsingHeaderPage()
{
    const QMargins padding = effectivePadding();
    _scroll = transparentScroll(_page);
    if (_barAlwaysShown)
        _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* inner = new QWidget();
    keepContentsInPlace(inner);
    auto* innerLayout = new QVBoxLayout(inner);
    innerLayout->setContentsMargins(0, 0, 0, 0);
    innerLayout->setSpacing(0);
    const bool anyHeaderPart = _back || _header || !_actions.isEmpty();
    if (anyHeaderPart) {
        // The back control, header and actions scroll away with the body.
        auto* column = new QWidget();
        QVBoxLayout* col = columnLayout(column);
        if (_back) {
            col->addWidget(backRow(column));
            col->addSpacing(12);
        }
        if (_header)
            col->addWidget(_header);
        _actionArea = buildActionArea(column);
        if (_header && _actionArea)
            col->addSpacing(24);
        if (_actionArea)
            col->addWidget(_actionArea);
        col->addSpacing(24);
        auto* headerPart = new QWidget(inner);
        auto* hp = new QVBoxLayout(headerPart);
        hp->setContentsMargins(padding.left(), padding.top(), padding.right(), 0);
        hp->addWidget(centred(column, headerPart));
        innerLayout->addWidget(headerPart);
    }
    _bodyHolder = new QWidget(inner);
    auto* bodyLayout = new QVBoxLayout(_bodyHolder);
    bodyLayout->setContentsMargins(padding.left(), anyHeaderPart ? 0 : padding.top(), padding.right(), padding.bottom());
    auto* bodyColumn = new QWidget();
    auto* bc = new QVBoxLayout(bodyColumn);
    bc->setContentsMargins(0, 0, 0, 0);
    if (_body)
        bc->addWidget(_body, 1);
    bodyLayout->addWidget(centred(bodyColumn, _bodyHolder), 1);
    innerLayout->addWidget(_bodyHolder);
    _scroll->setWidget(inner);
    // The scroll area fills its page with the window colour; ours stays transparent so the
    // canvas and the aurora show through.
    inner->setAutoFillBackground(false);
    _scroll->viewport()->installEventFilter(this);
    return _scroll;
}

QWidget* ClinicalScaffold::buildScrollingPage()
{
    _scroll = transparentScroll(_page);
    if (_barAlwaysShown)
        _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* inner = new QWidget();
    keepContentsInPlace(inner);
    auto* innerLayout = new QVBoxLayout(inner);
    innerLayout->setContentsMargins(effectivePadding());
    innerLayout->addWidget(centred(pageColumn(0, 32), inner));
    innerLayout->addStretch(1);
    _scroll->setWidget(inner);
    // The scroll area fills its page with the window colour; ours stays transparent so the
    // canvas and the aurora show through.
    inner->setAutoFillBackground(false);
    return _scroll;
}

QWidget* ClinicalScaffold::buildFixedPage()
{
    auto* inner = new QWidget(_page);
    auto* innerLayout = new QVBoxLayout(inner);
    innerLayout->setContentsMargins(effectivePadding());
    innerLayout->addWidget(centred(pageColumn(1, 24), inner), 1);
    return inner;
}

void ClinicalScaffold::watchTabStops()
{
    for (QWidget* w : tabStopsInReadingOrder())
        w->installEventFilter(this);
}

QList<QWidget*> ClinicalScaffold::tabStopsInReadingOrder() const
{
    QList<QWidget*> order = ClinicalTabOrder::stopsOf(_back.data());
    if (_header)
        order += _header->tabStopsInReadingOrder();
    order += ClinicalTabOrder::stopsOf(_body.data());
    order += ClinicalTabOrder::stopsOf(_actionArea);
    return order;
}

void ClinicalScaffold::setBeforeTabMove(std::function<void()> beforeTabMove) { _beforeTabMove = std::move(beforeTabMove); }

bool ClinicalScaffold::focusNextPrevChild(bool next)
{
    // Qt moves the focus on when the control that holds it is disabled (a button that turns
    // busy as it is pressed). That is no Tab: moving on would take the focus to the next stop
    // or round to the first, and the scroll view would bring that stop into sight, throwing
    // the page back to its top. The focus waits on the page's frame instead (still inside the
    // screen, so its shortcuts keep working), and the page stays where it is.
    if (QWidget* current = QApplication::focusWidget(); current && !current->isEnabled() && isAncestorOf(current)) {
        setFocus(Qt::OtherFocusReason);
        return true;
    }
    if (_beforeTabMove)
        _beforeTabMove();
    const QList<QWidget*> order = tabStopsInReadingOrder();
    if (ClinicalTabOrder::moveWithin(order, next))
        return true;
    // At either end of the page: on to the window's other stops, or round the page.
    if (ClinicalTabOrder::leave(order, window(), next))
        return true;
    return QWidget::focusNextPrevChild(next);
}
