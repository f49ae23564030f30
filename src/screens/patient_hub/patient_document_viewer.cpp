/*
 * Shows one document at a time from a list fixed at construction, reading each from the media
 * store on a background task. Turning a page moves the current index, trims the cache to the paths
 * around it, requests the new path and rebuilds the page widget. The path-keyed cache links the
 * two halves: a request puts an unfinished entry there, the finished task replaces it, and the
 * page is drawn from whatever the entry holds at that moment. Printing uses the PDF bytes kept in
 * that same entry, so it has nothing to send until the read has finished.
 */
#include "screens/patient_hub/patient_document_viewer.h"

#include "runtime/ui_task.h"
#include "screens/patient_hub/patient_hub_rules.h"
#include "theme/app_theme.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_icon.h"
#include "services/media/clinical_media_image.h"
#include "widgets/clinical/clinical_page_header.h"
#include "screens/filed_pdf_printing.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/clinical_zoom_view.h"

#include <QBuffer>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPdfDocument>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// Builds the message pages (loading, not synced, error). The box has no parent here; showCurrent
// puts it in the page shell's layout, which takes ownership.
QWidget* centredText(const QString& text, ClinicalIcon icon)
{
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->addStretch(1);
    auto* mark = new ClinicalIconView(icon, 64, [](const ClinicalColors& c) { return c.inkMuted; });
    column->addWidget(mark, 0, Qt::AlignHCenter);
    auto* label = new ClinicalTextLabel(text, [](const AppTheme& t) { return t.textTheme.bodyMedium.withColor(t.colors.inkMuted); });
    label->setAlignment(Qt::AlignHCenter);
    column->addWidget(label, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return box;
}

// Runs inside the background read. An empty list means nothing could be shown, and request turns
// that into a failed read.
QList<QImage> renderPdf(const QByteArray& bytes, int width)
{
    QList<QImage> pages;
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QPdfDocument document;
    document.load(&buffer);
    // A damaged or locked PDF does not reach Ready, so it yields no pages rather than an error of
    // its own.
    if (document.status() != QPdfDocument::Status::Ready)
        return pages;
    // Sharp enough to zoom into, within about eight A4 pages' worth of pixels (some 90 MB) for a
    // long document, never below the preview's own 700 pixels.
    const int count = document.pageCount();
    // With a width of 1400, ten pages are rendered at 1400 * 8 / 10 = 1120 pixels. Twenty pages
    // would give 560, which is raised to 700.
    if (count > 8)
        width = std::max(PatientDocumentViewer::kPdfPageWidth, width * 8 / count);
    for (int i = 0; i < document.pageCount(); ++i) {
        const QSizeF points = document.pagePointSize(i);
        // A page that reports no width is skipped, which also keeps the next step from dividing by
        // zero. The result can then hold fewer images than the document has pages.
        if (points.width() <= 0)
            continue;
        // The height follows the page's own shape: 595 x 842 points at a width of 1400 gives 1400
        // x 1981.
        const QSize size(width, int(points.height() * width / points.width()));
        pages.append(document.render(i, size));
    }
    return pages;
}

}  // namespace

// The index counts from zero and the label from one, so index 0 of 4 reads "page 1 of 4".
QString PatientViewerDocument::pageLabel(int index, int count) const
{
    return title + QStringLiteral(", filed ") + filedLabel + QStringLiteral(", page ") + QString::number(index + 1)
           + QStringLiteral(" of ") + QString::number(count);
}

// Returns a null image when the bytes cannot be decoded; request checks for that and marks the
// read as failed.
QImage PatientDocumentViewer::decodeScaled(const QByteArray& bytes, int width)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Applies the orientation stored in the picture, so a photo taken with the device turned is
    // shown upright.
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    // Scaling is set before the read, so the reader delivers the small image directly. A 4000 x
    // 3000 picture at width 1200 becomes 1200 x 900, and one already narrow enough is left alone.
    // The 64-bit product cannot overflow on large pictures, and the minimum of 1 keeps a very flat
    // strip, say 5000 x 2, from getting a height of zero.
    if (size.isValid() && size.width() > width)
        reader.setScaledSize(QSize(width, qMax(1, int(qint64(size.height()) * width / size.width()))));
    return reader.read();
}

