/*
 * Turns one saved payment into a two-step animation with a plain state machine: idle, ring, flare,
 * done. `start` enters the ring and runs a sequential group, whose two animations pass their eased
 * values to `enter`. That method stores the phase and progress and asks for a repaint, and
 * `paintEvent` draws from those two values alone. The end of the group sets the done phase, which
 * paints nothing, and then emits `finished`.
 */
#include "screens/billing/payment_celebration.h"

#include "theme/app_motion.h"
#include "theme/clinical_colors.h"
#include "theme/clinical_prism.h"

#include <QConicalGradient>
#include <QEasingCurve>
#include <QEvent>
#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>

namespace {

constexpr double kRingOpacity = 0.45;
constexpr double kFlareOpacity = 0.8;
constexpr double kFlareStart = 6.0;
constexpr double kFlareReach = 32.0;

}  // namespace

PaymentCelebration::PaymentCelebration(QWidget* card) : QWidget(card), _card(card)
{
    setObjectName(QStringLiteral("payment-celebration"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    if (card) {
        setGeometry(card->rect());
        card->installEventFilter(this);
    }
    _ringMs = AppMotion::sweepFor(card);
    _flareMs = AppMotion::standardFor(card);
    const auto phase = [this](Phase which, int duration) {
        auto* a = new QVariantAnimation(&_group);
        a->setStartValue(0.0);
        a->setEndValue(1.0);
        // A duration of 0 is raised to 1 ms, so the phase still takes its turn in the group.
        // `ringDurationMs` and `flareDurationMs` keep returning the unraised numbers.
        a->setDuration(std::max(1, duration));
        a->setEasingCurve(QEasingCurve::OutCubic);
        connect(a, &QVariantAnimation::valueChanged, this, [this, which](const QVariant& v) { enter(which, v.toDouble()); });
        _group.addAnimation(a);
        return a;
    };
    _ring = phase(Phase::ring, _ringMs);
    _flare = phase(Phase::flare, _flareMs);
    connect(&_group, &QAbstractAnimation::finished, this, [this] {
        // The state is settled before the signal goes out, so a listener that reads `phase` and
        // `progress` gets done and 1.
        _phase = Phase::done;
        _t = 1;
        update();
        Q_EMIT finished();
    });
}

void PaymentCelebration::start()
{
    // Plays once per object: a second call does nothing, whether during the run or after it.
    if (_phase != Phase::idle)
        return;
    raise();
    show();
    // Sets the phase at once, so `phase` answers ring even before the group delivers a value.
    enter(Phase::ring, 0);
    _group.start();
}

double PaymentCelebration::ringRadius(const QSize& size, double t)
{
    // A card of 400 by 200 gives 280 at the end and 140 at t = 0.5. The lower bound makes an empty
    // card end at 1.
    const double longer = std::max(size.width(), size.height());
    return std::clamp(longer * 0.7, 1.0, 4096.0) * t;
}

void PaymentCelebration::enter(Phase phase, double t)
{
    // The flare's first value arrives while the ring is ending: the later phase wins.
    if (_phase == Phase::done || (_phase == Phase::flare && phase == Phase::ring))
        return;
    _phase = phase;
    _t = t;
    update();
}

bool PaymentCelebration::eventFilter(QObject* watched, QEvent* event)
{
    // The overlay is a child of the card and no layout places it here, so it has to copy each new
    // size itself.
    if (watched == _card && event->type() == QEvent::Resize)
        setGeometry(_card->rect());
    return QWidget::eventFilter(watched, event);
}

void PaymentCelebration::paintEvent(QPaintEvent*)
{
    if (_t <= 0 || (_phase != Phase::ring && _phase != Phase::flare))
        return;
    // The floating-point rectangle keeps half pixels: a width of 101 centres at 50.5.
    const QPointF centre = QRectF(rect()).center();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (_phase == Phase::ring) {
        const double opacity = (1 - _t) * kRingOpacity;
        if (opacity <= 0)
            return;
        // A sweep around the centre through the three signature colours, closed by the first.
        QList<QColor> stops = ClinicalPrism::stopsOf(this);
        stops.append(stops.first());
        QConicalGradient sweep(centre, 0);
        // With four stops the positions are 1, 2/3, 1/3 and 0, so the same colour sits at both
        // ends and the sweep shows no seam.
        for (qsizetype i = 0; i < stops.size(); ++i) {
            QColor c = stops[i];
            c.setAlphaF(static_cast<float>(c.alphaF() * opacity));
            // Qt sweeps anticlockwise; positions run the other way for a clockwise ring.
            sweep.setColorAt(1.0 - static_cast<double>(i) / (stops.size() - 1), c);
        }
        const double radius = ringRadius(size(), _t);
        p.setPen(QPen(QBrush(sweep), 2.0));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(centre, radius, radius);
        return;
    }
    const double opacity = (1 - _t) * kFlareOpacity;
    if (opacity <= 0)
        return;
    p.setPen(QPen(ClinicalColors::withOpacity(ClinicalColors::of(this).sheen, opacity), 1.0));
    const double from = kFlareStart;
    // At t = 0.5 each stroke runs from 6 to 22 units off the centre, at opacity 0.4.
    const double to = kFlareStart + kFlareReach * _t;
    const QPointF directions[] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    for (const QPointF& d : directions)
        p.drawLine(centre + d * from, centre + d * to);
}
