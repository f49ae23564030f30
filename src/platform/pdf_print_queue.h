#pragma once

#include <QByteArray>
#include <QString>

// A print system that takes a finished PDF as it is: the document's own bytes go to the queue,
// text and embedded fonts intact, and the queue's filters make the pages for the printer.
// Implemented over CUPS on Linux (CupsPdfPrintQueue); tests hand in a double. Calls block while
// the print system answers, so they run where a print dialog has just closed.
class PdfPrintQueue {
public:
    enum class Sides { oneSided, twoSidedLongEdge, twoSidedShortEdge };

    struct Job {
        QString destination;  // the queue's name as the print dialog gives it ("name" or "name/instance")
        QString title;
        QByteArray pdf;
        int copies = 1;
        bool collate = true;
        Sides sides = Sides::oneSided;
        bool monochrome = false;
        QString pageRanges;  // "1-2,4" in the print system's form; empty: every page
    };

    virtual ~PdfPrintQueue() = default;

    // Whether the print system has a destination of that name.
    virtual bool hasDestination(const QString& destination) const = 0;
    // Hands the job to the destination's queue and answers the queue's job number. Throws
    // StateError "print_queue_refused" when the queue does not take all of it (the message
    // carries the print system's status, never the document).
    virtual int submit(const Job& job) = 0;
};
