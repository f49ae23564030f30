/*
 * Builds the header as a tree of layouts inside one container and throws that container away
 * whenever the content or the form changes. The content setters store their value and call
 * arrange(true); resizing calls arrange(false), which rebuilds only when the compact or stacked
 * form changes, and showing rebuilds when the availability of the back control has changed. The
 * caller's leading, status and action widgets are moved out before the old container is deleted
 * and placed again in the new one, while texts and the back control are created afresh. The accent
 * colour is separate: it is painted behind the content and needs only a repaint.
 */
#include "widgets/clinical/clinical_page_header.h"

#include "runtime/text_utils.h"
#include "theme/app_theme.h"
#include "widgets/clinical/clinical_accessibility.h"
#include "widgets/clinical/clinical_back_control.h"
#include "widgets/clinical/clinical_script_text.h"
#include "widgets/clinical/clinical_tab_order.h"
#include "widgets/clinical/clinical_wrap_layout.h"

#include <QApplication>
#include <QBoxLayout>
#include <QPainter>
#include <QRadialGradient>

namespace {

QWidget* leadingBox(QWidget* leading, QWidget* parent)
{
    auto* box = new QWidget(parent);
    box->setMinimumSize(48, 48);
    box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* l = new QVBoxLayout(box);
    l->setContentsMargins(0, 0, 0, 0);
    leading->setParent(box);
    l->addWidget(leading, 0, Qt::AlignCenter);
    leading->show();
    // The size is taken from the hint once, here: a hint of 60 by 30 gives a box of 60 by 48. If
    // the hint changes later, the box keeps its size until the next arrange().
    box->setFixedSize(std::max(48, leading->sizeHint().width()), std::max(48, leading->sizeHint().height()));
    return box;
}

} // namespace

ClinicalPageHeader::ClinicalPageHeader(const QString& title, QWidget* parent) : QWidget(parent), _titleText(title)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The outer layout has to exist first, since arrange() adds its container through layout().
    arrange(true);
}

void ClinicalPageHeader::setTitle(const QString& title)
{
    _titleText = title;
    arrange(true);
}

void ClinicalPageHeader::setSubtitle(const QString& subtitle)
{
    _subtitleText = subtitle;
    arrange(true);
}

void ClinicalPageHeader::setEyebrow(const QString& eyebrow)
{
    _eyebrowText = eyebrow;
    arrange(true);
}

void ClinicalPageHeader::setLeading(QWidget* leading)
{
    if (_leading && _leading != leading)
        _leading->setParent(nullptr);
    _leading = leading;
    arrange(true);
}

void ClinicalPageHeader::setStatus(QWidget* status)
{
    if (_status && _status != status) {
        // The replaced widget stays the header's, hidden, and goes with it (a screen may show it
        // again); taken out of the header it had no owner left and was never freed.
        _status->setParent(this);
        _status->hide();
    }
    _status = status;
    arrange(true);
}

void ClinicalPageHeader::setActions(const QList<QWidget*>& actions)
{
    // An action left out of the new list still sits in the old container, so arrange() deletes it
    // together with that container. Keeping an action means passing it again.
    _actions.clear();
    for (QWidget* a : actions)
        _actions.append(a);
    arrange(true);
}

void ClinicalPageHeader::setAccentColor(std::optional<QColor> color)
{
    _accent = color;
    update();
}

void ClinicalPageHeader::setShowBackControl(bool show)
{
    _showBack = show;
    arrange(true);
}

bool ClinicalPageHeader::showsEyebrow() const
{
    return !TextUtils::trim(_eyebrowText).isEmpty();
}

bool ClinicalPageHeader::showsSubtitle() const
{
    return !TextUtils::trim(_subtitleText).isEmpty();
}

QWidget* ClinicalPageHeader::leadingShown() const
{
    // arrange() makes a back control only when there is no caller's leading widget, so the two are
    // not shown together.
    if (_leading)
        return _leading;
    return _back;
}

void ClinicalPageHeader::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The route is known once the header is shown inside a navigator.
    if (ClinicalBackControl::availableFor(this) != _hadBack)
        arrange(true);
}

