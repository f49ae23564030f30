/*
 * Declares a text editor that sizes itself by its line count and draws its own blinking caret.
 */
#pragma once

#include <QPlainTextEdit>
#include <QTimer>

// The multi-line editor inside a ClinicalTextField; it grows from `minLines` to `maxLines`
// lines and scrolls beyond.
class ClinicalPlainTextEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit ClinicalPlainTextEdit(QWidget* parent = nullptr);
    void setLineRange(int minLines, int maxLines);
    int minLines() const { return _minLines; }
    int maxLines() const { return _maxLines; }
    // True only with focus in an enabled, editable field; the blink phase is separate, so this
    // stays true while the caret is momentarily off.
    bool cursorShown() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void submitted();

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    int heightFor(int lines) const;
    int contentLines() const;

    int _minLines = 1;
    int _maxLines = 1;
    QTimer _blink;
    bool _blinkOn = true;
};
