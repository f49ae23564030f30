/*
 * Draws a piece of styled text and answers the size questions of Qt's layouts from one lazily
 * built text layout. Setters that affect the look drop that layout through invalidateLayout(), and
 * cachedLayout() builds it again on the next size query, paint or mouse hit test. A selectable
 * label also keeps a selection as two offsets into the text, which the mouse, keyboard and context
 * menu change and which painting and copying read.
 */
#include "widgets/clinical/clinical_text_label.h"

#include "theme/app_theme_scope.h"
#include "widgets/clinical/clinical_focus_ring.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

ClinicalTextLabel::ClinicalTextLabel(QWidget* parent) : ClinicalTextLabel(QString(), nullptr, parent) {}

ClinicalTextLabel::ClinicalTextLabel(const QString& text, StyleResolver style, QWidget* parent)
    : QWidget(parent), _text(text), _style(std::move(style))
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The height depends on the width once text wraps, so parent layouts have to ask
    // heightForWidth(). setWrap() keeps this flag in step.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName(text);
}

ClinicalTextLabel::~ClinicalTextLabel() = default;

void ClinicalTextLabel::setText(const QString& text)
{
    // Setting the same text again keeps the selection and the built layout.
    if (_text == text)
        return;
    _text = text;
    // The offsets index the old text and could lie beyond the end of the new one. -1 means no
    // selection, and it also ends a drag in progress, since mouseMoveEvent() ignores a negative
    // anchor.
    _selAnchor = _selCursor = -1;
    setAccessibleName(text);
    invalidateLayout();
}

void ClinicalTextLabel::setStyleResolver(StyleResolver style)
{
    _style = std::move(style);
    invalidateLayout();
}

void ClinicalTextLabel::setMaxLines(std::optional<int> lines)
{
    _maxLines = lines;
    invalidateLayout();
}

void ClinicalTextLabel::setOverflow(Overflow overflow)
{
    _overflow = overflow;
    invalidateLayout();
}

void ClinicalTextLabel::setAlignment(Qt::Alignment alignment)
{
    _alignment = alignment;
    invalidateLayout();
}

void ClinicalTextLabel::setWrap(bool wrap)
{
    _wrap = wrap;
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(wrap);
    setSizePolicy(policy);
    invalidateLayout();
}

void ClinicalTextLabel::setShrinkable(bool shrinkable)
{
    _shrinkable = shrinkable;
    // Only minimumSizeHint() reads this flag, so the built text layout stays valid.
    updateGeometry();
}

void ClinicalTextLabel::setSelectable(bool selectable)
{
    _selectable = selectable;
    // Text that can be selected and copied is a stop for the keyboard too: Tab reaches it, and
    // Ctrl+A and Ctrl+C select and copy it there.
    setFocusPolicy(selectable ? Qt::StrongFocus : Qt::NoFocus);
    setCursor(selectable ? Qt::IBeamCursor : Qt::ArrowCursor);
    setContextMenuPolicy(selectable ? Qt::DefaultContextMenu : Qt::NoContextMenu);
}

void ClinicalTextLabel::setHiddenFromAccessibility(bool hidden)
{
    setProperty("_halvyra_a11y_hidden", hidden);
}

TextStyle ClinicalTextLabel::resolvedStyle() const
{
    const AppTheme& theme = AppTheme::of(this);
    TextStyle base = baseStyle(theme);
    // A style without a colour of its own takes the theme's ink; one that sets a colour keeps it.
    if (!base.color)
        base.color = theme.colors.ink;
    return base;
}

TextStyle ClinicalTextLabel::baseStyle(const AppTheme& theme) const
{
    return _style ? _style(theme) : theme.textTheme.bodyMedium;
}

QList<TextSpan> ClinicalTextLabel::spansFor(const AppTheme&, const TextStyle& base) const
{
    if (_text.isEmpty())
        return {};
    // The whole text is one span, so offsets in the layout match offsets in _text, which
    // selectedText() depends on.
    return {TextSpan{_text, base}};
}

void ClinicalTextLabel::invalidateLayout()
{
    // Dropping the layout forces new measurements, updateGeometry() makes the parent ask for sizes
    // again, and update() repaints even if the size stays the same.
    _layout.reset();
    updateGeometry();
    update();
}

ClinicalTextLayout& ClinicalTextLabel::cachedLayout() const
{
    // The returned reference is good only until the next invalidateLayout() or rebuild, so callers
    // fetch it anew and do not store it.
    const AppTheme& theme = AppTheme::of(this);
    // The cached layout holds colours and sizes of the theme it was made with: a widget
    // moved under another theme, or a theme that changed, lays out again.
    if (_layout && (layoutInputsChanged() || _layoutTheme != &theme || _layoutGeneration != AppThemeScope::generation()))
        _layout.reset();
    if (!_layout) {
        _layoutTheme = &theme;
        _layoutGeneration = AppThemeScope::generation();
        const TextStyle base = resolvedStyle();
        _layout = std::make_unique<ClinicalTextLayout>(base, spansFor(theme, base), _alignment, _maxLines, _overflow, _wrap);
    }
    return *_layout;
}

int ClinicalTextLabel::lineCount() const
{
    ClinicalTextLayout& l = cachedLayout();
    // Lines depend on the width, so the count is that of the widget's current width.
    l.layout(width());
    return l.lineCount();
}

