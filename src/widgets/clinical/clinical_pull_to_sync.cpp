/*
 * Turns drags and wheel turns past the top of a scroll area into a damped pull that can start an
 * asynchronous sync. The event filter on the area's viewport feeds overscroll() while the gesture
 * runs and scrollEnd() when it ends; scrollEnd() resets the pull and, if it was armed, runs the
 * action. The syncing flag blocks new pulls until the returned future finishes. The cue widget
 * keeps no state: it reads the pull from its owner at each paint, so changes to the pull are
 * followed by refreshCue().
 */
#include "widgets/clinical/clinical_pull_to_sync.h"

#include "theme/clinical_colors.h"
#include "theme/clinical_haptics.h"
#include "theme/clinical_prism.h"
#include "theme/tier_scope.h"
#include "widgets/clinical/clinical_icon.h"

#include <QAbstractScrollArea>
#include <QFutureWatcher>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

// Lies over the page, so it lets mouse events through to what is below it.
class PullCue : public QWidget {
public:
    explicit PullCue(ClinicalPullToSync* owner) : QWidget(owner), _owner(owner)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_TranslucentBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const double d = _owner->dampedPull();
        if (d <= 0)
            return;
        // Progress towards arming, from 0 to 1: a damped pull of 36 gives 36 / 72 = 0.5, which is
        // half the bar's width in the lite tier and half opacity for the circle otherwise.
        const double q = std::clamp(d / ClinicalPullToSync::armAt, 0.0, 1.0);
        const ClinicalColors c = ClinicalColors::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (TierScope::of(this) == ClinicalTier::lite) {
            p.fillRect(QRectF(0, 0, width() * q, 2), c.accent);
            return;
        }
        // The same cap of 96 as in refreshCue(), so the circle stays centred in the cue's height.
        // With a damped pull of 40 it spans 2 to 38.
        const double h = std::min(d, 96.0);
        const QRectF circle(width() / 2.0 - 18, h / 2 - 18, 36, 36);
        p.setOpacity(q);
        QPainterPath path;
        path.addEllipse(circle);
        p.fillPath(path, ClinicalPrism::signature(this, circle, 0.9));
        ClinicalIcons::paint(&p, circle, _owner->isArmed() ? ClinicalIcon::sync : ClinicalIcon::arrowDownward, 18, c.surface);
    }

private:
    ClinicalPullToSync* _owner;
};

} // namespace

ClinicalPullToSync::ClinicalPullToSync(QWidget* child, SyncAction onSync, bool enabled, QWidget* parent)
    : QWidget(parent), _child(child), _onSync(std::move(onSync)), _enabled(enabled), _cue(new PullCue(this))
{
    _child->setParent(this);
    // The cue was created before the child was reparented, so it would lie beneath the child
    // without this.
    _cue->raise();
    _cue->hide();
    // findChild() looks at the child's descendants, not at the child itself. Null is accepted and
    // means that no area is watched.
    setScrollArea(_child->findChild<QAbstractScrollArea*>());
}

// A raw pull of 100 gives about 30, and about 280 is needed to reach 72. The early zero also keeps
// pow() from a negative base, which would give NaN with this exponent.
double ClinicalPullToSync::resist(double raw) { return raw <= 0 ? 0.0 : 0.6 * std::pow(raw, 0.85); }

// Disabling drops a pull in progress, but leaves a running sync to clear its own flag.
void ClinicalPullToSync::setEnabled(bool enabled)
{
    _enabled = enabled;
    if (!enabled) {
        _pull = 0;
        _armed = false;
        refreshCue();
    }
}

void ClinicalPullToSync::setScrollArea(QAbstractScrollArea* area)
{
    if (_area)
        _area->viewport()->removeEventFilter(this);
    _area = area;
    if (_area)
        _area->viewport()->installEventFilter(this);
}

bool ClinicalPullToSync::accepts(int depth) const { return _enabled && !_syncing && depth == 0; }

