/*
 * Draws a rounded panel around one child, with an optional tone line above it, that acts as a
 * button once a tap action is set. Setters store their value and refresh what depends on it: the
 * tone line, the border fade or the semantics. The controller created by setOnTap follows the
 * pointer between 0 and 1 and feeds both the glow and the prism edge. Painting takes one of two
 * ways: a card at rest copies a picture shared by cards of the same look, and other states are
 * stroked afresh.
 */
#include "widgets/clinical/clinical_card.h"

#include "widgets/clinical/clinical_focus_ring.h"
#include "theme/app_motion.h"
#include "theme/app_theme.h"
#include "theme/clinical_prism.h"
#include "theme/motion_controller.h"
#include "widgets/clinical/clinical_accessibility.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_ink_ripple.h"
#include "widgets/clinical/clinical_surface_painters.h"
#include "widgets/clinical/prism_edge_painter.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QGraphicsDropShadowEffect>
#include <QGraphicsEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPixmapCache>
#include <QVBoxLayout>

#include <algorithm>
#include <bit>
#include <cmath>

ClinicalCard::ClinicalCard(QWidget* child, QWidget* parent) : QWidget(parent), _ripple(new ClinicalInkRipple(this))
{
    _layout = new QVBoxLayout(this);
    _layout->setContentsMargins(16, 16, 16, 16);
    _layout->setSpacing(0);

    // The tone line is made when a tone first asks for it (most cards are neutral, and a long
    // list holds hundreds of cards).
    _slot = new QVBoxLayout();
    _slot->setContentsMargins(0, 0, 0, 0);
    _slot->setSpacing(0);
    _layout->addLayout(_slot);
    // Takes up spare height so that the child stays at the top; setExpandChild moves this stretch
    // to the slot.
    _layout->addStretch(1);
    init(child);
}

// Makes neither _layout nor _slot, so setChild, setPadding and the tone line have no effect on
// such a card, and whoever builds it places the contents.
ClinicalCard::ClinicalCard(SelfLaidOut, QWidget* parent) : QWidget(parent), _ripple(new ClinicalInkRipple(this))
{
    init(nullptr);
}

void ClinicalCard::init(QWidget* child)
{
    setAttribute(Qt::WA_Hover);
    setMinimumHeight(48);
    _borderAnimation.setStartValue(0.0);
    _borderAnimation.setEndValue(1.0);
    _borderAnimation.setDuration(borderAnimationMs);
    connect(&_borderAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        _borderT = v.toDouble();
        update();
    });
    // Both ends of the fade start out equal, so the first paint shows the right border whatever
    // _borderT is.
    _borderTo = _borderFrom = BorderState{_selected, _tone};
    rebuildToneLine();
    if (child)
        setChild(child);
    updateSemantics();
}

void ClinicalCard::setChild(QWidget* child)
{
    if (_child == child || !_slot)
        return;
    if (_child) {
        _slot->removeWidget(_child);
        // The former child is detached, not deleted: from here the card no longer destroys it, and
        // its lifetime is the caller's concern.
        _child->setParent(nullptr);
    }
    _child = child;
    if (child)
        _slot->addWidget(child);
}

void ClinicalCard::setPadding(const QMargins& padding)
{
    if (_layout)
        _layout->setContentsMargins(padding);
}

void ClinicalCard::setTone(ClinicalCardTone tone)
{
    _tone = tone;
    rebuildToneLine();
    updateBorder(true);
}

void ClinicalCard::setTitle(const QString& title)
{
    _title = title;
    rebuildToneLine();
}

void ClinicalCard::setSelected(bool selected)
{
    if (_selected == selected)
        return;
    _selected = selected;
    updateBorder(true);
    updateSemantics();
}

