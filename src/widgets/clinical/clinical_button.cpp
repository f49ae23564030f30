/*
 * Draws and runs a push button whose look comes from the theme's button styles. The setters store
 * a value and call refresh, which derives the enabled state, shown text, spinner and semantics
 * from it. Clicks and the Return key meet in activate, which runs the stored action. Input events
 * call animateOverlay, which fades the state shade that paintEvent lays over the background.
 * Measuring and painting share contentSize, so the button is drawn with the metrics its size hints
 * were made from.
 */
#include "widgets/clinical/clinical_button.h"

#include "widgets/clinical/clinical_focus_ring.h"
#include "runtime/text_utils.h"
#include "theme/app_motion.h"
#include "theme/app_theme.h"
#include "widgets/clinical/clinical_accessibility.h"
#include "widgets/clinical/clinical_ink_ripple.h"
#include "widgets/clinical/clinical_spinner.h"
#include "widgets/clinical/clinical_text_layout.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPainterPath>

#include <cmath>

namespace {

constexpr double kSpinnerSize = 18.0;
constexpr double kIconSize = 19.0;
constexpr double kGap = 8.0;

} // namespace

// Measuring uses the style's plain text colour and drawing the state's foreground. With one slot
// for both, each paint would throw the measured layout away and build it twice.
struct ClinicalButton::LabelLayouts {
    struct Kept {
        QString text;
        TextStyle style;
        std::unique_ptr<ClinicalTextLayout> layout;
    };
    Kept measured;
    Kept drawn;

    // The label's layout in that style, made again only when the text or the style changed.
    static ClinicalTextLayout& of(Kept& kept, const QString& text, const TextStyle& style)
    {
        if (!kept.layout || kept.text != text || !(kept.style == style)) {
            kept.layout = std::make_unique<ClinicalTextLayout>(style, QList<TextSpan>{TextSpan{text, style}}, Qt::AlignLeft, 1,
                                                               ClinicalTextLayout::Overflow::ellipsis, false);
            kept.text = text;
            kept.style = style;
        }
        return *kept.layout;
    }
};

// Defined here because destroying the unique_ptr needs the complete LabelLayouts, which the header
// just declares.
ClinicalButton::~ClinicalButton() = default;

ClinicalButton::ClinicalButton(const QString& label, ClinicalButtonVariant variant, std::function<void()> onPressed,
                               QWidget* parent)
    : QAbstractButton(parent), _label(label), _variant(variant), _onPressed(std::move(onPressed)),
      _ripple(new ClinicalInkRipple(this)), _labelLayouts(std::make_unique<LabelLayouts>())
{
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    _spinner = new ClinicalSpinner(kSpinnerSize, 2.0, nullptr, this);
    _spinner->hide();
    _overlayAnimation.setStartValue(0.0);
    _overlayAnimation.setEndValue(1.0);
    connect(&_overlayAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        _overlayT = v.toDouble();
        update();
    });
    // Mouse, keyboard and programmatic clicks all emit clicked, so the action is started from this
    // one connection.
    connect(this, &QAbstractButton::clicked, this, [this] { activate(); });
    refresh();
}

void ClinicalButton::setLabel(const QString& label)
{
    _label = label;
    refresh();
}

void ClinicalButton::setVariant(ClinicalButtonVariant variant)
{
    _variant = variant;
    refresh();
}

void ClinicalButton::setOnPressed(std::function<void()> onPressed)
{
    _onPressed = std::move(onPressed);
    refresh();
}

void ClinicalButton::setBusy(bool busy)
{
    _busy = busy;
    refresh();
}

void ClinicalButton::setIcon(ClinicalIcon icon)
{
    _icon = icon;
    refresh();
}

void ClinicalButton::setBusyLabel(std::optional<QString> busyLabel)
{
    _busyLabel = std::move(busyLabel);
    refresh();
}

bool ClinicalButton::isActionEnabled() const
{
    return static_cast<bool>(_onPressed) && !_busy;
}

