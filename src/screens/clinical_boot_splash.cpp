/*
 * Draws a fixed mark above a moving bar, centred between two equal stretches on a flat background.
 * Theme colours are looked up during each paint, so a repaint picks up the palette in force at
 * that moment. Only the bar moves: its looping animation requests a repaint on each new value, and
 * the paint reads the current value back. The parts are created with Qt parents, which delete them
 * together with the splash.
 */
#include "screens/clinical_boot_splash.h"

#include "theme/app_theme.h"
#include "theme/clinical_prism.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace {

// The brand mark: a rounded square in the signature gradient holding a white cross.
class BrandMark final : public QWidget {
public:
    explicit BrandMark(QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("brand-logo"));
        setFixedSize(72, 72);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // One pixel is kept free on each side so the smoothed edge is not cut off by the widget's
        // border; the 72-pixel widget leaves a 70-pixel square.
        const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
        QPainterPath square;
        square.addRoundedRect(r, 18, 18);
        p.fillPath(square, ClinicalPrism::signature(this, r));
        // For the 70-pixel square the arm is 11.2 thick, and each bar of the cross is 42 long.
        const double arm = r.width() * 0.16;
        const QPointF c = r.center();
        QPainterPath cross;
        cross.addRoundedRect(QRectF(c.x() - arm / 2, c.y() - r.height() * 0.3, arm, r.height() * 0.6), arm / 3, arm / 3);
        cross.addRoundedRect(QRectF(c.x() - r.width() * 0.3, c.y() - arm / 2, r.width() * 0.6, arm), arm / 3, arm / 3);
        // The two bars overlap in the centre. Under the default odd-even rule that overlap would
        // count as outside and show the gradient through it.
        cross.setFillRule(Qt::WindingFill);
        p.fillPath(cross, Qt::white);
    }
};

// An indeterminate linear progress bar: a segment in the accent sliding over the soft track.
class IndeterminateBar final : public QWidget {
public:
    explicit IndeterminateBar(QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("boot-progress"));
        setFixedSize(96, 3);
        _animation = new QVariantAnimation(this);
        _animation->setStartValue(0.0);
        _animation->setEndValue(1.0);
        _animation->setDuration(1400);
        _animation->setLoopCount(-1);
        connect(_animation, &QVariantAnimation::valueChanged, this, [this] { update(); });
        _animation->start();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const ClinicalColors colors = ClinicalColors::of(this);
        const QRectF r = rect();
        p.setPen(Qt::NoPen);
        p.setBrush(colors.accentSoft);
        p.drawRoundedRect(r, 1.5, 1.5);
        const double t = _animation->currentValue().toDouble();
        const double segment = r.width() * 0.4;
        // The segment is 38.4 wide on the 96-pixel bar, so x runs from -38.4 (just off the left)
        // to 96 (just off the right). Both ends of the loop are out of view, which hides the jump
        // back to the start.
        const double x = -segment + t * (r.width() + segment);
        p.setClipRect(r);
        p.setBrush(colors.accent);
        p.drawRoundedRect(QRectF(x, 0, segment, r.height()), 1.5, 1.5);
    }

private:
    QVariantAnimation* _animation;
};

}  // namespace

ClinicalBootSplash::ClinicalBootSplash(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("clinical-boot-splash"));
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    layout->addWidget(new BrandMark(this), 0, Qt::AlignHCenter);
    layout->addSpacing(20);
    layout->addWidget(new IndeterminateBar(this), 0, Qt::AlignHCenter);
    layout->addStretch(1);
}

void ClinicalBootSplash::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), ClinicalColors::of(this).canvas);
}
