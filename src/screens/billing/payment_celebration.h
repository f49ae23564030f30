#pragma once

#include <QPointer>
#include <QSequentialAnimationGroup>
#include <QWidget>

class QVariantAnimation;

// The short celebration laid over a card when a bill is saved as paid: a ring in the
// signature colours grows from the card's centre and fades, then four short strokes of
// sheen flare out from the centre. It takes no input, follows the card's size, and emits
// `finished` once at the end of the flare. Both phases run on Qt's animation framework
// (eased out, cubic), so a test drives them with its own animation clock.
class PaymentCelebration : public QWidget {
    Q_OBJECT
public:
    enum class Phase { idle, ring, flare, done };

    // Covers `card` exactly; call `start` to play.
    explicit PaymentCelebration(QWidget* card);

    void start();
    Phase phase() const { return _phase; }
    // The eased progress of the running phase, 0 to 1.
    double progress() const { return _t; }
    int ringDurationMs() const { return _ringMs; }
    int flareDurationMs() const { return _flareMs; }
    // The ring's radius at progress `t` for a card of `size`: 0.7 of its longer side, kept
    // between 1 and 4,096, times t.
    static double ringRadius(const QSize& size, double t);

Q_SIGNALS:
    void finished();

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void enter(Phase phase, double t);

    QPointer<QWidget> _card;
    QSequentialAnimationGroup _group;
    QVariantAnimation* _ring = nullptr;
    QVariantAnimation* _flare = nullptr;
    Phase _phase = Phase::idle;
    double _t = 0;
    int _ringMs = 0;
    int _flareMs = 0;
};
