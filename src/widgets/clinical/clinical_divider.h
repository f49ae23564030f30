#pragma once

#include <QWidget>

// A horizontal rule between two blocks of one surface, in the theme's divider colour and
// thickness (so a theme switch recolours it at once).
class ClinicalDivider : public QWidget {
    Q_OBJECT
public:
    explicit ClinicalDivider(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    // The colour it is drawn in now.
    QColor color() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
};
