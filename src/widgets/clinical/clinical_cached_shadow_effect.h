#pragma once

#include <QColor>
#include <QGraphicsEffect>
#include <QPointF>
#include <QString>

#include <functional>

class QPainter;

// A soft drop shadow under a widget whose ground is opaque (a chip's pill), drawn from an
// image made once per look instead of blurring the widget again on every paint. The image
// holds the shadow and the ground over it, made with the toolkit's own drop shadow, so the
// widget looks as it does under QGraphicsDropShadowEffect; the widget paints only what lies
// on its ground while `drawsGround` is true. Widgets that look alike share one image.
class ClinicalCachedShadowEffect : public QGraphicsEffect {
    Q_OBJECT
public:
    // The ground as it is now: `key` names its look apart from its size (its colours), `paint`
    // paints it into a rectangle of the widget's size, `shadow` is the shadow's colour.
    struct Ground {
        QString key;
        QColor shadow;
        std::function<void(QPainter& painter, const QRectF& rect)> paint;
    };
    using GroundSource = std::function<Ground()>;

    ClinicalCachedShadowEffect(GroundSource ground, QPointF offset, double blurRadius, QObject* parent = nullptr);

    // True while the widget is being painted over the ground this effect drew.
    bool drawsGround() const { return _drawing; }
    QRectF boundingRectFor(const QRectF& rect) const override;

    // The images kept for all widgets (a bounded number of looks).
    static int cachedLooks();
    // Paints the shadow and the ground of `rect` (in the painter's coordinates) from the image
    // of that look, as the effect paints them under a widget of that place and size; false
    // when no image could be made.
    static bool paintGround(QPainter* painter, const Ground& ground, const QRectF& rect, QPointF offset, double blurRadius);

protected:
    void draw(QPainter* painter) override;

private:
    GroundSource _ground;
    QPointF _offset;
    double _blur;
    bool _drawing = false;
};
