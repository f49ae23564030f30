/*
 * Measures and paints one checkable row whose texts wrap to the width that the control and the
 * padding leave. heightForWidth, sizeHint and paintEvent build their text layouts afresh from the
 * current theme; they agree because they share textWidth and the same gap of 2 between title and
 * subtitle, so a change to one has to be made in the others. The checked state and mouse clicks
 * come from QAbstractButton, to which the code here adds Enter and Return.
 */
#include "widgets/clinical/clinical_toggle_tile.h"

#include "theme/app_theme.h"
#include "widgets/clinical/clinical_focus_ring.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_text_layout.h"

#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

constexpr int kBox = 20;          // the check box's side
constexpr int kTrackWidth = 44;   // the switch's track
constexpr int kTrackHeight = 24;
constexpr int kGap = 12;          // between the control and the texts
constexpr int kPadding = 8;       // around the whole row

int controlWidth(ClinicalToggleTile::Kind kind) { return kind == ClinicalToggleTile::Kind::checkbox ? kBox : kTrackWidth; }

std::unique_ptr<ClinicalTextLayout> titleLayout(const AppTheme& theme, const QString& text)
{
    const TextStyle style = theme.textTheme.titleSmall.withColor(theme.colors.ink);
    return std::make_unique<ClinicalTextLayout>(style, QList<TextSpan>{TextSpan{text, style}});
}

std::unique_ptr<ClinicalTextLayout> subtitleLayout(const AppTheme& theme, const QString& text)
{
    const TextStyle style = theme.textTheme.bodySmall.withColor(theme.colors.inkMuted);
    return std::make_unique<ClinicalTextLayout>(style, QList<TextSpan>{TextSpan{text, style}});
}

}  // namespace

