/*
 * Renders each page of a PDF to an image and draws it on the printer, then, for a printer that
 * writes a PDF file, replaces the drawn result with the original bytes. Loading and page setup
 * come before painting, and the file is written only after painting has ended.
 */
#include "widgets/clinical/clinical_pdf_printing.h"

#include <QBuffer>
#include <QImage>
#include <QPageLayout>
#include <QPainter>
#include <QPdfDocument>
#include <QPrinter>
#include <QSaveFile>
#include <algorithm>

bool ClinicalPdfPrinting::writesPdfFile(const QPrinter& printer)
{
    // A PDF printer without a file name does not count, as there would be no path to write the
    // document to.
    return printer.outputFormat() == QPrinter::PdfFormat && !printer.outputFileName().isEmpty();
}

int ClinicalPdfPrinting::print(QPrinter& printer, const QByteArray& pdf, const QString& title)
{
    QBuffer buffer;
    buffer.setData(pdf);
    buffer.open(QIODevice::ReadOnly);
    QPdfDocument document;
    document.load(&buffer);
    if (document.status() != QPdfDocument::Status::Ready || document.pageCount() <= 0)
        return 0;
    printer.setDocName(title);
    printer.setFullPage(true);
    const QSizeF first = document.pagePointSize(0);
    printer.setPageLayout(QPageLayout(QPageSize(first, QPageSize::Point),
                                      first.width() > first.height() ? QPageLayout::Landscape : QPageLayout::Portrait,
                                      QMarginsF(0, 0, 0, 0), QPageLayout::Point));
    // The pages are drawn whatever the printer: a print preview shows them. A printer that
    // writes a PDF file then gets the document itself in place of the drawn pages.
    const bool toFile = writesPdfFile(printer);
    QPainter painter;
    if (!painter.begin(&printer))
        return 0;
    // An A4 page 595 points wide becomes 2479 pixels at 300 dpi. A 1200 dpi printer is held to
    // 600, which limits the image's memory.
    const int dpi = toFile ? 150 : std::clamp(printer.resolution(), 150, 600);
    int printed = 0;
    for (int i = 0; i < document.pageCount(); ++i) {
        const QSizeF points = document.pagePointSize(i);
        if (points.width() <= 0 || points.height() <= 0)
            continue;
        // begin() has already opened the first sheet, so a new one is asked for only after a page
        // was drawn; skipped pages leave no blank sheet.
        if (printed > 0 && !printer.newPage())
            break;
        const QSize pixels(qRound(points.width() * dpi / 72.0), qRound(points.height() * dpi / 72.0));
        const QImage page = document.render(i, pixels);
        painter.drawImage(QRectF(QPointF(0, 0), QSizeF(printer.width(), printer.height())), page);
        ++printed;
    }
    // Painting must end before the save below, so that the printer has finished with the output
    // file when it is replaced.
    painter.end();
    if (toFile) {
        // "Print to file": the document itself, not a picture of it.
        QSaveFile out(printer.outputFileName());
        if (!out.open(QIODevice::WriteOnly) || out.write(pdf) != pdf.size() || !out.commit())
            return 0;
        return document.pageCount();
    }
    return printed;
}
