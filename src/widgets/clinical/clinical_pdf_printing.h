#pragma once

#include <QByteArray>
#include <QString>

class QPrinter;

// Prints a finished PDF (a filed prescription, consent form or certificate). A printer set to
// write a PDF file gets the document's own bytes, its text and embedded fonts intact; a print
// queue gets each page drawn over the whole sheet at the printer's resolution (up to 600 dots
// per inch). Answers the pages printed, 0 for bytes that are no PDF or a file not written.
class ClinicalPdfPrinting {
public:
    ClinicalPdfPrinting() = delete;

    static int print(QPrinter& printer, const QByteArray& pdf, const QString& title);
    // True when the printer writes a PDF file rather than printing on paper.
    static bool writesPdfFile(const QPrinter& printer);
};
