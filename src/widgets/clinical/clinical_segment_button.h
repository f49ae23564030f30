#pragma once

#include "widgets/clinical/clinical_icon.h"

#include <QAbstractButton>

// One segment of a segmented button row: outlined, at least 48 by 48, accent-soft while
// selected (with a check mark), the end segments rounded.
class ClinicalSegmentButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Position { only, first, middle, last };
    ClinicalSegmentButton(const QString& label, ClinicalIcon icon, Position position, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    ClinicalIcon _icon;
    Position _position;
};