void ClinicalPageHeader::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    arrange(false);
}

void ClinicalPageHeader::arrange(bool force)
{
    // Until the widget has been given a size, width() is just a default, so the header counts as
    // wide rather than trusting it.
    const bool compact = testAttribute(Qt::WA_Resized) && width() < 600;
    // At 500 wide the header is compact, and from a text scale of 1.5 stacked as well; at 600 it
    // is neither, whatever the scale.
    const bool stacked = compact && AppTheme::textScaleFactor(this) >= 1.5;
    // A resize that stays within the same form ends here, so dragging a window does not rebuild
    // the header at every step. The setters pass force because their content changed even though
    // the form did not.
    if (!force && _arranged && compact == _compact && stacked == _stacked)
        return;
    _arranged = true;
    _compact = compact;
    _stacked = stacked;

    // Keep the caller's widgets; everything else is rebuilt.
    QList<QWidget*> keep;
    if (_leading)
        keep << _leading;
    if (_status)
        keep << _status;
    for (const QPointer<QWidget>& a : _actions) {
        if (a)
            keep << a;
    }
    // The control of the header that has the keyboard focus keeps it: its widgets are moved and
    // hidden below, which would otherwise send the focus on into the page.
    QPointer<QWidget> focused;
    // A flag is enough for the back control, and a pointer would not do: the focused one is
    // deleted with the container, and the focus goes to its successor.
    bool backFocused = false;
    if (QWidget* focus = QApplication::focusWidget(); focus && isAncestorOf(focus)) {
        for (QWidget* w : keep)
            if (w == focus || w->isAncestorOf(focus))
                focused = focus;
        backFocused = !focused && _back && (_back == focus || _back->isAncestorOf(focus));
    }
    // These widgets are descendants of the old container once they have been arranged, so they
    // must be moved to the header before the container is deleted, or they would be destroyed with
    // it.
    for (QWidget* w : keep)
        w->setParent(this);
    for (QWidget* w : keep)
        w->hide();
    delete _container;
    _container = new QWidget(this);
    layout()->addWidget(_container);

    auto* textColumn = new QWidget(_container);
    auto* text = new QVBoxLayout(textColumn);
    text->setContentsMargins(0, 0, 0, 0);
    text->setSpacing(0);
    if (showsEyebrow()) {
        _eyebrow = new ClinicalScriptText(_eyebrowText, ClinicalTextRole::metadata, textColumn);
        _eyebrow->setBaseStyle([](const AppTheme& t) { return t.textTheme.labelMedium.withColor(t.colors.accentInk); });
        text->addWidget(_eyebrow);
        text->addSpacing(4);
    } else {
        // This plain pointer still refers to a label deleted with the old container, so it must be
        // cleared when no new one is made. The same holds for the subtitle.
        _eyebrow = nullptr;
    }
    _title = new ClinicalScriptText(_titleText, ClinicalTextRole::heading, textColumn);
    // The form is captured by value, which stays right because a change of form builds a new
    // title.
    _title->setBaseStyle([stacked](const AppTheme& t) { return stacked ? t.textTheme.titleLarge : t.textTheme.headlineLarge; });
    text->addWidget(_title);
    if (showsSubtitle()) {
        text->addSpacing(8);
        _subtitle = new ClinicalScriptText(_subtitleText, ClinicalTextRole::body, textColumn);
        _subtitle->setBaseStyle([stacked](const AppTheme& t) {
            return (stacked ? t.textTheme.bodySmall : t.textTheme.bodyMedium).withColor(t.colors.inkMuted);
        });
        text->addWidget(_subtitle);
    } else {
        _subtitle = nullptr;
    }
    if (_status) {
        text->addSpacing(12);
        _status->setParent(textColumn);
        text->addWidget(_status, 0, Qt::AlignLeft);
        _status->show();
    }

    QWidget* leading = _leading;
    // The answer is stored even when the caller's leading widget hides the back control, so that
    // showEvent() compares against the state this arrangement was built for.
    _hadBack = ClinicalBackControl::availableFor(this);
    if (!leading && _showBack && _hadBack) {
        _back = new ClinicalBackControl(nullptr);
        leading = _back;
    } else {
        _back = nullptr;
    }

    auto* block = new QWidget(_container);
    _leadingAbove = stacked && leading;
    if (_leadingAbove) {
        auto* col = new QVBoxLayout(block);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(12);
        col->addWidget(leadingBox(leading, block), 0, Qt::AlignLeft);
        textColumn->setParent(block);
        col->addWidget(textColumn);
    } else {
        auto* row = new QHBoxLayout(block);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(12);
        if (leading)
            row->addWidget(leadingBox(leading, block), 0, Qt::AlignTop);
        textColumn->setParent(block);
        row->addWidget(textColumn, 1);
    }

    auto* containerLayout = new QVBoxLayout(_container);
    containerLayout->setContentsMargins(0, 0, 0, 0);
    QList<QWidget*> actions;
    for (const QPointer<QWidget>& a : _actions) {
        if (a)
            actions << a;
    }
    if (actions.isEmpty()) {
        containerLayout->addWidget(block);
    } else if (compact) {
        containerLayout->setSpacing(16);
        containerLayout->addWidget(block);
        auto* wrapHost = new QWidget(_container);
        auto* wrap = new ClinicalWrapLayout(wrapHost, 12, 12, ClinicalWrapLayout::Alignment::start);
        for (QWidget* a : actions) {
            a->setParent(wrapHost);
            wrap->addWidget(a);
            a->show();
        }
        containerLayout->addWidget(wrapHost);
    } else {
        auto* row = new QHBoxLayout();
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(24);
        row->addWidget(block, 1, Qt::AlignTop);
        auto* wrapHost = new QWidget(_container);
        auto* wrap = new ClinicalWrapLayout(wrapHost, 12, 12, ClinicalWrapLayout::Alignment::end);
        for (QWidget* a : actions) {
            a->setParent(wrapHost);
            wrap->addWidget(a);
            a->show();
        }
        // Maximum keeps the actions from growing past their preferred width, so spare width goes
        // to the title block, which has the stretch.
        wrapHost->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
        row->addWidget(wrapHost, 0, Qt::AlignTop);
        containerLayout->addLayout(row);
    }
    _container->show();
    // Focus is given back last, when the widgets are in their new parents and have been shown
    // again.
    if (focused)
        focused->setFocus(Qt::OtherFocusReason);
    else if (backFocused && _back)
        _back->setFocus(Qt::OtherFocusReason);
    ClinicalAccessibility::mark(this, QAccessible::Heading, _titleText, false);

}

