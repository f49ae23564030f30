#include "widgets/clinical/clinical_aurora.h"

#include "theme/app_theme.h"
#include "theme/clinical_tier.h"
#include "theme/tier_scope.h"

#include <QAbstractScrollArea>
#include <QPaintEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The last layer painted, shared by every aurora: each screen opened has an aurora of its own,
// of the window's size and the hour's blooms, and painting the gradients of a full window again
// for each took several milliseconds of every screen's first frame. Painting happens on the UI
// thread only.
struct SharedLayer {
    QSize size;
    double overscan = 0;
    QList<ClinicalAurora::Bloom> blooms;
    QPixmap pixmap;
};

SharedLayer& sharedLayer()
{
    static SharedLayer layer;
    return layer;
}

// The last layer painted over a ground, shared the same way. The light alone is not kept
// beside it: a grounded aurora draws only this picture, and a full window's layer held for
// nothing else was as large again.
struct SharedGround {
    QSize size;
    double overscan = 0;
    QList<ClinicalAurora::Bloom> blooms;
    QColor on;
    QPixmap pixmap;
};

SharedGround& sharedGround()
{
    static SharedGround ground;
    return ground;
}

}  // namespace

namespace {

QDateTime systemNow() { return QDateTime::currentDateTime(); }

// The hour of the local clock, read from the system clock and kept for the rest of the hour
// (and at most a minute, so that a change of the time zone shows soon): a page's ground is
// painted with every frame, and reading the local time each time is a time-zone conversion.
int systemLocalHour()
{
    static qint64 from = 1;
    static qint64 until = 0;
    static int hour = 0;
    const qint64 at = QDateTime::currentMSecsSinceEpoch();
    if (at < from || at >= until) {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(at).toLocalTime();
        hour = local.time().hour();
        const QDateTime nextHour(local.date(), QTime(hour, 0));
        from = at;
        until = std::min(nextHour.addSecs(3600).toMSecsSinceEpoch(), at + 60 * 1000);
    }
    return hour;
}

}  // namespace

std::function<QDateTime()> ClinicalAurora::now = &systemNow;

ClinicalAurora::ClinicalAurora(QWidget* child, QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (child)
        setChild(child);
}

void ClinicalAurora::setChild(QWidget* child)
{
    if (_child) {
        layout()->removeWidget(_child);
        _child->setParent(nullptr);
    }
    _child = child;
    if (child) {
        child->setObjectName(QStringLiteral("clinical-aurora-content"));
        layout()->addWidget(child);
    }
}

void ClinicalAurora::setPaintsGround(bool paints)
{
    _paintsGround = paints;
    setAttribute(Qt::WA_OpaquePaintEvent, paints);
    _grounded = QPixmap();
    _cache = QPixmap();
    update();
}

void ClinicalAurora::followScroll(QAbstractScrollArea* area)
{
    if (!area)
        return;
    connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int v) { setScrollPosition(v); });
}

void ClinicalAurora::setScrollPosition(double position)
{
    if (TierScope::of(this) != ClinicalTier::gem)
        return;
    const double offset = std::clamp(position * 0.15, -gemOverscan, gemOverscan);
    if (offset == _offset)
        return;
    _offset = offset;
    update();
}

QList<ClinicalAurora::Bloom> ClinicalAurora::recipeAt(const QDateTime& time, bool dark)
{
    return recipeAtHour(time.toLocalTime().time().hour(), dark);
}

QList<ClinicalAurora::Bloom> ClinicalAurora::recipeAtHour(int hour, bool dark)
{
    int column;
    if (hour >= 6 && hour <= 10)
        column = 0;
    else if (hour >= 11 && hour <= 16)
        column = 1;
    else if (hour >= 17 && hour <= 22)
        column = 2;
    else
        column = 3;
    struct Row {
        QPointF alignment;
        double radius;
        QRgb light;
        QRgb dark;
        double opacity[4];
    };
    static const Row rows[] = {
        {{-0.7, -1.2}, 0.55, 0xFF4F46E5, 0xFF818CF8, {0.12, 0.16, 0.12, 0.12}},
        {{0.7, -0.6}, 0.45, 0xFFE11D48, 0xFFF43F5E, {0.06, 0.06, 0.12, 0.045}},
        {{0.2, 1.2}, 0.6, 0xFF7C3AED, 0xFFC084FC, {0.08, 0.10, 0.16, 0.09}},
        {{0.85, -1.1}, 0.42, 0xFFD97706, 0xFFFBBF24, {0.16, 0.09, 0.06, 0.0675}},
    };
    QList<Bloom> blooms;
    for (const Row& row : rows) {
        Bloom b;
        b.alignment = row.alignment;
        b.radiusFactor = row.radius;
        b.color = QColor::fromRgba(dark ? row.dark : row.light);
        b.opacity = row.opacity[column] * (dark ? 0.75 : 1.0);
        blooms.append(b);
    }
    return blooms;
}

QList<ClinicalAurora::Bloom> ClinicalAurora::currentBlooms() const
{
    if (TierScope::of(this) == ClinicalTier::lite)
        return {};
    const bool dark = AppTheme::of(this).colorScheme.dark;
    // The system clock (not a clock put in its place) is read through the kept hour, and the
    // recipe of an hour and scheme is made once.
    QDateTime (*const* clock)() = now.target<QDateTime (*)()>();
    if (!clock || *clock != &systemNow)
        return recipeAt(now(), dark);
    static int keptHour = -1;
    static bool keptDark = false;
    static QList<Bloom> kept;
    const int hour = systemLocalHour();
    if (hour != keptHour || dark != keptDark) {
        kept = recipeAtHour(hour, dark);
        keptHour = hour;
        keptDark = dark;
    }
    return kept;
}