PatientDocumentViewer::PatientDocumentViewer(PatientScreensEnvironment env, QList<PatientViewerDocument> documents,
                                             int initialIndex, QWidget* parent)
    : QWidget(parent), _env(std::move(env)), _documents(std::move(documents))
{
    setObjectName(QStringLiteral("patient-document-viewer"));
    // Without a focus policy the viewer could not take keyboard focus, and the arrow keys would
    // not reach keyPressEvent.
    setFocusPolicy(Qt::StrongFocus);
    // Clamps the starting page into the list: 7 with three documents becomes 2, and an empty list
    // gives 0. An empty list has no valid index, so the code below must not look up a document for
    // it.
    _current = qBound(0, initialIndex, qMax(0, int(_documents.size()) - 1));
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* bar = new QWidget;
    bar->setFixedHeight(68);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(0, 0, 0, 0);
    auto* titles = new QVBoxLayout;
    _title = new ClinicalTextLabel(QString(), [](const AppTheme& t) { return t.textTheme.titleMedium; });
    _title->setObjectName(QStringLiteral("viewer-title"));
    _bar = new ClinicalTextLabel(QString(), [](const AppTheme& t) { return t.textTheme.bodySmall.withColor(t.colors.inkMuted); });
    _bar->setObjectName(QStringLiteral("viewer-bar"));
    titles->addWidget(_title);
    titles->addWidget(_bar);
    barRow->addLayout(titles, 1);
    auto* previous = new ClinicalButton(QStringLiteral("Previous"), ClinicalButtonVariant::quiet,
                                        [this] { selectPage(_current - 1); });
    previous->setObjectName(QStringLiteral("viewer-previous"));
    _previous = previous;
    auto* next = new ClinicalButton(QStringLiteral("Next"), ClinicalButtonVariant::quiet, [this] { selectPage(_current + 1); });
    next->setObjectName(QStringLiteral("viewer-next"));
    _next = next;
    barRow->addWidget(previous);
    barRow->addWidget(next);
    layout->addWidget(bar);
    auto* host = new QWidget;
    _pageHost = new QVBoxLayout(host);
    _pageHost->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(host, 1);

    auto* page = new ClinicalScaffold(column);
    page->setScrollable(false);
    page->setMaxContentWidth(1180);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(page);
    // The title, the buttons and the page host must exist by now, because showCurrent writes to
    // them. Only the opening page is requested; a neighbour is read when the user turns to it.
    if (!_documents.isEmpty()) {
        request(_current);
        showCurrent();
    }
}

QString PatientDocumentViewer::titleText() const { return _title->text(); }
QString PatientDocumentViewer::barText() const { return _bar->text(); }

// The arrow keys are used up here even at the first or last page, where selectPage ignores the
// step. Other keys go on to the base class.
void PatientDocumentViewer::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Left) {
        selectPage(_current - 1);
        return;
    }
    if (event->key() == Qt::Key_Right) {
        selectPage(_current + 1);
        return;
    }
    QWidget::keyPressEvent(event);
}

// An index outside the list or equal to the current one changes nothing, so callers can pass the
// current index plus or minus one unchecked.
void PatientDocumentViewer::selectPage(int index)
{
    if (index < 0 || index >= _documents.size() || index == _current)
        return;
    _current = index;
    // At index 5 the paths of 4, 5 and 6 are kept; at index 0 only those of 0 and 1. Long PDFs
    // hold many large images, so this bounds the memory used.
    QSet<QString> keep;
    for (int i = index - 1; i <= index + 1; ++i)
        if (i >= 0 && i < _documents.size())
            keep.insert(_documents.at(i).path);
    // keys() returns a separate list, so entries can be removed from the cache while looping over
    // it.
    for (const QString& path : _cache.keys())
        if (!keep.contains(path))
            _cache.remove(path);
    request(index);
    showCurrent();
}

