/*
 * Draws the logo with QPainter, both as a widget and, through the static paint, on a painter
 * supplied by the caller. The widget's paintEvent passes its current size to that same routine, so
 * both routes give the same drawing. Each paint builds the glow in an off-screen image, blurs it
 * in two one-dimensional passes, and then lays the ring and the cross over it. The measures are
 * fractions of half the width, apart from the blur and its margin, which are fixed in pixels.
 */
#include "widgets/clinical/brand_logo.h"

#include "widgets/clinical/clinical_accessibility.h"

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {
const QColor kIndigo = QColor::fromRgba(0xFF4338CA);
const QColor kBlue = QColor::fromRgba(0xFF075985);

// A separable Gaussian blur of an ARGB image (premultiplied), sigma in pixels.
QImage blurred(const QImage& source, double sigma)
{
    // The kernel reaches three sigmas each way, where the weights are close to zero: sigma 8 gives
    // radius 24 and 49 weights.
    const int radius = int(std::ceil(sigma * 3));
    QList<double> kernel;
    double sum = 0;
    for (int i = -radius; i <= radius; ++i) {
        const double w = std::exp(-(i * i) / (2 * sigma * sigma));
        kernel.append(w);
        sum += w;
    }
    // Weights that sum to 1 leave a uniform area unchanged; without this step the blur would
    // brighten or darken the image.
    for (double& w : kernel)
        w /= sum;
    QImage a = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // The new image starts with undefined pixels, which is harmless because the first pass writes
    // each of them before the second reads any.
    QImage b(a.size(), a.format());
    const auto pass = [&](const QImage& in, QImage& out, bool horizontal) {
        for (int y = 0; y < in.height(); ++y) {
            for (int x = 0; x < in.width(); ++x) {
                double acc[4] = {0, 0, 0, 0};
                for (int k = -radius; k <= radius; ++k) {
                    // Samples beyond an edge repeat the border pixel, so the weights still sum to
                    // 1 there.
                    const int sx = horizontal ? std::clamp(x + k, 0, in.width() - 1) : x;
                    const int sy = horizontal ? y : std::clamp(y + k, 0, in.height() - 1);
                    const QRgb px = reinterpret_cast<const QRgb*>(in.constScanLine(sy))[sx];
                    const double w = kernel[k + radius];
                    acc[0] += w * qAlpha(px);
                    acc[1] += w * qRed(px);
                    acc[2] += w * qGreen(px);
                    acc[3] += w * qBlue(px);
                }
                reinterpret_cast<QRgb*>(out.scanLine(y))[x] =
                    qRgba(int(std::lround(acc[1])), int(std::lround(acc[2])), int(std::lround(acc[3])), int(std::lround(acc[0])));
            }
        }
    };
    // A pass cannot write into its own input, since later pixels still need their unblurred
    // neighbours; the two images swap roles and the result ends in the first.
    pass(a, b, true);
    pass(b, a, false);
    return a;
}
} // namespace

BrandLogo::BrandLogo(double size, QWidget* parent) : QWidget(parent), _size(size)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
    ClinicalAccessibility::mark(this, QAccessible::Graphic, QStringLiteral("Halvyra"));
}

QSize BrandLogo::sizeHint() const
{
    const int s = int(std::ceil(_size));
    return QSize(s, s);
}

void BrandLogo::paint(QPainter* painter, double width, double height)
{
    // The width alone sets the scale, while the height only centres the mark vertically.
    const double r = width / 2;
    const QPointF c(width / 2, height / 2);
    const QRectF square(c.x() - r, c.y() - r, 2 * r, 2 * r);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);

    // The glow sits under the mark, blurred over an image of the box.
    const int margin = 24;
    // The margin equals the blur's reach of 24 pixels, and drawing the image at minus the margin
    // puts the glow back on the box's centre.
    QImage glow(int(std::ceil(width)) + 2 * margin, int(std::ceil(height)) + 2 * margin, QImage::Format_ARGB32_Premultiplied);
    glow.fill(Qt::transparent);
    {
        QPainter g(&glow);
        g.setRenderHint(QPainter::Antialiasing);
        QColor glowColor = kIndigo;
        glowColor.setAlphaF(0.15f);
        g.setPen(Qt::NoPen);
        g.setBrush(glowColor);
        g.drawEllipse(c + QPointF(margin, margin), 0.2 * r, 0.2 * r);
    }
    painter->drawImage(QPointF(-margin, -margin), blurred(glow, 8));

    QLinearGradient diagonal(square.topLeft(), square.bottomRight());
    diagonal.setColorAt(0, kIndigo);
    diagonal.setColorAt(1, kBlue);
    painter->setPen(QPen(QBrush(diagonal), 0.06 * r));
    painter->setBrush(Qt::NoBrush);
    painter->drawEllipse(c, 0.88 * r, 0.88 * r);

    QLinearGradient vertical(QPointF(c.x(), square.top()), QPointF(c.x(), square.bottom()));
    vertical.setColorAt(0, kIndigo);
    vertical.setColorAt(1, kBlue);
    const double thick = 0.36 * r;
    const double corner = 0.35 * thick;
    QPainterPath cross;
    cross.addRoundedRect(QRectF(c.x() - r / 2, c.y() - thick / 2, r, thick), corner, corner);
    cross.addRoundedRect(QRectF(c.x() - thick / 2, c.y() - r / 2, thick, r), corner, corner);
    // The two bars overlap in the middle; the default odd-even rule would leave a hole there.
    cross.setFillRule(Qt::WindingFill);
    painter->setPen(Qt::NoPen);
    painter->fillPath(cross, vertical);
    painter->restore();
}

void BrandLogo::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    BrandLogo::paint(&p, width(), height());
}