// Switches the card between panel and button. An empty function takes away focus, the hand cursor,
// the hover controller and the glow.
void ClinicalCard::setOnTap(std::function<void()> onTap)
{
    _onTap = std::move(onTap);
    if (_onTap) {
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        // Kept when one action replaces another, so a hover in progress is not interrupted and the
        // signal is connected once.
        if (!_caustic) {
            _caustic = new MotionController(this);
            connect(_caustic, &MotionController::valueChanged, this, [this] {
                updateHoverShadow();
                update();
            });
        }
    } else {
        setFocusPolicy(Qt::NoFocus);
        unsetCursor();
        delete _caustic;
        _caustic = nullptr;
        // This deletes the glow, so _glow is cleared right after it, and the inner effects that
        // were held off for the glow come back on.
        setGraphicsEffect(nullptr);
        _glow = nullptr;
        holdInnerEffects(false);
    }
    updateSemantics();
    update();
}

void ClinicalCard::setSemanticLabel(const QString& label)
{
    _semanticLabel = label;
    updateSemantics();
}

void ClinicalCard::setExpandChild(bool expand)
{
    _expandChild = expand;
    if (!_layout)
        return;
    // The slot's index is 0 without a tone line and 1 with one, so it is looked up. The item after
    // it is the trailing stretch, and exactly one of the two gets the spare height.
    const int slot = _layout->indexOf(_slot);
    _layout->setStretch(slot, expand ? 1 : 0);
    _layout->setStretch(slot + 1, expand ? 0 : 1);
}

bool ClinicalCard::showsToneLine() const
{
    return _tone != ClinicalCardTone::neutral && _layout;
}

QString ClinicalCard::toneLineText() const
{
    if (!showsToneLine())
        return QString();
    if (!_title.isEmpty())
        return _title;
    return ClinicalCardPresentation::of(_tone, ClinicalColors::of(this)).label;
}

void ClinicalCard::rebuildToneLine()
{
    const ClinicalCardTone tone = _tone;
    // Once made, the line is kept and merely hidden when the tone returns to neutral. A neutral
    // card that never had a tone gets no extra widgets.
    if (!_toneLine) {
        if (!showsToneLine() || !_layout)
            return;
        _toneLine = new QWidget(this);
        auto* line = new QHBoxLayout(_toneLine);
        line->setContentsMargins(0, 0, 0, 12);
        line->setSpacing(8);
        _toneIcon = new ClinicalIconView(ClinicalIcon::infoOutline, 18, nullptr, _toneLine);
        _toneLabel = new ClinicalTextLabel(QString(), nullptr, _toneLine);
        line->addWidget(_toneIcon, 0, Qt::AlignTop);
        line->addWidget(_toneLabel, 1);
        _layout->insertWidget(0, _toneLine);
    }
    _toneLine->setVisible(showsToneLine());
    // The icon is fetched with the light palette whatever the theme. The colours come from the
    // functions set below, which receive the palette as an argument, so they can follow a theme
    // change. They capture the tone by value and are therefore set again on each change of tone.
    _toneIcon->setIcon(ClinicalCardPresentation::of(tone, ClinicalColors::light()).icon);
    _toneIcon->setColorRole([tone](const ClinicalColors& c) { return ClinicalCardPresentation::of(tone, c).foreground; });
    _toneLabel->setText(toneLineText());
    _toneLabel->setStyleResolver([tone](const AppTheme& t) {
        return t.textTheme.labelMedium.withColor(ClinicalCardPresentation::of(tone, t.colors).foreground);
    });
}

ClinicalCard::Border ClinicalCard::borderFor(const BorderState& state) const
{
    const ClinicalColors c = ClinicalColors::of(this);
    if (state.selected)
        return Border{c.accent, 1.6};
    return Border{ClinicalCardPresentation::of(state.tone, c).border, 1.0};
}

// Begins a fade to the border of the current selection and tone. The ends are stored as states and
// not as colours, so borderFor looks the colours up in the palette in force at each paint.
void ClinicalCard::updateBorder(bool animate)
{
    // A fade cut short restarts from the nearer end, since a mix of two states cannot be stored.
    // At 0.7 the new fade starts from the state it was heading for, at 0.3 from the one it was
    // leaving.
    _borderFrom = _borderT >= 0.5 ? _borderTo : _borderFrom;
    _borderTo = BorderState{_selected, _tone};
    _borderAnimation.stop();
    // A hidden card takes its new border at once, as nobody would see the fade.
    if (!animate || AppMotion::isReduced(this) || !isVisible()) {
        _borderT = 1.0;
        update();
        return;
    }
    _borderT = 0.0;
    _borderAnimation.start();
}

