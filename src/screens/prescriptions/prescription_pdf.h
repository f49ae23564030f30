#pragma once

#include "models/doctor_profile.h"
#include "runtime/json_value.h"

#include <QByteArray>
#include <QDate>
#include <QString>

class QPagedPaintDevice;
class QPrinter;

// A stored prescription as an A4 page: the doctor's and the clinic's header, the title row,
// the patient, complaint, diagnosis, the medicines under "Rx", advice and the signature block
// at the foot. A prescription taller than one page continues on further pages, each opened by
// the same header and title row; the advice and the signature stand on the last page.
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
    static int paint(QPagedPaintDevice& device, const JsonObject& prescription, const DoctorProfile& profile);
    static QByteArray pdf(const JsonObject& prescription, const DoctorProfile& profile, const QString& title);
    static int print(QPrinter& printer, const JsonObject& prescription, const DoctorProfile& profile, const QString& title);
    // Prints a PDF made earlier (the copy a prescription was filed with): its own bytes to a PDF
    // file, its pages to a print queue (ClinicalPdfPrinting); answers the pages printed.
    static int printPdf(QPrinter& printer, const QByteArray& pdf, const QString& title);
};
