/*
 * Places a lead and a trail widget side by side or stacked, depending on the width at hand.
 * heightForWidth and relayout share the helpers sideBySideAt, widthsBeside and heightOf, so the
 * height reported to a parent layout agrees with the geometry the parts get later. Setters,
 * resizes, layout requests, shows and font or style changes all end in relayout, which stores the
 * form in _beside, announces a switch and then moves the parts. Either part may be null, so each
 * is tested with shown before it is measured.
 */
#include "widgets/clinical/clinical_adaptive_row.h"

#include <QEvent>
#include <QStyle>

#include <algorithm>

// The row places its two parts itself (no QLayout): its height for a width is the height of
// the form it takes at that width, so a parent layout sizes it right in one pass, without
// waiting for the row to be resized into its other form first.

namespace {

// Tests isHidden rather than isVisible, so a part whose window is not on screen yet still counts
// and the row can be measured beforehand.
bool shown(const QWidget* w) { return w && !w->isHidden(); }

int heightOf(const QWidget* w, int width)
{
    if (!shown(w))
        return 0;
    const int h = w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height();
    // The minimums win over a smaller hint: a hint of 20 with a minimumHeight of 44 gives 44.
    return std::max({h, w->minimumHeight(), w->minimumSizeHint().height()});
}

// An axis without an alignment flag keeps the whole room; an axis with one shrinks to the hint,
// but never beyond the room. QRect::right() is left + width - 1, hence the + 1: a hint 100 wide,
// right-aligned in a room from 0 to 299, starts at 299 - 100 + 1 = 200.
QRect aligned(const QRect& room, const QSize& hint, Qt::Alignment alignment)
{
    if (!alignment)
        return room;
    QRect r = room;
    if (alignment & Qt::AlignHorizontal_Mask) {
        const int w = std::min(room.width(), hint.width());
        r.setWidth(w);
        if (alignment & Qt::AlignRight)
            r.moveLeft(room.right() - w + 1);
        else if (alignment & Qt::AlignHCenter)
            r.moveLeft(room.left() + (room.width() - w) / 2);
    }
    if (alignment & Qt::AlignVertical_Mask) {
        const int h = std::min(room.height(), hint.height());
        r.setHeight(h);
        if (alignment & Qt::AlignBottom)
            r.moveTop(room.bottom() - h + 1);
        else if (alignment & Qt::AlignVCenter)
            r.moveTop(room.top() + (room.height() - h) / 2);
    }
    return r;
}

}  // namespace

ClinicalAdaptiveRow::ClinicalAdaptiveRow(QWidget* lead, QWidget* trail, int breakpoint, QWidget* parent)
    : QWidget(parent), _lead(lead), _trail(trail), _breakpoint(breakpoint)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    for (QWidget* w : {lead, trail})
        if (w) {
            // setParent hides a widget, so without the show that follows both parts would count as
            // hidden and take no room.
            w->setParent(this);
            w->show();
        }
}

void ClinicalAdaptiveRow::setStretch(int lead, int trail)
{
    _leadStretch = lead;
    _trailStretch = trail;
    relayout();
}

void ClinicalAdaptiveRow::setSpacing(int beside, int stacked)
{
    _besideSpacing = beside;
    _stackedSpacing = stacked;
    relayout();
}

void ClinicalAdaptiveRow::setTrailAlignment(Qt::Alignment beside, Qt::Alignment stacked)
{
    _besideAlign = beside;
    _stackedAlign = stacked;
    relayout();
}

void ClinicalAdaptiveRow::setStackWhen(std::function<bool(const QWidget*)> stack)
{
    _stackWhen = std::move(stack);
    relayout();
}

bool ClinicalAdaptiveRow::sideBySideAt(int width) const
{
    // The predicate is asked first and can only force stacking. The breakpoint itself still counts
    // as wide: with 600, a width of 600 is side by side and 599 is stacked.
    if (_stackWhen && _stackWhen(this))
        return false;
    return width >= _breakpoint;
}

// Spacing is taken off only when both parts are shown. Width 616 with spacing 16 leaves 600:
// stretches 2 and 1 give the trail 200 and the lead 400, while a trail stretch of 0 with a hint of
// 120 gives 120 and 480. The lead gets the remainder, so rounding loses no pixel.
std::pair<int, int> ClinicalAdaptiveRow::widthsBeside(int width) const
{
    const int spacing = shown(_lead) && shown(_trail) ? _besideSpacing : 0;
    const int room = std::max(0, width - spacing);
    if (!shown(_trail))
        return {room, 0};
    if (!shown(_lead))
        return {0, room};
    int trail = 0;
    if (_trailStretch > 0) {
        trail = room * _trailStretch / std::max(1, _leadStretch + _trailStretch);
    } else {
        trail = std::min(room, std::max(_trail->sizeHint().width(), _trail->minimumSizeHint().width()));
    }
    return {room - trail, trail};
}

