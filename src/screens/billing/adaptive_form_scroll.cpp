#include "screens/billing/adaptive_form_scroll.h"

#include <QGuiApplication>
#include <QInputMethod>
#include <QScrollArea>
#include <QScrollBar>
#include <QScroller>
#include <QVBoxLayout>

namespace {

void hideKeyboard() { QGuiApplication::inputMethod()->hide(); }

} // namespace

AdaptiveFormScroll::AdaptiveFormScroll(QWidget* content, bool compact, QWidget* parent)
    : QWidget(parent), _content(content), _compact(compact), _layout(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("bill-form-scroll"));
    _layout->setContentsMargins(0, 0, 0, 0);
    _layout->setSpacing(0);
    build();
}

void AdaptiveFormScroll::setCompact(bool compact)
{
    if (compact == _compact)
        return;
    _compact = compact;
    build();
}

void AdaptiveFormScroll::build()
{
    if (_scroll) {
        _scroll->takeWidget();
        delete _scroll;
        _scroll = nullptr;
    }
    if (!_content)
        return;
    if (_compact) {
        _content->setParent(this);
        _layout->addWidget(_content);
        _content->show();
        return;
    }
    _scroll = new QScrollArea(this);
    _scroll->setObjectName(QStringLiteral("bill-form-scroll-view"));
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    _scroll->viewport()->setAutoFillBackground(false);
    // No Tab stop of its own: Tab moves through the form's fields (the view scrolls each into
    // view) and Page Up/Down reach it from any of them.
    _scroll->setFocusPolicy(Qt::NoFocus);
    _scroll->setWidget(_content);
    _content->setAutoFillBackground(false);
    _content->show();
    // A touch drag scrolls the form as on a tablet; starting to drag, or taking the scroll
    // bar, puts the on-screen keyboard away so that the form can be read.
    QScroller::grabGesture(_scroll->viewport(), QScroller::TouchGesture);
    connect(QScroller::scroller(_scroll->viewport()), &QScroller::stateChanged, _scroll, [](QScroller::State state) {
        if (state == QScroller::Dragging)
            hideKeyboard();
    });
    connect(_scroll->verticalScrollBar(), &QScrollBar::sliderPressed, _scroll, &hideKeyboard);
    _layout->addWidget(_scroll);
}
