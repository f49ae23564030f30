/*
 * Hides the built-in caret and paints a rounded one that a timer blinks while the editor has
 * focus. Its size hint follows the number of laid-out lines within the set range, and each change
 * of content asks the parent layout to read it again.
 */
#include "widgets/clinical/clinical_plain_text_edit.h"

#include "theme/app_theme.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QStyleHints>
#include <QTextBlock>

#include <algorithm>

ClinicalPlainTextEdit::ClinicalPlainTextEdit(QWidget* parent) : QPlainTextEdit(parent)
{
    setObjectName(QStringLiteral("clinicalTextFieldEditor"));
    setFrameShape(QFrame::NoFrame);
    setCursorWidth(0);
    setTabChangesFocus(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    document()->setDocumentMargin(0);
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    // The flash time covers a whole on and off cycle, so 1000 ms toggles every 500. A system set
    // not to blink gives 0, and focusInEvent() then leaves the timer stopped and the caret steady.
    _blink.setInterval(flash > 0 ? flash / 2 : 0);
    connect(&_blink, &QTimer::timeout, this, [this] {
        _blinkOn = !_blinkOn;
        viewport()->update();
    });
    connect(this, &QPlainTextEdit::cursorPositionChanged, this, [this] {
        _blinkOn = true;
        viewport()->update();
    });
    connect(document(), &QTextDocument::contentsChanged, this, [this] { updateGeometry(); });
}

void ClinicalPlainTextEdit::setLineRange(int minLines, int maxLines)
{
    _minLines = std::max(1, minLines);
    // The maximum is raised to the minimum, so (3, 2) becomes 3 and 3; sizeHint() needs this order
    // for std::clamp.
    _maxLines = std::max(_minLines, maxLines);
    updateGeometry();
}

bool ClinicalPlainTextEdit::cursorShown() const
{
    return hasFocus() && !isReadOnly() && isEnabled();
}

int ClinicalPlainTextEdit::heightFor(int lines) const
{
    return fontMetrics().lineSpacing() * lines + 2;
}

int ClinicalPlainTextEdit::contentLines() const
{
    int lines = 0;
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next())
        lines += std::max(1, b.layout() ? b.layout()->lineCount() : 1);
    return std::max(1, lines);
}

QSize ClinicalPlainTextEdit::sizeHint() const
{
    const int lines = std::clamp(contentLines(), _minLines, _maxLines);
    return QSize(200, heightFor(lines));
}

QSize ClinicalPlainTextEdit::minimumSizeHint() const
{
    return QSize(40, heightFor(_minLines));
}

void ClinicalPlainTextEdit::paintEvent(QPaintEvent* event)
{
    QPlainTextEdit::paintEvent(event);
    if (!cursorShown() || !_blinkOn)
        return;
    const QRect c = cursorRect();
    QPainter p(viewport());
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(c.left() - 1.25 + 1, c.top() + 1, 2.5, c.height() - 2), 1, 1);
    p.fillPath(path, AppTheme::of(this).cursorColor);
}

void ClinicalPlainTextEdit::focusInEvent(QFocusEvent* event)
{
    QPlainTextEdit::focusInEvent(event);
    _blinkOn = true;
    if (_blink.interval() > 0)
        _blink.start();
}

void ClinicalPlainTextEdit::focusOutEvent(QFocusEvent* event)
{
    QPlainTextEdit::focusOutEvent(event);
    _blink.stop();
    viewport()->update();
}
