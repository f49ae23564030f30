#pragma once

#include "platform/pdf_print_queue.h"

#include <QByteArray>
#include <QString>
#include <optional>

class QPrinter;

// Prints a finished PDF (a filed prescription, certificate, consent form or summary) on the
// printer a print dialog set up. A print queue the print system knows gets the document itself,
// with the copies, sides, colour and page range chosen in the dialog; a preview, a printer that
// writes a PDF file, and a queue only the toolkit knows go through ClinicalPdfPrinting (the
// preview and the toolkit's queue get the pages drawn, the file the document's own bytes).
class FiledPdfPrinting {
public:
    FiledPdfPrinting() = delete;

    // Answers the pages printed (0 when nothing was). A queue that refuses the job throws.
    static int print(QPrinter& printer, const QByteArray& pdf, const QString& title, PdfPrintQueue* queue);
    // The job the dialog's choices make of the PDF for `printer`'s destination.
    static PdfPrintQueue::Job jobFor(const QPrinter& printer, const QByteArray& pdf, const QString& title);
    // Hands the job to the queue when the print system has its destination: the pages the
    // document has; none when it has no such destination (or no queue is given), 0 for bytes
    // that are no PDF. A queue that refuses the job throws.
    static std::optional<int> toQueue(const PdfPrintQueue::Job& job, PdfPrintQueue* queue);
    // True while the printer paints a print preview.
    static bool isPreview(const QPrinter& printer);
};
