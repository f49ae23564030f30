#pragma once

#include "models/captured_signature.h"

#include <QWidget>

#include <functional>

// The surface a patient or guardian signs on: strokes drawn with the mouse, a pen or a
// finger are painted as ink, and after every change the owner receives the whole signature
// so far, normalised to the pad's size.
class SignaturePad : public QWidget {
    Q_OBJECT
public:
    using ChangeCallback = std::function<void(const CapturedSignature&)>;

    explicit SignaturePad(ChangeCallback onChanged, double height = 200, QWidget* parent = nullptr);

    void clear();
    const QList<CapturedSignature::Stroke>& strokes() const { return _strokes; }
    // The size at the last layout (zero before the first).
    QSizeF recordedSize() const { return _size; }

    static QColor inkColor() { return QColor::fromRgba(0xFF161A3D); }
    static QColor borderColor() { return QColor::fromRgba(0xFFC4C1D2); }
    static constexpr double strokeWidth = 2.5;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void tabletEvent(QTabletEvent* event) override;
    bool event(QEvent* event) override;

private:
    void start(const QPointF& position);
    void extend(const QPointF& position);
    void report();

    ChangeCallback _onChanged;
    double _height;
    QList<CapturedSignature::Stroke> _strokes;
    QSizeF _size;
    bool _dragging = false;
};
