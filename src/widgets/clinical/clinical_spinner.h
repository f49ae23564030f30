#pragma once

#include <QColor>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <optional>

struct ClinicalColors;

// A progress circle: a spinning arc while the fraction is unknown, else an arc of the
// fraction done over its track. Under reduced motion an hourglass icon takes its place.
class ClinicalSpinner : public QWidget {
    Q_OBJECT
public:
    using ColorRole = std::function<QColor(const ClinicalColors&)>;
    ClinicalSpinner(double size, double stroke, ColorRole color, QWidget* parent = nullptr);

    void setValue(std::optional<double> value);
    std::optional<double> value() const { return _value; }
    void setStroke(double stroke);
    void setColorRole(ColorRole color);
    void setShowTrack(bool track);
    // True when it draws the hourglass instead of a circle.
    bool showsHourglass() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateSpin();

    double _size;
    double _stroke;
    ColorRole _color;
    bool _track = false;
    std::optional<double> _value;
    double _phase = 0;
    QVariantAnimation _spin;
};