// Starts the read for one document unless its path already has an entry, finished or not. A failed
// read also counts as an entry, so it is tried again only after a page turn has dropped it.
// Documents with the same path share one read.
void PatientDocumentViewer::request(int index)
{
    const PatientViewerDocument& document = _documents.at(index);
    const QString path = document.path;
    if (_cache.contains(path))
        return;
    // The unfinished entry marks the read as under way: it stops a second request for the path and
    // makes showCurrent show the loading message.
    _cache.insert(path, Read());
    // The task gets copies of these functions and of the path, so it never touches the viewer,
    // which may be destroyed while the read runs.
    auto resolve = _env.hub.resolveMedia;
    auto readMedia = _env.hub.readMedia;
    QPointer<PatientDocumentViewer> self(this);
    UiTask::run(
        this,
        [path, resolve, readMedia]() {
            Read read;
            read.done = true;
            // A path the rules reject is not resolved at all. The file name stays empty and the
            // read ends as not found, the same as when resolving throws.
            const auto safe = PatientHubRules::safeViewerPath(path);
            QString file;
            try {
                if (safe && resolve)
                    file = resolve(*safe);
            } catch (...) {
                file.clear();
            }
            read.fileFound = !file.isEmpty() && QFileInfo(file).isFile();
            if (!read.fileFound)
                return read;
            if (PatientHubRules::isPdfPath(path)) {
                try {
                    auto bytes = readMedia ? readMedia(file, path) : std::nullopt;
                    if (bytes && !bytes->isEmpty()) {
                        read.pdfPages = renderPdf(*bytes, kPdfRenderWidth);
                        // Only PDF reads keep their bytes; for a picture they stay empty, which is
                        // how the print methods know there is nothing to print.
                        read.bytes = *bytes;  // printed as filed
                    }
                } catch (...) {
                }
                read.failed = read.pdfPages.isEmpty();
                return read;
            }
            try {
                read.image = ClinicalMediaImage::loadNow(file, path, kDecodeWidth);
            } catch (...) {
                read.image = QImage();
            }
            if (read.image.isNull()) {
                // The fallback: the opened bytes decoded here.
                try {
                    auto bytes = readMedia ? readMedia(file, path) : std::nullopt;
                    if (bytes && !bytes->isEmpty())
                        read.image = decodeScaled(*bytes, kDecodeWidth);
                } catch (...) {
                }
            }
            read.failed = read.image.isNull();
            return read;
        },
        [self, path](UiTask::Outcome<Read> outcome) {
            if (!self || !self->_cache.contains(path))
                return;  // dropped by a page turn meanwhile
            // A task that itself failed is stored as done, found and failed. Marking it found
            // matters for a PDF, which would otherwise be reported as not yet synced.
            Read read = outcome.ok() ? *outcome.value : Read{true, true, true, {}, {}, {}};
            self->_cache.insert(path, read);
            // The user may have turned to a neighbour meanwhile; the result is then only cached
            // and the page on screen is left as it is.
            if (self->_documents.at(self->_current).path == path)
                self->showCurrent();
        });
}

QWidget* PatientDocumentViewer::errorView() const
{
    return centredText(QStringLiteral("Failed to load image"), ClinicalIcon::errorOutline);
}

