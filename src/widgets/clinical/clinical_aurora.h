#pragma once

#include <QColor>
#include <QDateTime>
#include <QList>
#include <QPixmap>
#include <QPointF>
#include <QPointer>
#include <QWidget>

#include <functional>

class QAbstractScrollArea;

// The soft background of coloured light behind every scaffold page. Four blooms follow the
// hour of the day and the theme's brightness; on the gem tier the light drifts against the
// page's scrolling (0.15 of the scroll position, clamped to ±120), on balanced it is drawn
// still, and on lite not at all. The blooms are rendered once per size and recipe into a
// cached layer, so scrolling only moves that layer.
class ClinicalAurora : public QWidget {
    Q_OBJECT
public:
    struct Bloom {
        QPointF alignment;
        double radiusFactor = 0;
        QColor color;
        double opacity = 0;
        bool operator==(const Bloom&) const = default;
    };

    explicit ClinicalAurora(QWidget* child = nullptr, QWidget* parent = nullptr);

    void setChild(QWidget* child);
    // Paints the theme's scaffold ground under the light as one opaque picture: what lies
    // beneath is then not painted first, and the light is copied onto the window rather than
    // blended over it. The pixels are those of the light drawn over that ground.
    void setPaintsGround(bool paints);
    bool paintsGround() const { return _paintsGround; }
    QWidget* child() const { return _child; }
    // Follows the scroll position of `area` (the page's own scroll view; nested ones are not
    // followed).
    void followScroll(QAbstractScrollArea* area);
    double parallaxOffset() const { return _offset; }
    void setScrollPosition(double position);

    // The clock the recipe reads; the system clock unless replaced (tests).
    static std::function<QDateTime()> now;
    static QList<Bloom> recipeAt(const QDateTime& time, bool dark);
    static QList<Bloom> recipeAtHour(int hour, bool dark);
    static constexpr double gemOverscan = 120.0;

    // The blooms as this aurora would paint them now (empty on lite).
    QList<Bloom> currentBlooms() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QPointer<QWidget> _child;
    double _offset = 0;
    bool _paintsGround = false;
    QPixmap _grounded;  // the layer over the ground, opaque
    QColor _groundedOn;
    QSize _groundedSize;  // the layer's size, overscan and recipe the grounded picture was made from
    double _groundedOverscan = 0;
    QList<Bloom> _groundedBlooms;
    mutable QPixmap _cache;
    mutable QList<Bloom> _cacheBlooms;
    mutable QSize _cacheSize;
};