QColor ClinicalCard::borderColor() const
{
    return ClinicalColors::lerpColor(borderFor(_borderFrom).color, borderFor(_borderTo).color, _borderT);
}

double ClinicalCard::borderWidth() const
{
    const double from = borderFor(_borderFrom).width;
    // From an unselected card's 1.0 to a selected one's 1.6, halfway through the fade the width is
    // 1.3.
    return from + (borderFor(_borderTo).width - from) * _borderT;
}

QColor ClinicalCard::groundColor() const
{
    const ClinicalColors c = ClinicalColors::of(this);
    return _selected ? c.accentSoft : ClinicalCardPresentation::of(_tone, c).ground;
}

double ClinicalCard::hoverValue() const
{
    // Clamped because the value scales the glow's alpha and the prism's opacity, which have to
    // stay in range. A card without a tap action has no controller and reads 0.
    return _caustic ? std::clamp(_caustic->value(), 0.0, 1.0) : 0.0;
}

double ClinicalCard::prismOpacity() const
{
    // A tappable card shows 0.15 at rest, 0.275 halfway into the hover and 0.40 when fully
    // hovered.
    return isInteractive() ? 0.15 + 0.25 * hoverValue() : 0.0;
}

// Runs on each step of the hover controller: creates the glow on the first step above 0, recolours
// it on the way and removes it again at 0.
void ClinicalCard::updateHoverShadow()
{
    const double v = hoverValue();
    // Removed, not made transparent: an installed effect makes Qt render the card and its children
    // through an offscreen pixmap at each repaint.
    if (v <= 0) {
        if (_glow) {
            setGraphicsEffect(nullptr);
            _glow = nullptr;
            holdInnerEffects(false);
        }
        return;
    }
    if (!_glow) {
        // Done once per glow, before the card's own effect is installed; the branch above releases
        // them again.
        holdInnerEffects(true);
        // Owned by the card through setGraphicsEffect, not as a child object: the glow goes
        // the moment the pointer leaves, which can be in the middle of Qt hiding the card's
        // children (a page pushed over it, with reduced motion), and a child object deleted
        // there is one Qt still walks over.
        _glow = new QGraphicsDropShadowEffect;
        _glow->setOffset(0, 6);
        _glow->setBlurRadius(24);
        setGraphicsEffect(_glow);
    }
    QColor glow = ClinicalColors::of(this).hoverGlow;
    // The theme's own alpha is scaled, so a glow colour with alpha 0.3 reaches 0.15 at half hover
    // and its full strength at 1.
    glow.setAlphaF(static_cast<float>(glow.alphaF() * v));
    _glow->setColor(glow);
}

// Turns off the enabled effects of all descendants, or turns those same ones on again.
void ClinicalCard::holdInnerEffects(bool hold)
{
    if (hold) {
        for (QWidget* inner : findChildren<QWidget*>()) {
            QGraphicsEffect* effect = inner->graphicsEffect();
            // An effect that is already off is not recorded, so the release does not switch on
            // something its owner had disabled.
            if (effect && effect->isEnabled()) {
                effect->setEnabled(false);
                _heldEffects.append(effect);
            }
        }
        return;
    }
    // The list holds guarded pointers because an inner widget and its effect may be deleted while
    // the card is hovered; such entries read null and are skipped.
    for (const QPointer<QGraphicsEffect>& effect : std::as_const(_heldEffects))
        if (effect)
            effect->setEnabled(true);
    _heldEffects.clear();
}

// Has to follow changes of the tap action, the selection and the label. A card that cannot be
// tapped is announced as a group and gets no selected state at all, which is different from being
// not selected.
void ClinicalCard::updateSemantics()
{
    if (isInteractive()) {
        ClinicalAccessibility::mark(this, QAccessible::Button, _semanticLabel, !_semanticLabel.isEmpty());
        ClinicalAccessibility::setSelected(this, _selected);
    } else {
        ClinicalAccessibility::mark(this, QAccessible::Grouping, _semanticLabel, false);
        ClinicalAccessibility::setSelected(this, std::nullopt);
    }
}

