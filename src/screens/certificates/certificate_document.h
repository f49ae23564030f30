#pragma once

#include "services/certificates/certificate_identity.h"
#include "services/certificates/certificate_template.h"

#include <QByteArray>
#include <QString>

class QPagedPaintDevice;
class QPrinter;

// An issued certificate as A4 pages: the clinic's name and phone, a rule, the title in
// capitals, the resolved text, and the signature block (doctor, "Reg. No. ...", date) at the
// foot of the last page, under the doctor's signature picture when the clinic keeps one. A text longer than the page continues on the next pages.
class CertificateDocument {
public:
    static constexpr double pageWidth = 595.28;
    static constexpr double pageHeight = 841.89;
    static constexpr double margin = 48.0;

    // Paints every page on `device` (A4 without margins, set by the caller) and returns the
    // number of pages.
    static int paint(QPagedPaintDevice& device, const QString& text, const CertificateIdentity& identity,
                     const CertificateTemplate& certificate);
    // The PDF bytes (fonts embedded). Safe on a worker thread.
    static QByteArray pdf(const QString& text, const CertificateIdentity& identity, const CertificateTemplate& certificate);
    // Sets the printer to A4 without margins under the job name "Document" and paints the pages.
    static int print(QPrinter& printer, const QString& text, const CertificateIdentity& identity,
                     const CertificateTemplate& certificate);
};