QString ClinicalButton::shownText() const
{
    if (!_busy)
        return _label;
    if (_busyLabel)
        return *_busyLabel;
    return defaultLoadingLabel(_label);
}

bool ClinicalButton::showsHourglass() const
{
    return _busy && AppMotion::isReduced(this);
}

// Matches the first word of the label against the verbs. "Delete 3 files" starts with "delete ",
// so "Deleting" is joined to " 3 files". "Saved" is neither "save" nor starts with "save ", so it
// becomes "Working on Saved".
QString ClinicalButton::defaultLoadingLabel(const QString& label)
{
    static const std::pair<const char*, const char*> verbs[] = {
        {"save", "Saving"},       {"delete", "Deleting"}, {"remove", "Removing"},   {"import", "Importing"},
        {"export", "Exporting"},  {"send", "Sending"},    {"load", "Loading"},      {"create", "Creating"},
        {"update", "Updating"},   {"connect", "Connecting"}, {"verify", "Verifying"}, {"finish", "Finishing"},
    };
    const QString trimmed = TextUtils::trim(label);
    const QString lower = trimmed.toLower();
    for (const auto& [verb, busy] : verbs) {
        const QString v = QString::fromLatin1(verb);
        if (lower == v)
            return QString::fromLatin1(busy);
        // The added space makes the verb match as a whole word. The rest is cut from the trimmed
        // original, not the lowered copy, so its capitals and its leading space survive.
        if (lower.startsWith(v + QLatin1Char(' ')))
            return QString::fromLatin1(busy) + trimmed.mid(v.size());
    }
    return QStringLiteral("Working on ") + trimmed;
}

// Must run after every change to the label, action, busy flag, icon, busy text or variant, since
// none of the derived state below is updated elsewhere.
void ClinicalButton::refresh()
{
    const bool enabled = isActionEnabled();
    setEnabled(enabled);
    setFocusPolicy(enabled ? Qt::StrongFocus : Qt::NoFocus);
    setText(shownText());
    // With reduced motion the spinner stays hidden and paintEvent draws an hourglass in the same
    // place.
    _spinner->setVisible(_busy && !showsHourglass());
    ClinicalAccessibility::mark(this, QAccessible::Button, shownText(), true);
    setProperty("_halvyra_semantics_key", QStringLiteral("clinical-button-semantics"));
    updateGeometry();
    update();
}

ButtonStyle ClinicalButton::styleFor(const AppTheme& theme) const
{
    switch (_variant) {
    case ClinicalButtonVariant::primary:
        return theme.filledButton;
    case ClinicalButtonVariant::secondary:
        return theme.outlinedButton;
    case ClinicalButtonVariant::quiet:
        return theme.textButton;
    case ClinicalButtonVariant::destructive:
        return theme.destructiveButton;
    }
    return theme.filledButton;
}

// Size of the text plus the mark before it, without padding. A text 60 wide gives 60 + 18 + 8 = 86
// while busy and 60 + 19 + 8 = 87 with an icon. The busy mark takes the icon's place, so the two
// are not added together.
QSizeF ClinicalButton::contentSize() const
{
    const AppTheme& theme = AppTheme::of(this);
    const ButtonStyle style = styleFor(theme);
    const QSizeF t = LabelLayouts::of(_labelLayouts->measured, shownText(), style.text).layout(0);
    double w = t.width();
    double h = t.height();
    if (_busy) {
        w += kSpinnerSize + kGap;
        h = std::max(h, kSpinnerSize);
    } else if (_icon != ClinicalIcon::none) {
        w += kIconSize + kGap;
        h = std::max(h, kIconSize);
    }
    return QSizeF(w, h);
}

