/*
 * Chooses between two ways of printing a finished PDF. print() first rules out previews and
 * printers that write a file, then turns the dialog's settings into a job and offers it to the
 * queue through toQueue(). Only an empty answer from there leads on to ClinicalPdfPrinting; a
 * count, even 0, is final.
 */
#include "screens/filed_pdf_printing.h"

#include "widgets/clinical/clinical_pdf_printing.h"

#include <QBuffer>
#include <QPaintEngine>
#include <QPdfDocument>
#include <QPrinter>

namespace {

// Yields 0 for anything that does not load, including a PDF that needs a password. The buffer is
// declared before the document so that it is destroyed after it, as the document reads from it.
int pageCount(const QByteArray& pdf)
{
    QBuffer buffer;
    buffer.setData(pdf);
    buffer.open(QIODevice::ReadOnly);
    QPdfDocument document;
    document.load(&buffer);
    return document.status() == QPdfDocument::Status::Ready ? document.pageCount() : 0;
}

}  // namespace

bool FiledPdfPrinting::isPreview(const QPrinter& printer)
{
    // A print preview swaps the printer's engine for one that records pictures of the pages.
    const QPaintEngine* engine = printer.paintEngine();
    return engine && engine->type() == QPaintEngine::Picture;
}

PdfPrintQueue::Job FiledPdfPrinting::jobFor(const QPrinter& printer, const QByteArray& pdf, const QString& title)
{
    PdfPrintQueue::Job job;
    job.destination = printer.printerName();
    job.title = title;
    job.pdf = pdf;
    job.copies = std::max(1, printer.copyCount());
    job.collate = printer.collateCopies();
    switch (printer.duplex()) {
    case QPrinter::DuplexLongSide:
        job.sides = PdfPrintQueue::Sides::twoSidedLongEdge;
        break;
    case QPrinter::DuplexShortSide:
        job.sides = PdfPrintQueue::Sides::twoSidedShortEdge;
        break;
    // No duplex and the printer's automatic setting both end up one-sided.
    default:
        job.sides = PdfPrintQueue::Sides::oneSided;
        break;
    }
    job.monochrome = printer.colorMode() == QPrinter::GrayScale;
    // Pages 2 to 4 and page 7 become "2-4,7". For other print range modes the job's pageRanges is
    // left as it was constructed.
    if (printer.printRange() == QPrinter::PageRange) {
        const QPageRanges ranges = printer.pageRanges();
        QStringList parts;
        for (const QPageRanges::Range& r : ranges.toRangeList())
            parts << (r.from == r.to ? QString::number(r.from) : QString::number(r.from) + u'-' + QString::number(r.to));
        job.pageRanges = parts.join(u',');
    }
    return job;
}

std::optional<int> FiledPdfPrinting::toQueue(const PdfPrintQueue::Job& job, PdfPrintQueue* queue)
{
    if (!queue || !queue->hasDestination(job.destination))
        return std::nullopt;
    // Counted before submitting, so bytes that cannot be read as a PDF do not reach the queue.
    const int pages = pageCount(job.pdf);
    if (pages <= 0)
        return 0;
    (void)queue->submit(job);
    return pages;
}

int FiledPdfPrinting::print(QPrinter& printer, const QByteArray& pdf, const QString& title, PdfPrintQueue* queue)
{
    // Nothing is painted on the printer when the queue takes the document: the toolkit sends a
    // job only for pages drawn on it.
    if (!isPreview(printer) && !ClinicalPdfPrinting::writesPdfFile(printer))
        if (const std::optional<int> pages = toQueue(jobFor(printer, pdf, title), queue))
            return *pages;
    return ClinicalPdfPrinting::print(printer, pdf, title);
}