void ClinicalAurora::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
}

void ClinicalAurora::paintEvent(QPaintEvent* event)
{
    const QList<Bloom> blooms = currentBlooms();
    if (_paintsGround && AppTheme::of(this).scaffoldBackground.alpha() != 255) {
        // A ground that shows what lies beneath cannot be painted as an opaque picture.
        setPaintsGround(false);
        if (parentWidget())
            parentWidget()->update();
        return;
    }
    if (blooms.isEmpty()) {
        if (_paintsGround) {
            QPainter p(this);
            p.fillRect(rect(), AppTheme::of(this).scaffoldBackground);
        }
        return;
    }
    const ClinicalTier tier = TierScope::of(this);
    const double overscan = tier == ClinicalTier::gem ? gemOverscan : 0.0;
    // The layer covers the page plus the overscan above and below, so that drifting by up
    // to the clamp never shows its edge.
    const QSize layerSize(width(), height() + static_cast<int>(2 * overscan));
    const qreal dpr = devicePixelRatioF();
    const auto current = [&](const QPixmap& pixmap, const QSize& size, const QList<Bloom>& of) {
        return !pixmap.isNull() && size == layerSize && of == blooms && pixmap.devicePixelRatio() == dpr;
    };
    const QPointF at(0, -overscan - (tier == ClinicalTier::gem ? _offset : 0.0));
    // The light alone: this aurora's, the one last painted for the same size and recipe, or
    // painted now (kept, and shared, only where it is drawn as it is).
    const auto layer = [&](bool keep) {
        SharedLayer& shared = sharedLayer();
        if (current(_cache, _cacheSize, _cacheBlooms))
            return _cache;
        if (shared.overscan == overscan && current(shared.pixmap, shared.size, shared.blooms)) {
            if (keep) {
                _cache = shared.pixmap;
                _cacheSize = shared.size;
                _cacheBlooms = shared.blooms;
            }
            return shared.pixmap;
        }
        QPixmap painted(layerSize * dpr);
        painted.setDevicePixelRatio(dpr);
        painted.fill(Qt::transparent);
        QPainter lp(&painted);
        lp.setRenderHint(QPainter::Antialiasing);
        lp.setPen(Qt::NoPen);
        const double w = width();
        const double h = height();
        const double longest = std::max(w, h);
        lp.translate(0, overscan);
        for (const Bloom& b : blooms) {
            const double radius = longest * b.radiusFactor;
            const QPointF centre(w * (b.alignment.x() / 2 + 0.5), h * (b.alignment.y() / 2 + 0.5));
            QRadialGradient g(centre, radius);
            QColor inner = b.color;
            inner.setAlphaF(static_cast<float>(b.opacity));
            QColor outer = b.color;
            outer.setAlphaF(0);
            g.setColorAt(0.0, inner);
            g.setColorAt(0.7, outer);
            g.setColorAt(1.0, outer);
            lp.setBrush(g);
            lp.drawEllipse(centre, radius, radius);
        }
        lp.end();
        if (keep) {
            _cache = painted;
            _cacheSize = layerSize;
            _cacheBlooms = blooms;
            shared = SharedLayer{layerSize, overscan, blooms, painted};
        }
        return painted;
    };
    if (!_paintsGround) {
        const QPixmap light = layer(true);
        QPainter p(this);
        p.drawPixmap(at, light);
        return;
    }
    // The ground and the layer over it, made once per layer and ground: the same fill and the
    // same drawing of the layer as a ground painted beneath would give, done once.
    const QColor ground = AppTheme::of(this).scaffoldBackground;
    const auto groundedCurrent = [&](const QPixmap& pixmap, const QSize& size, double over,
                                     const QList<Bloom>& of, const QColor& on) {
        return over == overscan && on == ground && current(pixmap, size, of);
    };
    SharedGround& sharedOver = sharedGround();
    if (!groundedCurrent(_grounded, _groundedSize, _groundedOverscan, _groundedBlooms, _groundedOn)
        && groundedCurrent(sharedOver.pixmap, sharedOver.size, sharedOver.overscan, sharedOver.blooms, sharedOver.on)) {
        _grounded = sharedOver.pixmap;
        _groundedSize = sharedOver.size;
        _groundedOverscan = sharedOver.overscan;
        _groundedBlooms = sharedOver.blooms;
        _groundedOn = ground;
    }
    if (!groundedCurrent(_grounded, _groundedSize, _groundedOverscan, _groundedBlooms, _groundedOn)) {
        const QPixmap light = layer(false);
        _grounded = QPixmap(light.size());
        _grounded.setDevicePixelRatio(dpr);
        _grounded.fill(ground);
        QPainter gp(&_grounded);
        gp.drawPixmap(QPointF(0, 0), light);
        gp.end();
        _groundedSize = layerSize;
        _groundedOverscan = overscan;
        _groundedBlooms = blooms;
        _groundedOn = ground;
        sharedOver = SharedGround{layerSize, overscan, blooms, ground, _grounded};
        // A layer kept from painting without the ground is not drawn while the ground is.
        _cache = QPixmap();
    }
    // Copied rectangle by rectangle: under a clip of one rectangle the copy is a straight blit,
    // while a clip of several (the list, the header's chip and button of one answer) sends every
    // pixel through the painter's span pipeline.
    QPainter p(this);
    for (const QRect& r : event->region()) {
        p.setClipRect(r);
        p.drawPixmap(at, _grounded);
    }
}
