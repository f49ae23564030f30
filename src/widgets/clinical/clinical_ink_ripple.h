#pragma once

#include <QColor>
#include <QObject>
#include <QPointF>
#include <QVariantAnimation>

class QPainter;
class QPainterPath;
class QWidget;

// The press feedback of tappable surfaces: a circle of ink that spreads from the press
// point and fades once the press ends. Off under reduced motion (the pressed overlay of the
// host still shows).
class ClinicalInkRipple : public QObject {
    Q_OBJECT
public:
    explicit ClinicalInkRipple(QWidget* host);

    void press(const QPointF& at);
    void release();
    void paint(QPainter* painter, const QPainterPath& clip, const QColor& color) const;
    // Nothing to paint: no press held and no ink left fading.
    bool isIdle() const { return !_held && (_opacity <= 0 || _spread <= 0); }

private:
    QWidget* _host;
    QPointF _origin;
    double _spread = 0;    // 0..1 of the farthest corner
    double _opacity = 0;   // 0..1
    bool _held = false;
    QVariantAnimation _grow;
    QVariantAnimation _fade;
};
