#pragma once

#include "screens/patients/patient_screens_environment.h"
#include "widgets/clinical/clinical_zoom_view.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

class ClinicalTextLabel;
class QPrinter;
class QStackedLayout;
class QVBoxLayout;

// One page of the document viewer.
struct PatientViewerDocument {
    QString path;  // the safe stored relative path
    QString title;
    QString filedLabel;
    QString pageKey;  // the document id, or the path when the id is empty
    // title + ", filed " + filed label + ", page " + (index + 1) + " of " + count
    QString pageLabel(int index, int count) const;
};

// The full-screen viewer of one collection's documents, one page at a time (Left and Right, or
// the buttons, turn the page). Images are decoded 1,200 pixels wide, read through the media
// store (sealed or plain) with a read of the bytes as fallback; PDFs are shown page by page with a
// print action. Only the current page and its neighbours stay cached. It never writes.
class PatientDocumentViewer : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDecodeWidth = 1200;
    static constexpr int kPdfPageWidth = 700;
    // PDF pages are rendered this wide (about 170 dots per inch on A4) so that zooming in stays
    // sharp, narrower for documents of more than eight pages (never below kPdfPageWidth); they
    // open fitted to the page.
    static constexpr int kPdfRenderWidth = 1400;

    PatientDocumentViewer(PatientScreensEnvironment env, QList<PatientViewerDocument> documents, int initialIndex,
                          QWidget* parent = nullptr);

    int currentIndex() const { return _current; }
    const QList<PatientViewerDocument>& documents() const { return _documents; }
    void selectPage(int index);
    // The viewer paths whose reads are cached.
    QStringList cachedPaths() const { return _cache.keys(); }
    // "loading", "image", "pdf", "not-synced" or "error" for the page shown.
    QString pageState() const { return _pageState; }
    QString titleText() const;
    QString barText() const;
    QWidget* pageWidget() const { return _page; }
    // Sends the shown PDF to a printer chosen in the print dialog (job name "Document").
    void printCurrent();
    // Sends the shown PDF as filed to `printer` (its own bytes to a PDF file); the pages printed.
    int printTo(QPrinter& printer) const;
    // The pan-and-zoom view of the page shown, when it shows a picture or a PDF.
    ClinicalZoomView* zoomView() const { return _zoom; }

    // Decodes a picture at `width` pixels wide (no larger than it is), keeping its shape.
    static QImage decodeScaled(const QByteArray& bytes, int width);

Q_SIGNALS:
    void pageSettled();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct Read {
        bool done = false;
        bool fileFound = false;
        bool failed = false;
        QByteArray bytes;
        QImage image;  // decoded pictures
        QList<QImage> pdfPages;
    };
    void request(int index);
    void showCurrent();
    QWidget* errorView() const;

    PatientScreensEnvironment _env;
    QList<PatientViewerDocument> _documents;
    int _current = 0;
    QHash<QString, Read> _cache;
    ClinicalTextLabel* _title = nullptr;
    ClinicalTextLabel* _bar = nullptr;
    QWidget* _previous = nullptr;
    QWidget* _next = nullptr;
    QVBoxLayout* _pageHost = nullptr;
    QWidget* _page = nullptr;
    QPointer<ClinicalZoomView> _zoom;
    QString _pageState;
};