QSize ClinicalButton::sizeHint() const
{
    const ButtonStyle style = styleFor(AppTheme::of(this));
    const QSizeF content = contentSize();
    // Rounded up below, because a fraction cut off would leave the label less room than it was
    // measured for. Content 86 wide with 16 of padding on each side asks for 118, unless the
    // style's minimum is larger.
    const double w = std::max(style.minimumSize.width(), content.width() + style.padding.left() + style.padding.right());
    const double h = std::max({48.0, style.minimumSize.height(), content.height() + style.padding.top() + style.padding.bottom()});
    return QSize(static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(h)));
}

QSize ClinicalButton::minimumSizeHint() const
{
    const ButtonStyle style = styleFor(AppTheme::of(this));
    const QSize hint = sizeHint();
    // A layout may squeeze the button to the style's minimum width, where paintEvent shortens the
    // label; the height is not given up.
    return QSize(static_cast<int>(std::min<double>(hint.width(), style.minimumSize.width())), hint.height());
}

void ClinicalButton::activate()
{
    // This method can be called directly, past the disabled state of the widget, so the check is
    // repeated here.
    if (!isActionEnabled())
        return;
    // The action runs from a copy because it may replace _onPressed or delete this button, which
    // would destroy the function while it is running. Nothing may touch the members after the
    // call.
    std::function<void()> action = _onPressed;
    action();
}

void ClinicalButton::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = AppTheme::of(this);
    const ButtonStyle style = styleFor(theme);
    ButtonState state;
    state.disabled = !isActionEnabled();
    state.pressed = isDown();
    state.hovered = underMouse();
    state.focused = hasFocus();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect());
    QPainterPath shape;
    shape.addRoundedRect(r, style.radius, style.radius);
    p.fillPath(shape, style.backgroundFor(state));
    // An unset start colour counts as transparent, so the first fade grows out of nothing.
    const QColor overlay = ClinicalColors::lerpColor(_overlayFrom.isValid() ? _overlayFrom : QColor(Qt::transparent),
                                                     style.overlayFor(state), _overlayT);
    if (overlay.alpha() > 0)
        p.fillPath(shape, overlay);
    if (!state.disabled)
        _ripple->paint(&p, shape, style.pressedOverlay);
    if (const std::optional<BorderSide> side = style.sideFor(state)) {
        p.setPen(QPen(side->color, side->width));
        p.setBrush(Qt::NoBrush);
        // A pen is centred on its path, so the outline moves in by half its width to stay inside
        // the widget. At width 2 the rectangle and the corner radius both shrink by 1.
        const double inset = side->width / 2;
        p.drawRoundedRect(r.adjusted(inset, inset, -inset, -inset), style.radius - inset, style.radius - inset);
    }

    const QColor fg = style.foregroundFor(state);
    const QSizeF content = contentSize();
    const double room = r.width() - style.padding.left() - style.padding.right();
    // Centres the mark and text as one group. In a button 200 wide with padding 16, room is 168,
    // and content of 86 starts at 16 + 41 = 57. Content wider than the room starts at the left
    // padding instead of left of it.
    double x = r.left() + style.padding.left() + std::max(0.0, (room - content.width()) / 2);
    const double cy = r.center().y();
    if (_busy) {
        if (showsHourglass()) {
            ClinicalIcons::paint(&p, QRectF(x, cy - kSpinnerSize / 2, kSpinnerSize, kSpinnerSize), ClinicalIcon::hourglass,
                                 kSpinnerSize, fg);
        } else {
            // No layout manages the spinner, so each paint hands it the current foreground colour
            // and puts it where the mark belongs.
            _spinner->setColorRole([fg](const ClinicalColors&) { return fg; });
            _spinner->move(static_cast<int>(x), static_cast<int>(std::round(cy - kSpinnerSize / 2)));
        }
        x += kSpinnerSize + kGap;
    } else if (_icon != ClinicalIcon::none) {
        ClinicalIcons::paint(&p, QRectF(x, cy - kIconSize / 2, kIconSize, kIconSize), _icon, kIconSize, fg);
        x += kIconSize + kGap;
    }
    // The colour is part of the style compared by LabelLayouts, so a state change that alters the
    // foreground makes the drawn layout anew and leaves the measured one alone.
    ClinicalTextLayout& text = LabelLayouts::of(_labelLayouts->drawn, shownText(), style.text.withColor(fg));
    // Kept at 1 or more because 0 is the value passed below for a label that needs no limit.
    const double textRoom = std::max(1.0, r.right() - style.padding.right() - x);
    const QSizeF t = text.layout(content.width() > room ? textRoom : 0);
    text.draw(&p, QPointF(x, cy - t.height() / 2));
    if (state.focused)
        ClinicalFocusRing::paint(&p, shape, theme.colors);
}