QList<QWidget*> ClinicalPageHeader::tabStopsInReadingOrder() const
{
    QList<QWidget*> out = ClinicalTabOrder::stopsOf(leadingShown());
    out += ClinicalTabOrder::stopsOf(_status);
    for (const QPointer<QWidget>& a : _actions)
        out += ClinicalTabOrder::stopsOf(a);
    return out;
}

void ClinicalPageHeader::paintEvent(QPaintEvent*)
{
    if (!_accent)
        return;
    QPainter p(this);
    const QRectF r = QRectF(rect());
    // Centre (-0.85, -0.4) in alignment coordinates, radius 1.4 of the box.
    const QPointF centre(r.left() + r.width() * (-0.85 / 2 + 0.5), r.top() + r.height() * (-0.4 / 2 + 0.5));
    // For a header of 400 by 100 the centre is at (30, 30) and the radius is 140, so the tint has
    // faded out 98 from the centre, at the 0.7 stop.
    const double radius = 1.4 * std::min(r.width(), r.height());
    QRadialGradient g(centre, radius);
    g.setColorAt(0.0, ClinicalColors::withOpacity(*_accent, 0.12));
    g.setColorAt(0.7, ClinicalColors::withOpacity(*_accent, 0.0));
    g.setColorAt(1.0, ClinicalColors::withOpacity(*_accent, 0.0));
    p.fillRect(r, g);
}
