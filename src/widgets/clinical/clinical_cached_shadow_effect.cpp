/*
 * Paints a widget's ground and its blurred shadow from a shared image, then lets the widget draw
 * itself on top. The image is rendered through a temporary graphics scene the first time a look is
 * asked for and found by its key afterwards. Both the effect's draw and direct callers go through
 * paintGround.
 */
#include "widgets/clinical/clinical_cached_shadow_effect.h"

#include <QCache>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QPixmap>

#include <cmath>

namespace {

// Looks in use at once: a few tones, labels and palettes; a theme switch passes through
// many colours, and the oldest go first.
QCache<QString, QPixmap>& looks()
{
    // Images are inserted at the default cost of 1, so the limit counts images and not their
    // bytes.
    static QCache<QString, QPixmap> cache(96);
    return cache;
}

}  // namespace

ClinicalCachedShadowEffect::ClinicalCachedShadowEffect(GroundSource ground, QPointF offset, double blurRadius, QObject* parent)
    : QGraphicsEffect(parent), _ground(std::move(ground)), _offset(offset), _blur(blurRadius)
{
}

QRectF ClinicalCachedShadowEffect::boundingRectFor(const QRectF& rect) const
{
    // Covers the widget and its shadow. A 100 by 30 rectangle with offset (0, 4) and blur 12 gives
    // x from -12 to 112 and y from -8 to 46.
    return rect.united(rect.translated(_offset).adjusted(-_blur, -_blur, _blur, _blur));
}

int ClinicalCachedShadowEffect::cachedLooks()
{
    return int(looks().size());
}

bool ClinicalCachedShadowEffect::paintGround(QPainter* painter, const Ground& ground, const QRectF& rect, QPointF offset,
                                             double blurRadius)
{
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QRectF bounds = rect.united(rect.translated(offset).adjusted(-blurRadius, -blurRadius, blurRadius, blurRadius));
    // A found image is drawn without calling ground.paint, so ground.key has to change with
    // whatever else changes the painted ground.
    const QString key = ground.key + u'|' + QString::number(rect.width()) + u'x' + QString::number(rect.height()) + u'|' +
                        QString::number(ground.shadow.rgba(), 16) + u'|' + QString::number(dpr);
    QPixmap* image = looks().object(key);
    if (!image) {
        // The ground alone, then the toolkit's drop shadow of it, rendered once.
        QPixmap face(QSize(int(std::ceil(rect.width() * dpr)), int(std::ceil(rect.height() * dpr))));
        face.setDevicePixelRatio(dpr);
        face.fill(Qt::transparent);
        {
            QPainter p(&face);
            ground.paint(p, QRectF(QPointF(0, 0), rect.size()));
        }
        QGraphicsScene scene;
        QGraphicsPixmapItem* item = scene.addPixmap(face);
        item->setOffset(rect.topLeft());
        auto* shadow = new QGraphicsDropShadowEffect;
        shadow->setOffset(offset);
        shadow->setBlurRadius(blurRadius);
        shadow->setColor(ground.shadow);
        // The item takes ownership of the effect and the scene owns the item, so both go when the
        // scene leaves this block.
        item->setGraphicsEffect(shadow);
        image = new QPixmap(QSize(int(std::ceil(bounds.width() * dpr)), int(std::ceil(bounds.height() * dpr))));
        image->setDevicePixelRatio(dpr);
        image->fill(Qt::transparent);
        {
            QPainter p(image);
            scene.render(&p, QRectF(QPointF(0, 0), bounds.size()), bounds);
        }
        // The cache owns the image from here and is free to delete it, hence the new lookup
        // instead of the old pointer.
        looks().insert(key, image);
        image = looks().object(key);
    }
    if (!image)
        return false;
    painter->drawPixmap(bounds.topLeft(), *image);
    return true;
}

void ClinicalCachedShadowEffect::draw(QPainter* painter)
{
    const QRectF rect = sourceBoundingRect(Qt::LogicalCoordinates);
    if (!_ground || rect.isEmpty()) {
        drawSource(painter);
        return;
    }
    // The flag is up just during drawSource. If no image could be made it stays false, and the
    // widget paints its own ground.
    _drawing = paintGround(painter, _ground(), rect, _offset, _blur);
    drawSource(painter);
    _drawing = false;
}
