#pragma once

#include "services/visits/after_visit_summary.h"

#include <QByteArray>
#include <QSet>

class QPagedPaintDevice;
class QPrinter;

// The after-visit summary as an A5 portrait page flow in the clinical faces: the clinic, the
// patient and the visit date, the chosen sections under their plain headings (a long section
// continues on the next page), the signature line and the closing remark, and on every page a
// footer with the patient and "Page n of N".
class AfterVisitDocument {
public:
    static constexpr double pageWidth = 419.53;
    static constexpr double pageHeight = 595.28;
    static constexpr double margin = 28.0;

    // Paints every page on `device` (set to A5 without margins) and returns the page count.
    static int paint(QPagedPaintDevice& device, const AfterVisitSummary& summary, const QSet<AfterVisitSection>& chosen);
    // The PDF bytes (fonts embedded).
    static QByteArray pdf(const AfterVisitSummary& summary, const QSet<AfterVisitSection>& chosen);
    // Sets the printer to A5 without margins and paints the pages.
    static int print(QPrinter& printer, const AfterVisitSummary& summary, const QSet<AfterVisitSection>& chosen);
};