void ClinicalPullToSync::overscroll(double amount, int depth)
{
    if (!accepts(depth) || amount >= 0)
        return;
    _pull += -amount;
    // The haptic fires only on the step that crosses the threshold, not on each later one. Upward
    // amounts are ignored, so a pull stays armed until the gesture ends.
    const bool wasArmed = _armed;
    _armed = dampedPull() >= armAt;
    if (_armed && !wasArmed)
        ClinicalHaptics::armed();
    refreshCue();
}

void ClinicalPullToSync::scrollEnd(int depth)
{
    if (!accepts(depth) || _pull <= 0)
        return;
    const bool wasArmed = _armed;
    _pull = 0;
    _armed = false;
    // Set before the action runs, so a pull reported from inside it is turned away by accepts().
    _syncing = wasArmed;
    refreshCue();
    if (!wasArmed)
        return;
    if (!_onSync) {
        _syncing = false;
        return;
    }
    QFuture<void> future;
    try {
        future = _onSync();
    } catch (...) {
        // A failing sync ends the syncing state as a successful one does.
        _syncing = false;
        return;
    }
    if (future.isFinished() || future.isCanceled()) {
        _syncing = false;
        return;
    }
    // The watcher belongs to this component: when the page is gone, nothing is cleared.
    auto* watcher = new QFutureWatcher<void>(this);
    // Connected before setFuture(), so that a future finishing in between cannot have its signal
    // missed.
    connect(watcher, &QFutureWatcher<void>::finished, this, [this, watcher] {
        _syncing = false;
        watcher->deleteLater();
    });
    watcher->setFuture(future);
}

void ClinicalPullToSync::refreshCue()
{
    _cue->setVisible(dampedPull() > 0);
    // The height is kept between 2 and 96 and rounded up: a damped pull of 30.1 makes the cue 31
    // high.
    _cue->setGeometry(0, 0, width(), int(std::ceil(std::max(2.0, std::min(dampedPull(), 96.0)))));
    _cue->raise();
    _cue->update();
}

void ClinicalPullToSync::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    _child->setGeometry(rect());
    refreshCue();
}

bool ClinicalPullToSync::eventFilter(QObject* watched, QEvent* event)
{
    if (!_area || watched != _area->viewport())
        return QWidget::eventFilter(watched, event);
    // Content too short to scroll has equal minimum and maximum, so it counts as being at the top.
    const bool atTop = _area->verticalScrollBar()->value() <= _area->verticalScrollBar()->minimum();
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() == Qt::LeftButton && atTop) {
            _dragging = true;
            _dragLast = e->position().y();
        }
        break;
    }
    case QEvent::MouseMove: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (_dragging && (e->buttons() & Qt::LeftButton)) {
            const double dy = e->position().y() - _dragLast;
            // Updated even when the step is not used, so that reaching the top later counts only
            // the new movement and not the distance scrolled before.
            _dragLast = e->position().y();
            if (dy > 0 && atTop)
                overscroll(-dy);
        }
        break;
    }
    case QEvent::MouseButtonRelease:
        if (_dragging) {
            _dragging = false;
            scrollEnd();
        }
        break;
    case QEvent::Wheel: {
        auto* e = static_cast<QWheelEvent*>(event);
        // Trackpads report phases; a wheel turn past the top ends its gesture at once.
        const double dy = e->pixelDelta().isNull() ? e->angleDelta().y() / 8.0 * 3 : e->pixelDelta().y();
        // Without a pixel delta the angle is converted: a notch of 120 gives 120 / 8 * 3 = 45
        // pixels.
        if (atTop && dy > 0)
            overscroll(-dy);
        if (e->phase() == Qt::ScrollEnd || e->phase() == Qt::NoScrollPhase)
            scrollEnd();
        break;
    }
    default: break;
    }
    // The event is observed, not consumed, so the scroll area still handles it.
    return QWidget::eventFilter(watched, event);
}