void ClinicalCard::activate()
{
    if (_onTap) {
        // Called from a copy, because the tap may replace _onTap or delete the card while the
        // function runs.
        std::function<void()> tap = _onTap;
        tap();
    }
}

namespace {

// The card's surface at rest (ground, outline, facet rim and, on a tappable card, the prism
// edge) as painted for one size and set of colours.
void paintSurface(QPainter& p, const QRectF& r, const QColor& ground, const QColor& border, double bw,
                  const ClinicalColors& c, bool interactive, bool dark, double prismOpacity)
{
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(r, ClinicalCard::radius, ClinicalCard::radius);
    p.fillPath(shape, ground);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(border, bw));
    // The pen straddles its path, so the outline is drawn half its width inside the edge. At 1.6
    // the rectangle moves in by 0.8 on each side and the corner radius drops by the same 0.8.
    const QRectF borderRect = r.adjusted(bw / 2, bw / 2, -bw / 2, -bw / 2);
    p.drawRoundedRect(borderRect, ClinicalCard::radius - bw / 2, ClinicalCard::radius - bw / 2);
    // The rim of light and shade runs just inside the outline: stroked over it, the light
    // palette's near-white upper half would wash out the top half of the outline and leave
    // it broken at the card's middle.
    ClinicalSurfacePainters::paintFacet(&p, r.adjusted(bw, bw, -bw, -bw), ClinicalCard::radius - bw, c.sheen, c.facetShadow);
    if (interactive)
        PrismEdgePainter::paint(&p, r, ClinicalCard::radius, ClinicalPrism::stopsFor(dark), prismOpacity, 1.0);
}

// The part of a card's picture inside `inset` device pixels from each edge, when every pixel of
// it is the same opaque colour (none otherwise).
struct OpaqueInside {
    QRect rect;
    QColor color;
};

// Tests the core of the picture first and then widens it. Returns an empty rectangle, on which the
// caller copies the whole picture, when the card is too small for a core or the core is
// translucent or of mixed colours.
OpaqueInside opaqueInsideOf(const QImage& picture, int inset)
{
    // Gives four bytes per pixel, so the rows can be read as QRgb below. For an opaque pixel the
    // premultiplied value equals the plain colour.
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QRect rect = image.rect().adjusted(inset, inset, -inset, -inset);
    if (rect.width() <= 0 || rect.height() <= 0)
        return {};
    // The corner pixel of the core sets the colour the others are compared with. Opacity is
    // required because the caller fills this part instead of copying it.
    const QRgb first = image.pixel(rect.topLeft());
    if (qAlpha(first) != 255)
        return {};
    const auto rowIs = [&](int y, int left, int right) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = left; x <= right; ++x)
            if (line[x] != first)
                return false;
        return true;
    };
    const auto columnIs = [&](int x, int top, int bottom) {
        for (int y = top; y <= bottom; ++y)
            if (reinterpret_cast<const QRgb*>(image.constScanLine(y))[x] != first)
                return false;
        return true;
    };
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        if (!rowIs(y, rect.left(), rect.right()))
            return {};
    // Between the corners, the rims are the same colour too but for their outer few pixels (the
    // outline and the rim of light): the rectangle grows over them, so that only those pixels and
    // the corners are copied.
    QRect grown = rect;
    // Each step adds a row or column after all its pixels have matched. The columns are tested
    // over the height already gained by the rows, so the grown rectangle is still one colour
    // throughout. The bounds checks keep the reads inside the image.
    while (grown.top() > 0 && rowIs(grown.top() - 1, grown.left(), grown.right()))
        grown.setTop(grown.top() - 1);
    while (grown.bottom() < image.height() - 1 && rowIs(grown.bottom() + 1, grown.left(), grown.right()))
        grown.setBottom(grown.bottom() + 1);
    while (grown.left() > 0 && columnIs(grown.left() - 1, grown.top(), grown.bottom()))
        grown.setLeft(grown.left() - 1);
    while (grown.right() < image.width() - 1 && columnIs(grown.right() + 1, grown.top(), grown.bottom()))
        grown.setRight(grown.right() + 1);
    return {grown, QColor::fromRgb(first)};
}

}  // namespace

