#pragma once

#include "widgets/clinical/clinical_navigator.h"

#include <QPointer>
#include <QWidget>

// The scrim behind a modal surface: it covers the navigator, paints ClinicalColors.scrim,
// places the surface (centred dialog or bottom sheet), turns taps outside the surface into
// barrier taps, and keeps Tab focus inside the surface.
class ClinicalModalBarrier : public QWidget {
    Q_OBJECT
public:
    ClinicalModalBarrier(QWidget* surface, ClinicalNavigator::ModalKind kind, ClinicalNavigator* navigator);

    QWidget* surface() const { return _surface; }
    void place();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> _surface;
    ClinicalNavigator::ModalKind _kind;
    QPointer<ClinicalNavigator> _navigator;
    bool _pressOutside = false;
};
