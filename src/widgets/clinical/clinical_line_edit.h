#pragma once

#include <QLineEdit>
#include <QTimer>

// The single-line editor inside a ClinicalTextField: frameless and transparent (the field
// draws the box), with the clinical cursor painted over the text.
class ClinicalLineEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit ClinicalLineEdit(QWidget* parent = nullptr);
    QRect clinicalCursorRect() const;
    bool cursorShown() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QTimer _blink;
    bool _blinkOn = true;
};
