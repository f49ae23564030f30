/*
 * Draws its own rounded caret over a QLineEdit and blinks it with its own timer. Focus starts and
 * stops _blink, each tick flips _blinkOn, and a key press or cursor move turns it back on, so the
 * caret stays visible while the user types.
 */
#include "widgets/clinical/clinical_line_edit.h"

#include "theme/app_theme.h"
#include "widgets/clinical/clinical_cursor_style.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QStyleHints>

ClinicalLineEdit::ClinicalLineEdit(QWidget* parent) : QLineEdit(parent)
{
    setObjectName(QStringLiteral("clinicalTextFieldEditor"));
    setFrame(false);
    auto* style = new ClinicalCursorStyle();
    // QWidget::setStyle() takes no ownership, so the editor becomes the style's parent and frees
    // it.
    style->setParent(this);
    setStyle(style);
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    // The flash time covers a whole on and off cycle: 1000 ms flips the caret every 500. Zero or
    // less gives interval 0, and focusInEvent() then leaves the timer stopped and the caret
    // steady.
    _blink.setInterval(flash > 0 ? flash / 2 : 0);
    connect(&_blink, &QTimer::timeout, this, [this] {
        _blinkOn = !_blinkOn;
        update();
    });
    connect(this, &QLineEdit::cursorPositionChanged, this, [this] {
        _blinkOn = true;
        update();
    });
}

bool ClinicalLineEdit::cursorShown() const
{
    return hasFocus() && !isReadOnly() && isEnabled();
}

QRect ClinicalLineEdit::clinicalCursorRect() const
{
    return cursorRect();
}

void ClinicalLineEdit::paintEvent(QPaintEvent* event)
{
    QLineEdit::paintEvent(event);
    if (!cursorShown() || !_blinkOn)
        return;
    const QRect c = cursorRect();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    const QRectF r(c.center().x() - 1.25, c.top() + 1, 2.5, c.height() - 2);
    path.addRoundedRect(r, 1, 1);
    p.fillPath(path, AppTheme::of(this).cursorColor);
}

void ClinicalLineEdit::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    _blinkOn = true;
    if (_blink.interval() > 0)
        _blink.start();
}

void ClinicalLineEdit::focusOutEvent(QFocusEvent* event)
{
    QLineEdit::focusOutEvent(event);
    _blink.stop();
    update();
}

void ClinicalLineEdit::keyPressEvent(QKeyEvent* event)
{
    _blinkOn = true;
    QLineEdit::keyPressEvent(event);
}