void ClinicalCard::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = AppTheme::of(this);
    const ClinicalColors& c = theme.colors;
    const QRectF r = QRectF(rect());
    const QColor ground = groundColor();
    const QColor border = borderColor();
    const double bw = borderWidth();
    const bool dark = theme.colorScheme.dark;
    const double prism = prismOpacity();
    QPainter p(this);
    // A card at rest is the same picture for every card of its size and colours: the strokes
    // of its outline and rims are most of a list's paint, so the picture is made once and
    // copied. Whole device pixels only, so that the copy lands where the strokes would.
    const double dpr = devicePixelRatioF();
    // Each condition rules out something the shared picture lacks: a shade, the focus ring, ink, a
    // stronger prism edge or a border halfway through its fade.
    const bool atRest = !_pressed && !hasFocus() && !underMouse() && hoverValue() <= 0 && _ripple->isIdle()
                        && _borderAnimation.state() != QAbstractAnimation::Running;
    if (atRest && dpr == std::floor(dpr) && !r.isEmpty()) {
        // The key has to hold every input of paintSurface, or two different cards would share a
        // picture. Widths and opacities go in as their exact bits, since a rounded decimal could
        // make two values look equal. The interactive field is 0 for a plain card, 1 for light and
        // 2 for dark, because brightness matters just for the prism edge.
        const QString key = QStringLiteral("clinical-card:%1x%2@%3:%4:%5:%6:%7:%8:%9")
                                .arg(width())
                                .arg(height())
                                .arg(int(dpr))
                                .arg(ground.rgba(), 0, 16)
                                .arg(border.rgba(), 0, 16)
                                .arg(std::bit_cast<quint64>(bw), 0, 16)
                                .arg(QString::number(c.sheen.rgba(), 16) + u'/' + QString::number(c.facetShadow.rgba(), 16))
                                .arg(isInteractive() ? (dark ? 2 : 1) : 0)
                                .arg(std::bit_cast<quint64>(prism), 0, 16);
        QPixmap surface;
        // Inside its rims a card is one opaque colour: that part is filled, and only the picture's
        // rims are copied (a list's cards are mostly inside).
        static QHash<QString, OpaqueInside> insides;
        // The pixmap cache may drop a picture at any time. It is then painted again and its inside
        // measured again, which replaces the old entry under the same key.
        if (!QPixmapCache::find(key, &surface)) {
            surface = QPixmap((r.size() * dpr).toSize());
            surface.setDevicePixelRatio(dpr);
            surface.fill(Qt::transparent);
            QPainter q(&surface);
            paintSurface(q, r, ground, border, bw, c, isInteractive(), dark, prism);
            // Painting has to be finished before the pixmap is shared with the cache and read back
            // as an image.
            q.end();
            QPixmapCache::insert(key, surface);
            // Bounds the table. Clearing it may forget the inside of a picture that is still
            // cached; such a card copies the whole picture, which looks the same.
            if (insides.size() >= 256)
                insides.clear();
            // The core starts beyond the rounded corner, the outline and 2 more units, converted
            // to device pixels and rounded up so that no curved pixel falls into it.
            insides.insert(key, opaqueInsideOf(surface.toImage(), int(std::ceil((radius + bw + 2) * dpr))));
        }
        const auto inside = insides.constFind(key);
        if (inside == insides.cend() || inside->rect.isEmpty()) {
            p.drawPixmap(0, 0, surface);
            return;
        }
        // Four strips and the fill cover the picture without overlap. Take a 200 by 100 picture
        // with an inside from (12, 2) to (187, 97). The top and bottom strips are 200 by 2, the
        // side strips 12 by 96 and the fill 176 by 96, together 20000 pixels. QRect's right and
        // bottom are the last pixels inside, hence the + 1 and - 1.
        const QRect in = inside->rect;  // device pixels
        const QRect all(QPoint(0, 0), surface.size());
        const auto copy = [&](const QRect& part) {
            // The target is in the painter's logical units and the source in the pixmap's device
            // pixels, so only the target is divided by dpr.
            if (!part.isEmpty())
                p.drawPixmap(QRectF(QPointF(part.topLeft()) / dpr, QSizeF(part.size()) / dpr), surface, QRectF(part));
        };
        copy(QRect(0, 0, all.width(), in.top()));
        copy(QRect(0, in.bottom() + 1, all.width(), all.height() - in.bottom() - 1));
        copy(QRect(0, in.top(), in.left(), in.height()));
        copy(QRect(in.right() + 1, in.top(), all.width() - in.right() - 1, in.height()));
        p.fillRect(QRectF(QPointF(in.topLeft()) / dpr, QSizeF(in.size()) / dpr), inside->color);
        return;
    }
    p.setRenderHint(QPainter::Antialiasing);
    // Reached by a plain card when the pointer is over it, its border is fading or the pixel ratio
    // is fractional. It has no press or hover shades, so the surface alone is drawn.
    if (!isInteractive()) {
        paintSurface(p, r, ground, border, bw, c, false, dark, prism);
        return;
    }
    // The press, focus and hover shades and the ink lie between the ground and the outline.
    QPainterPath shape;
    shape.addRoundedRect(r, radius, radius);
    p.fillPath(shape, ground);
    // One shade at most: a press wins over focus and focus over hover, so the tints do not add up.
    if (_pressed)
        p.fillPath(shape, ClinicalColors::withOpacity(c.accent, 0.10));
    else if (hasFocus())
        p.fillPath(shape, ClinicalColors::withOpacity(c.accent, 0.09));
    else if (underMouse())
        p.fillPath(shape, ClinicalColors::withOpacity(c.accent, 0.04));
    _ripple->paint(&p, shape, ClinicalColors::withOpacity(c.accent, 0.10));
    // The ground is already down, so a transparent one is passed; a solid fill here would cover
    // the shades and the ink.
    paintSurface(p, r, Qt::transparent, border, bw, c, true, dark, prism);
    if (hasFocus())
        ClinicalFocusRing::paint(&p, shape, c);
}

