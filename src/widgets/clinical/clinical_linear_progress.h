#pragma once

#include <QWidget>

// A thin linear progress bar in the accent over its soft track.
class ClinicalLinearProgress : public QWidget {
    Q_OBJECT
public:
    explicit ClinicalLinearProgress(double value = 0, QWidget* parent = nullptr);
    void setValue(double value);
    double value() const { return _value; }
    QSize sizeHint() const override { return QSize(100, 4); }
    QSize minimumSizeHint() const override { return QSize(0, 4); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double _value;
};
