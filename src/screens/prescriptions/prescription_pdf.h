#pragma once

#include "models/doctor_profile.h"
#include "runtime/json_value.h"

#include <QByteArray>
#include <QDate>
#include <QImage>
#include <QRectF>
#include <QString>

class PdfPrintQueue;
class QPagedPaintDevice;
class QPrinter;

// A stored prescription as an A4 page: the doctor's and the clinic's header, the title row,
// the patient, complaint, diagnosis, the medicines under "Rx", advice and the signature block
// at the foot. A prescription taller than one page continues on further pages, each opened by
// the same header and title row; the advice and the signature stand on the last page. The
// doctor's signature picture, when the clinic keeps one, stands above the signature line, which
// stays for a hand-written signature and the stamp.
class PrescriptionPdf {
public:
    static constexpr double pageWidth = 595.28;
    static constexpr double pageHeight = 841.89;
    static constexpr double margin = 56.69;
    static constexpr double innerMargin = 40.0;

    // "Prescription_<patient name or Patient>_<ddMMyy of `today`>.pdf", the name unchanged.
    static QString fileName(const JsonObject& prescription, const QDate& today);
    // The mode's label for a remote consultation; empty for in person, unknown or absent.
    static QString teleconsultationText(const JsonObject& prescription);
    // The value's date in local time by `pattern` (en_US month names); "N/A" when empty, the
    // text unchanged when it is no date.
    static QString formatDate(const JsonValue& value, const QString& pattern);

    // Paints every page on `device` (A4 without margins) and returns the number of pages.
    static int paint(QPagedPaintDevice& device, const JsonObject& prescription, const DoctorProfile& profile,
                     const QImage& signature = QImage());
    static QByteArray pdf(const JsonObject& prescription, const DoctorProfile& profile, const QString& title,
                          const QImage& signature = QImage());
    static int print(QPrinter& printer, const JsonObject& prescription, const DoctorProfile& profile, const QString& title,
                     const QImage& signature = QImage());
    // The box above a signature line of `lineWidth` ending at `right` whose top is `lineTop`:
    // the picture fitted into `height` points, aligned to the right end of the line.
    static QRectF signatureBox(const QImage& signature, double right, double lineTop, double lineWidth, double height);
    // Prints a PDF made earlier (the copy a prescription was filed with) as FiledPdfPrinting
    // does: the document itself to a queue of the print system and to a PDF file, its pages to a
    // preview; answers the pages printed.
    static int printPdf(QPrinter& printer, const QByteArray& pdf, const QString& title, PdfPrintQueue* queue = nullptr);
};