// Starts a fade from the shade now on screen to the one the current state asks for. Called after
// the base class has handled an event, so that isDown, underMouse and hasFocus are already up to
// date.
void ClinicalButton::animateOverlay()
{
    const AppTheme& theme = AppTheme::of(this);
    const ButtonStyle style = styleFor(theme);
    ButtonState state;
    state.disabled = !isActionEnabled();
    state.pressed = isDown();
    state.hovered = underMouse();
    state.focused = hasFocus();
    const QColor target = style.overlayFor(state);
    // Many events leave the shade as it was; returning here lets a fade already on its way to this
    // target run on.
    if (target == _overlayTo)
        return;
    // Freezes the mix shown at this moment as the new start. If the pointer leaves when a hover
    // fade stands at 0.4, the way back begins at that 40 percent mix and does not jump. It has to
    // be computed before _overlayTo and _overlayT are overwritten.
    _overlayFrom = ClinicalColors::lerpColor(_overlayFrom.isValid() ? _overlayFrom : QColor(Qt::transparent),
                                             _overlayTo.isValid() ? _overlayTo : QColor(Qt::transparent), _overlayT);
    _overlayTo = target;
    _overlayAnimation.stop();
    const int ms = AppMotion::isReduced(this) ? 0 : style.stateAnimationMs;
    // Without a duration the end state is set directly, and the repaint the animation would have
    // caused is requested here.
    if (ms == 0) {
        _overlayT = 1.0;
        _overlayFrom = target;
        update();
        return;
    }
    _overlayT = 0.0;
    _overlayAnimation.setDuration(ms);
    _overlayAnimation.start();
}

void ClinicalButton::enterEvent(QEnterEvent* event)
{
    QAbstractButton::enterEvent(event);
    animateOverlay();
}

void ClinicalButton::leaveEvent(QEvent* event)
{
    QAbstractButton::leaveEvent(event);
    animateOverlay();
}

void ClinicalButton::mousePressEvent(QMouseEvent* event)
{
    QAbstractButton::mousePressEvent(event);
    // The base class has decided by now whether the press counts; a right click alone leaves the
    // button up and starts no ripple.
    if (isDown())
        _ripple->press(event->position());
    animateOverlay();
}

void ClinicalButton::mouseReleaseEvent(QMouseEvent* event)
{
    // Released before the base handler, which emits clicked and may delete this button together
    // with its ripple.
    _ripple->release();
    // The click's action may close the page that holds this button.
    QPointer<ClinicalButton> self(this);
    QAbstractButton::mouseReleaseEvent(event);
    if (self)
        animateOverlay();
}

void ClinicalButton::focusInEvent(QFocusEvent* event)
{
    QAbstractButton::focusInEvent(event);
    animateOverlay();
}

void ClinicalButton::focusOutEvent(QFocusEvent* event)
{
    QAbstractButton::focusOutEvent(event);
    animateOverlay();
}

void ClinicalButton::changeEvent(QEvent* event)
{
    // Text style, padding and minimum size are read from the theme, so the layout is told to ask
    // for the size hints again.
    if (event->type() == QEvent::PaletteChange)
        updateGeometry();
    QAbstractButton::changeEvent(event);
}

void ClinicalButton::keyPressEvent(QKeyEvent* event)
{
    // click() emits clicked, so these keys take the same way to activate as the mouse does.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (isActionEnabled())
            click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}