// Rebuilds the page from the cache entry and needs a non-empty document list. It runs on each page
// turn and again when the read for the current path arrives.
void PatientDocumentViewer::showCurrent()
{
    const PatientViewerDocument& document = _documents.at(_current);
    const QString label = document.pageLabel(_current, int(_documents.size()));
    _title->setText(document.title);
    _title->setToolTip(label);
    _title->setAccessibleName(label);
    _bar->setText(document.filedLabel + QStringLiteral(" \u00b7 ") + QString::number(_current + 1) + QStringLiteral(" of ")
                  + QString::number(_documents.size()));
    // At either end (and for a single page) the way on is closed, not a button that does nothing.
    _previous->setEnabled(_current > 0);
    _next->setEnabled(_current + 1 < _documents.size());
    if (_page) {
        _pageHost->removeWidget(_page);
        _page->deleteLater();
    }
    QWidget* content = nullptr;
    // A path without an entry gives a default Read, which is not done and so shows as loading.
    const Read read = _cache.value(document.path);
    const bool pdf = PatientHubRules::isPdfPath(document.path);
    // The order of these cases matters. A network path is an error whatever its read says, and a
    // missing PDF must be caught before the general failure case to get the sync message; a
    // missing picture falls through to the error view.
    if (PatientHubRules::isNetworkDocumentPath(document.path)) {
        content = errorView();
        _pageState = QStringLiteral("error");
    } else if (!read.done) {
        content = centredText(QStringLiteral("Loading document"), ClinicalIcon::hourglass);
        _pageState = QStringLiteral("loading");
    } else if (pdf && !read.fileFound) {
        content = centredText(QStringLiteral("Document not yet synced to this device.\nPlease connect to the same network as "
                                             "the source device."),
                              ClinicalIcon::sync);
        _pageState = QStringLiteral("not-synced");
    } else if (read.failed || !read.fileFound) {
        content = errorView();
        _pageState = QStringLiteral("error");
    } else {
        // Pictures and PDF pages pan and zoom, opening fitted to the page.
        auto* zoom = new ClinicalZoomView(pdf ? read.pdfPages : QList<QImage>{read.image}, pdf);
        zoom->setObjectName(QStringLiteral("viewer-zoom"));
        _zoom = zoom;
        auto* box = new QWidget;
        auto* column = new QVBoxLayout(box);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        auto* tools = new QHBoxLayout;
        tools->addStretch(1);
        const auto tool = [&](const QString& label, const QString& key, std::function<void()> action) {
            auto* b = new ClinicalButton(label, ClinicalButtonVariant::quiet, std::move(action));
            b->setObjectName(key);
            tools->addWidget(b);
            return b;
        };
        // The buttons hold a guarded pointer, so a press does nothing once the zoom view is gone.
        QPointer<ClinicalZoomView> view(zoom);
        tool(QStringLiteral("Zoom out"), QStringLiteral("viewer-zoom-out"), [view] { if (view) view->zoomOut(); });
        tool(QStringLiteral("Zoom in"), QStringLiteral("viewer-zoom-in"), [view] { if (view) view->zoomIn(); });
        tool(QStringLiteral("Fit to page"), QStringLiteral("viewer-fit"), [view] { if (view) view->fitToPage(); });
        if (pdf) {
            auto* print = new ClinicalButton(QStringLiteral("Print"), ClinicalButtonVariant::secondary, [this] { printCurrent(); });
            print->setObjectName(QStringLiteral("viewer-print"));
            print->setIcon(ClinicalIcon::print);
            tools->addWidget(print);
        }
        column->addLayout(tools);
        column->addWidget(zoom, 1);
        content = box;
        _pageState = pdf ? QStringLiteral("pdf") : QStringLiteral("image");
    }
    auto* shell = new QWidget;
    shell->setObjectName(QStringLiteral("patient-document-viewer-page-") + document.pageKey);
    shell->setAccessibleName(label);
    auto* shellLayout = new QVBoxLayout(shell);
    shellLayout->setContentsMargins(0, 0, 0, 0);
    shellLayout->addWidget(content);
    _page = shell;
    _pageHost->addWidget(shell);
    // Not sent while the page is loading. It is sent again when the user returns to a page that is
    // still cached.
    if (read.done)
        Q_EMIT pageSettled();
}

// Leaves before opening the dialog when there are no bytes, as for a picture or a PDF still
// loading. Cancelling the dialog prints nothing.
void PatientDocumentViewer::printCurrent()
{
    const PatientViewerDocument& document = _documents.at(_current);
    const Read read = _cache.value(document.path);
    if (read.bytes.isEmpty())
        return;
    QPrinter printer(QPrinter::HighResolution);
    printer.setDocName(QStringLiteral("Document"));
    QPrintDialog dialog(&printer, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    printTo(printer);
}

// Returns 0 when the current page has no PDF bytes. The filed bytes are handed over, not the
// images rendered for the screen.
int PatientDocumentViewer::printTo(QPrinter& printer) const
{
    const Read read = _cache.value(_documents.at(_current).path);
    if (read.bytes.isEmpty())
        return 0;
    return FiledPdfPrinting::print(printer, read.bytes, QStringLiteral("Document"), _env.printQueue.get());
}
