#pragma once

#include "widgets/clinical/clinical_layout_class.h"

#include <QWidget>

// Two panes side by side from 600 logical pixels up: a side pane of fixed width (40 % of
// the width within 280..360 on medium layouts, 32 % within 320..420 on expanded ones), 20 of
// space, a 1-wide divider, 20 of space and the main pane filling the rest. Below 600 only the
// side pane shows. Each pane is one container for assistive technology.
class ClinicalSplitView : public QWidget {
    Q_OBJECT
public:
    ClinicalSplitView(QWidget* primary, QWidget* secondary, const QString& primaryLabel, const QString& secondaryLabel,
                      QWidget* parent = nullptr);

    // The side pane's width at `width`; 0 on compact layouts.
    static double sidePaneWidth(double width);
    ClinicalLayoutClass layoutClass() const { return _class; }
    // "clinical-split-compact", "clinical-split-medium" or "clinical-split-expanded".
    QString layoutKey() const;
    QWidget* primaryPane() const { return _primary; }
    QWidget* secondaryPane() const { return _secondary; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void arrange();

    QWidget* _primary;
    QWidget* _secondary;
    ClinicalLayoutClass _class = ClinicalLayoutClass::expanded;
    QRectF _divider;
};
