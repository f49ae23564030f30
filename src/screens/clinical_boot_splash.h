#pragma once

#include <QWidget>

class QVariantAnimation;

// The boot splash shown while services open: on the canvas, centred, the brand mark at 72 points,
// a gap of 20 points and an indeterminate progress bar 96 by 3 points. No text.
class ClinicalBootSplash : public QWidget {
    Q_OBJECT
public:
    explicit ClinicalBootSplash(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