bool ClinicalAdaptiveRow::hasHeightForWidth() const { return true; }

int ClinicalAdaptiveRow::heightForWidth(int width) const
{
    if (sideBySideAt(width)) {
        const auto [lead, trail] = widthsBeside(width);
        return std::max(heightOf(_lead, lead), heightOf(_trail, trail));
    }
    const int lead = heightOf(_lead, width);
    const int trail = heightOf(_trail, width);
    return lead + trail + (shown(_lead) && shown(_trail) ? _stackedSpacing : 0);
}

QSize ClinicalAdaptiveRow::sizeHint() const
{
    const QSize lead = shown(_lead) ? _lead->sizeHint() : QSize();
    const QSize trail = shown(_trail) ? _trail->sizeHint() : QSize();
    const int width = std::max(_breakpoint, lead.width() + trail.width() + _besideSpacing);
    return QSize(width, heightForWidth(width));
}

QSize ClinicalAdaptiveRow::minimumSizeHint() const
{
    // Stacked, the row is as narrow as its wider part allows.
    int width = 0;
    for (const QWidget* w : {_lead.data(), _trail.data()})
        if (shown(w))
            width = std::max(width, w->minimumSizeHint().width());
    return QSize(width, 0);
}

bool ClinicalAdaptiveRow::event(QEvent* event)
{
    // A part's size hint changed, or a part was shown or hidden; or the row is shown, and the
    // hints its parts changed while it was hidden (no request reaches a hidden row) count now.
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show) {
        // updateGeometry makes the parent layout ask for the height again; relayout is still
        // needed, because a row that keeps its size gets no resize event.
        updateGeometry();
        relayout();
    }
    return QWidget::event(event);
}

void ClinicalAdaptiveRow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    relayout();
}

void ClinicalAdaptiveRow::changeEvent(QEvent* event)
{
    // A changed text scale arrives as a font or style change.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        updateGeometry();
        relayout();
    }
    QWidget::changeEvent(event);
}

void ClinicalAdaptiveRow::childEvent(QChildEvent* event)
{
    QWidget::childEvent(event);
    if (event->type() == QEvent::ChildRemoved) {
        // A part moved to another parent is still alive, so its QPointer would not clear by itself
        // and the row would go on placing it.
        if (event->child() == _lead)
            _lead = nullptr;
        if (event->child() == _trail)
            _trail = nullptr;
        updateGeometry();
    }
}

void ClinicalAdaptiveRow::relayout()
{
    // Before the row has a width of its own it stands in its wide form.
    const int width = testAttribute(Qt::WA_Resized) ? this->width() : sizeHint().width();
    // Until its first resize a QWidget reports a default size, which says nothing about the
    // breakpoint, so only the predicate decides here.
    const bool beside = testAttribute(Qt::WA_Resized) ? sideBySideAt(width) : !(_stackWhen && _stackWhen(this));
    if (beside != _beside) {
        // Stored before the signal, so a slot that reads isSideBySide sees the new form and a
        // nested relayout does not emit again. The parts are measured after the signal, so changes
        // made by slots count.
        _beside = beside;
        updateGeometry();
        Q_EMIT formChanged(beside);
    }
    if (!testAttribute(Qt::WA_Resized))
        return;
    const QRect area = rect();
    if (beside) {
        const auto [leadWidth, trailWidth] = widthsBeside(width);
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        QRect leadRoom(0, 0, leadWidth, area.height());
        QRect trailRoom(width - trailWidth, 0, trailWidth, area.height());
        if (rtl) {
            leadRoom.moveLeft(width - leadWidth);
            trailRoom.moveLeft(0);
        }
        if (shown(_lead))
            _lead->setGeometry(leadRoom);
        if (shown(_trail)) {
            const QSize hint(_trail->sizeHint().width(), heightOf(_trail, trailWidth));
            // The alignment is worked out left to right and then mirrored within the trail's room,
            // so under a right-to-left layout AlignRight ends up at the left edge.
            _trail->setGeometry(QStyle::visualRect(layoutDirection(), trailRoom, aligned(trailRoom, hint, _besideAlign)));
        }
        return;
    }
    const int leadHeight = heightOf(_lead, width);
    if (shown(_lead))
        _lead->setGeometry(0, 0, width, leadHeight);
    if (shown(_trail)) {
        const int top = shown(_lead) ? leadHeight + _stackedSpacing : 0;
        // The trail gets all the height left below the lead, and none when the row is too short;
        // with a hidden lead it starts at the top.
        const QRect room(0, top, width, std::max(0, area.height() - top));
        const QSize hint(_trail->sizeHint().width(), heightOf(_trail, width));
        _trail->setGeometry(QStyle::visualRect(layoutDirection(), room, aligned(room, hint, _stackedAlign)));
    }
}