void ClinicalCard::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) {
        // The glow holds a colour copied from the palette and has to be given the new one. The
        // card's other colours are looked up while painting.
        if (_glow)
            updateHoverShadow();
    }
    QWidget::changeEvent(event);
}

void ClinicalCard::enterEvent(QEnterEvent* event)
{
    // A card without a tap action has no controller and so shows no hover movement.
    if (_caustic)
        AppMotion::settle(_caustic, this, 1.0);
    QWidget::enterEvent(event);
}

void ClinicalCard::leaveEvent(QEvent* event)
{
    if (_caustic)
        AppMotion::settle(_caustic, this, 0.0);
    _pressed = false;
    QWidget::leaveEvent(event);
}

void ClinicalCard::mousePressEvent(QMouseEvent* event)
{
    // The base handler ignores the event, so a click on a plain card, or with another button, goes
    // on to the parent widget.
    if (!isInteractive() || event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    _pressed = true;
    _ripple->press(event->position());
    update();
}

void ClinicalCard::mouseReleaseEvent(QMouseEvent* event)
{
    if (!isInteractive() || event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    // A pointer dragged off the card before the release cancels the tap.
    const bool inside = rect().contains(event->position().toPoint());
    _pressed = false;
    _ripple->release();
    update();
    // Comes last because the tap may delete the card; no member may be used after it.
    if (inside)
        activate();
}

void ClinicalCard::keyPressEvent(QKeyEvent* event)
{
    // These keys run the tap directly, without press shade or ripple. Other keys go to the base
    // class, which passes them on to the parent.
    if (isInteractive() && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
        activate();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ClinicalCard::focusInEvent(QFocusEvent* event)
{
    // Focus changes the tint and the ring and decides whether the shared picture may be used, so
    // both focus events repaint.
    update();
    QWidget::focusInEvent(event);
}

void ClinicalCard::focusOutEvent(QFocusEvent* event)
{
    update();
    QWidget::focusOutEvent(event);
}
