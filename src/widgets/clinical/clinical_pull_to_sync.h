#pragma once

#include <QFuture>
#include <QPointer>
#include <QWidget>

#include <functional>

class QAbstractScrollArea;

// Lets a page be pulled down past its top to start a sync: the pull is damped
// (0.6·x^0.85), arms at a damped 72 and, released while armed, runs the sync action. A cue
// along the top edge follows the pull. The page's own scroll area reports the pull: a mouse
// or touch drag, or the wheel, pushing past its top; the notifications can also be sent
// directly (overscroll, scrollEnd) by a page with its own gestures.
class ClinicalPullToSync : public QWidget {
    Q_OBJECT
public:
    using SyncAction = std::function<QFuture<void>()>;

    ClinicalPullToSync(QWidget* child, SyncAction onSync, bool enabled = true, QWidget* parent = nullptr);

    static double resist(double raw);
    static constexpr double armAt = 72.0;

    void setEnabled(bool enabled);
    bool isPullEnabled() const { return _enabled; }
    // The scroll area whose top edge is pulled (found in the child when not set).
    void setScrollArea(QAbstractScrollArea* area);

    // An overscroll of `amount` logical pixels (negative: pulled down past the top) from a
    // scrollable `depth` levels below the page (0: the page itself).
    void overscroll(double amount, int depth = 0);
    // The end of a scroll gesture.
    void scrollEnd(int depth = 0);

    double pull() const { return _pull; }
    double dampedPull() const { return resist(_pull); }
    bool isArmed() const { return _armed; }
    bool isSyncing() const { return _syncing; }
    QWidget* cue() const { return _cue; }
    QWidget* child() const { return _child; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool accepts(int depth) const;
    void refreshCue();

    QWidget* _child;
    SyncAction _onSync;
    bool _enabled;
    double _pull = 0;
    bool _armed = false;
    bool _syncing = false;
    QWidget* _cue;
    QPointer<QAbstractScrollArea> _area;
    bool _dragging = false;
    double _dragLast = 0;
};
