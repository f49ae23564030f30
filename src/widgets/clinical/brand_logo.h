#pragma once

#include <QWidget>

class QPainter;

// The product's mark: a ring and a rounded cross in the brand's indigo-to-blue gradient with a
// soft glow at the centre, the same in both themes.
class BrandLogo : public QWidget {
    Q_OBJECT
public:
    explicit BrandLogo(double size = 48, QWidget* parent = nullptr);

    // Paints the mark into a box `width` by `height` at the painter's origin.
    static void paint(QPainter* painter, double width, double height);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double _size;
};
