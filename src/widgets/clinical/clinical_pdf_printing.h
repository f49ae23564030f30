#pragma once

#include <QByteArray>
#include <QString>

class QPrinter;

// Prints a finished PDF (a filed prescription, consent form or certificate). Each page is drawn
// over the whole sheet at the printer's resolution (150 to 600 dots per inch), which is what a
// print queue and a print preview get; a printer set to write a PDF file then gets the
// document's own bytes in place of the drawn pages, its text and embedded fonts intact. Answers
// the pages printed, 0 for bytes that are no PDF or a file not written.
class ClinicalPdfPrinting {
public:
    ClinicalPdfPrinting() = delete;

    static int print(QPrinter& printer, const QByteArray& pdf, const QString& title);
    // True when the printer writes a PDF file rather than printing on paper.
    static bool writesPdfFile(const QPrinter& printer);
};