ClinicalToggleTile::ClinicalToggleTile(Kind kind, const QString& title, const QString& subtitle, QWidget* parent)
    : QAbstractButton(parent), _kind(kind), _subtitle(subtitle)
{
    setText(title);
    setCheckable(true);
    // Makes Qt repaint the row when the pointer enters or leaves, which the underMouse() tint in
    // paintEvent relies on.
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(title);
    if (!subtitle.isEmpty())
        setAccessibleDescription(subtitle);
    // Fixed vertically, so a layout gives the row the height it asks for at its width instead of
    // stretching it.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// A checkbox row 300 wide leaves 300 − 16 − 20 − 12 = 252 for the texts, a switch row 228. The
// floor of 40 keeps the wrap width positive in a row narrower than its control.
int ClinicalToggleTile::textWidth(int width) const { return std::max(40, width - 2 * kPadding - controlWidth(_kind) - kGap); }

int ClinicalToggleTile::heightForWidth(int width) const
{
    const AppTheme& theme = AppTheme::of(this);
    double h = titleLayout(theme, text())->layout(textWidth(width)).height();
    if (!_subtitle.isEmpty())
        h += 2 + subtitleLayout(theme, _subtitle)->layout(textWidth(width)).height();
    // Rounded up so that a fractional text height is not cut: 50.2 gives 51 + 16 = 67, while 20.4
    // gives 37 and is raised to 48.
    return std::max(48, static_cast<int>(std::ceil(h)) + 2 * kPadding);
}

QSize ClinicalToggleTile::sizeHint() const
{
    const AppTheme& theme = AppTheme::of(this);
    const double title = titleLayout(theme, text())->naturalWidth();
    const double sub = _subtitle.isEmpty() ? 0 : subtitleLayout(theme, _subtitle)->naturalWidth();
    // Adds back exactly what textWidth takes off, so a text 200 wide asks for a 248 wide checkbox
    // row and stays on one line. Past 560 the texts wrap, and the height is taken at that capped
    // width.
    const int w = std::min(560, static_cast<int>(std::ceil(std::max(title, sub))) + 2 * kPadding + controlWidth(_kind) + kGap);
    return QSize(w, heightForWidth(w));
}

// Leaves 80 for the texts: 128 wide for a checkbox, 152 for a switch.
QSize ClinicalToggleTile::minimumSizeHint() const { return QSize(2 * kPadding + controlWidth(_kind) + kGap + 80, 48); }

void ClinicalToggleTile::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = AppTheme::of(this);
    const ClinicalColors& c = theme.colors;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF row = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath rowShape;
    rowShape.addRoundedRect(row, 12, 12);
    // isDown() is tested on its own because a press with Space tints the row without the pointer
    // over it.
    if (isEnabled() && (underMouse() || isDown()))
        p.fillPath(rowShape, ClinicalColors::withOpacity(c.ink, isDown() ? 0.10 : 0.05));

    const auto title = titleLayout(theme, text());
    const int tw = textWidth(width());
    const double titleHeight = title->layout(tw).height();
    double textHeight = titleHeight;
    std::unique_ptr<ClinicalTextLayout> sub;
    if (!_subtitle.isEmpty()) {
        sub = subtitleLayout(theme, _subtitle);
        textHeight += 2 + sub->layout(tw).height();
    }
    // Centres the texts in a taller row but never starts above the padding: in 48, a text 20 high
    // starts at 14, and one 40 high at 8 rather than 4.
    const double top = std::max<double>(kPadding, (height() - textHeight) / 2);
    // The control is centred on the title, not on the row, so it stays beside the title when a
    // subtitle follows.
    const double controlY = top + std::max(0.0, titleHeight / 2);
    double textX = kPadding;
    const QColor boundary = isEnabled() ? theme.controlBoundary : ClinicalColors::withOpacity(c.inkSubtle, 0.5);
    if (_kind == Kind::checkbox) {
        const QRectF box(kPadding + 0.5, controlY - kBox / 2.0 + 0.5, kBox - 1, kBox - 1);
        QPainterPath shape;
        shape.addRoundedRect(box, 4, 4);
        if (isChecked()) {
            p.fillPath(shape, isEnabled() ? c.accent : ClinicalColors::withOpacity(c.accent, 0.4));
            ClinicalIcons::paint(&p, box.adjusted(1, 1, -1, -1), ClinicalIcon::check, kBox - 2, c.onAccent);
        } else {
            p.fillPath(shape, c.surface);
            p.setPen(QPen(boundary, 2));
            p.drawPath(shape);
        }
        textX += kBox + kGap;
    } else {
        // The switch sits against the right padding, so textX stays at the left padding in this
        // branch.
        const QRectF track(width() - kPadding - kTrackWidth + 0.5, controlY - kTrackHeight / 2.0 + 0.5, kTrackWidth - 1,
                           kTrackHeight - 1);
        QPainterPath shape;
        shape.addRoundedRect(track, track.height() / 2, track.height() / 2);
        // 16 across in a track 23 high, which leaves 3.5 above and below and 4 at the end where
        // the knob rests.
        const double knob = kTrackHeight - 8;
        if (isChecked()) {
            p.fillPath(shape, isEnabled() ? c.accent : ClinicalColors::withOpacity(c.accent, 0.4));
            p.setPen(Qt::NoPen);
            p.setBrush(c.onAccent);
            p.drawEllipse(QRectF(track.right() - 4 - knob, track.center().y() - knob / 2, knob, knob));
        } else {
            p.fillPath(shape, c.surfaceSubtle);
            p.setPen(QPen(boundary, 2));
            p.drawPath(shape);
            p.setPen(Qt::NoPen);
            p.setBrush(isEnabled() ? c.inkMuted : c.inkSubtle);
            p.drawEllipse(QRectF(track.left() + 4, track.center().y() - knob / 2, knob, knob));
        }
    }
    // Fades the texts only: the control is already drawn, with disabled colours of its own.
    if (!isEnabled())
        p.setOpacity(0.6);
    title->draw(&p, QPointF(textX, top));
    if (sub)
        sub->draw(&p, QPointF(textX, top + titleHeight + 2));
    p.setOpacity(1);
    if (hasFocus())
        ClinicalFocusRing::paint(&p, rowShape, c);
}

void ClinicalToggleTile::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // click() toggles and emits the same signals as a mouse click, and does nothing on a
        // disabled button. Returning afterwards keeps the base class from handling the same press
        // again.
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void ClinicalToggleTile::changeEvent(QEvent* event)
{
    QAbstractButton::changeEvent(event);
    // Colours are read from the theme on each paint, so a repaint is enough to show the new ones.
    if (event->type() == QEvent::EnabledChange || event->type() == QEvent::PaletteChange)
        update();
}
