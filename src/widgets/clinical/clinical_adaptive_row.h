#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <utility>


// Two parts side by side while the row is at least `breakpoint` logical pixels wide (the
// lead taking the remaining room by its stretch), else the trail below the lead. The parts
// keep their state when the row switches; `stackWhen` can ask for the stacked form at any
// width (text scaled up, for instance).
class ClinicalAdaptiveRow : public QWidget {
    Q_OBJECT
public:
    ClinicalAdaptiveRow(QWidget* lead, QWidget* trail, int breakpoint, QWidget* parent = nullptr);

    void setStretch(int lead, int trail);
    void setSpacing(int beside, int stacked);
    // Where the trail sits: beside the lead, and below it.
    void setTrailAlignment(Qt::Alignment beside, Qt::Alignment stacked);
    void setStackWhen(std::function<bool(const QWidget*)> stack);
    bool isSideBySide() const { return _beside; }
    // The form for `width`, as the row would take it.
    bool sideBySideAt(int width) const;

    bool hasHeightForWidth() const override;
Q_SIGNALS:
    // The row switched between side by side and stacked.
    void formChanged(bool sideBySide);

public:
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void childEvent(QChildEvent* event) override;

private:
    void relayout();
    // The widths of lead and trail side by side in `width`.
    std::pair<int, int> widthsBeside(int width) const;

    QPointer<QWidget> _lead;
    QPointer<QWidget> _trail;
    int _breakpoint;
    int _leadStretch = 1;
    int _trailStretch = 0;
    int _besideSpacing = 16;
    int _stackedSpacing = 8;
    Qt::Alignment _besideAlign = Qt::AlignRight | Qt::AlignVCenter;
    Qt::Alignment _stackedAlign;
    std::function<bool(const QWidget*)> _stackWhen;
    bool _beside = true;
};
