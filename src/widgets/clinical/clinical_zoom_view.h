#pragma once

#include <QImage>
#include <QList>
#include <QPoint>
#include <QScrollArea>

class QLabel;
class QVBoxLayout;

// Pages (a picture, or the rendered pages of a PDF) that the reader pans and zooms: it opens
// fitted to the page (the whole first page in view, never enlarged past its own size); Zoom in
// and out step by a quarter between 10% and 400% of the pages' own size; Ctrl with the wheel
// zooms, dragging with the mouse pans, and Ctrl with "+", "-" or "0" zooms in, out and fits.
class ClinicalZoomView : public QScrollArea {
    Q_OBJECT
public:
    explicit ClinicalZoomView(QList<QImage> pages, bool paperPages, QWidget* parent = nullptr);

    static constexpr double kMinimumZoom = 0.1;
    static constexpr double kMaximumZoom = 4.0;

    void zoomIn();
    void zoomOut();
    void fitToPage();
    // The scale the pages are shown at (1 = their own pixels), and whether it follows the view.
    double zoom() const;
    bool fitsPage() const { return _fit; }

Q_SIGNALS:
    void zoomChanged(double zoom);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    double fitScale() const;
    void setZoom(double zoom);
    void relayout();

    QList<QImage> _pages;
    QList<QLabel*> _labels;
    QVBoxLayout* _column = nullptr;
    bool _fit = true;
    double _zoom = 1.0;
    double _shown = -1;
    bool _dragging = false;
    QPoint _dragFrom;
};
