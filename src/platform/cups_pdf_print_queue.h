#pragma once

#include "platform/pdf_print_queue.h"

// The print system of a Linux desktop: CUPS, through libcups. A destination is one the local
// scheduler lists (printers and their instances); a job is created on it and the PDF written
// as its one document of type application/pdf, so the scheduler's own filters render it.
class CupsPdfPrintQueue final : public PdfPrintQueue {
public:
    bool hasDestination(const QString& destination) const override;
    int submit(const Job& job) override;
};
