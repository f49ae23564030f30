#pragma once

#include "widgets/clinical/clinical_icon.h"

#include <QAbstractButton>

// A choice chip of the theme's chip style: fully rounded, the avatar icon at 18, a check
// mark while selected, label medium text.
class ClinicalChoiceChip : public QAbstractButton {
    Q_OBJECT
public:
    ClinicalChoiceChip(const QString& label, ClinicalIcon icon, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    ClinicalIcon _icon;
};