QSize ClinicalTextLabel::sizeHint() const
{
    ClinicalTextLayout& l = cachedLayout();
    const double natural = l.naturalWidth();
    // The height is measured one pixel wider than the text needs, so that rounding does not break
    // a line that just fits. A natural width of 80.3 is measured at 81.3 and reported as 81.
    const QSizeF size = l.measure(natural > 0 ? natural + 1 : 0);
    return QSize(static_cast<int>(std::ceil(natural)), static_cast<int>(std::ceil(size.height())));
}

QSize ClinicalTextLabel::minimumSizeHint() const
{
    ClinicalTextLayout& l = cachedLayout();
    const int lineHeight = static_cast<int>(l.firstLineHeight());
    // Text that may wrap or be cut puts no lower limit on the width; other text asks for its
    // natural width, so a parent layout does not squeeze it.
    if (_shrinkable || _wrap)
        return QSize(0, lineHeight);
    return QSize(static_cast<int>(l.naturalWidth()), lineHeight);
}

int ClinicalTextLabel::heightForWidth(int width) const
{
    ClinicalTextLayout& l = cachedLayout();
    return static_cast<int>(std::ceil(l.measure(std::max(1, width)).height()));
}

void ClinicalTextLabel::paintEvent(QPaintEvent*)
{
    ClinicalTextLayout& l = cachedLayout();
    // The same layout also serves size queries for other widths, so it is set to the real width
    // before drawing. The lower bound of 1 covers a widget with no width yet.
    l.layout(std::max(1, width()));
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setClipRect(rect());
    if (_selectable && hasFocus()) {
        // Under the text, so that the words stay whole where the ring meets them.
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 8, 8);
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        ClinicalFocusRing::paint(&p, shape, AppTheme::of(this).colors);
        p.restore();
    }
    std::optional<std::pair<int, int>> selection;
    if (_selectable && _selAnchor >= 0 && _selCursor != _selAnchor)
        selection = std::make_pair(std::min(_selAnchor, _selCursor), std::max(_selAnchor, _selCursor));
    l.draw(&p, QPointF(0, 0), selection, AppTheme::of(this).selectionColor);
}

void ClinicalTextLabel::focusInEvent(QFocusEvent* event)
{
    update();
    QWidget::focusInEvent(event);
}

void ClinicalTextLabel::focusOutEvent(QFocusEvent* event)
{
    update();
    QWidget::focusOutEvent(event);
}

void ClinicalTextLabel::changeEvent(QEvent* event)
{
    switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::FontChange:
    case QEvent::LocaleChange:
    // A new parent can bring another theme, and with it other fonts and colours.
    case QEvent::ParentChange:
        invalidateLayout();
        break;
    default:
        break;
    }
    QWidget::changeEvent(event);
}

void ClinicalTextLabel::mousePressEvent(QMouseEvent* event)
{
    if (!_selectable || event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // The hit test needs lines laid out at the current width. Anchor and cursor start equal, which
    // is an empty selection, so a plain click clears the previous one.
    cachedLayout().layout(std::max(1, width()));
    _selAnchor = _selCursor = cachedLayout().cursorAt(event->position());
    update();
}

void ClinicalTextLabel::mouseMoveEvent(QMouseEvent* event)
{
    if (!_selectable || !(event->buttons() & Qt::LeftButton) || _selAnchor < 0) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    _selCursor = cachedLayout().cursorAt(event->position());
    update();
}

void ClinicalTextLabel::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (!_selectable) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    // A double click selects the whole text, not one word.
    _selAnchor = 0;
    _selCursor = static_cast<int>(_text.size());
    update();
}

QString ClinicalTextLabel::selectedText() const
{
    if (_selAnchor < 0 || _selAnchor == _selCursor)
        return QString();
    const int a = std::min(_selAnchor, _selCursor);
    const int b = std::max(_selAnchor, _selCursor);
    // The range is half open: anchor 7 and cursor 2 give a = 2 and b = 7, so five characters from
    // offset 2.
    return _text.mid(a, b - a);
}

void ClinicalTextLabel::copySelection() const
{
    const QString selected = selectedText();
    // With nothing selected the whole text is copied, so Copy works without selecting first.
    QApplication::clipboard()->setText(selected.isEmpty() ? _text : selected);
}

void ClinicalTextLabel::keyPressEvent(QKeyEvent* event)
{
    if (_selectable && event->matches(QKeySequence::Copy)) {
        copySelection();
        // Handled keys are not passed on, so a parent does not act on the same shortcut.
        return;
    }
    if (_selectable && event->matches(QKeySequence::SelectAll)) {
        _selAnchor = 0;
        _selCursor = static_cast<int>(_text.size());
        update();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ClinicalTextLabel::contextMenuEvent(QContextMenuEvent* event)
{
    if (!_selectable) {
        QWidget::contextMenuEvent(event);
        return;
    }
    QMenu menu(this);
    menu.addAction(tr("Copy"), this, [this] { copySelection(); });
    menu.addAction(tr("Select all"), this, [this] {
        _selAnchor = 0;
        _selCursor = static_cast<int>(_text.size());
        update();
    });
    // exec() returns only after the menu closes, so the menu can live on the stack.
    menu.exec(event->globalPos());
}
