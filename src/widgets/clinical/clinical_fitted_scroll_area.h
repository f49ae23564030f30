#pragma once

#include <QScrollArea>

// A scroll area as tall as its content at the width it is given, up to its maximum height;
// only beyond that does it scroll. A plain QScrollArea asks its content for its one-line size
// hint, so wrapped text (a warning banner in a narrow pane) would be cut to that height and
// hidden behind a scroll bar although there is room for it.
class ClinicalFittedScrollArea : public QScrollArea {
public:
    explicit ClinicalFittedScrollArea(QWidget* parent = nullptr);

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    // The content's height at this width of the area, frame included, before any cap.
    int contentHeightFor(int width) const;
};
