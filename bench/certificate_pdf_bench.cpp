// The certificate's A4 PDF (`CertificateDocument::pdf`) beside `QTextDocument::print` of the same
// text onto the same PDF writer settings, in the same run: best of 20 of each, and their ratio.
// A plain program (run it with QT_QPA_PLATFORM=offscreen).

#include "screens/certificates/certificate_document.h"
#include "services/certificates/shipped_certificate_templates.h"
#include "widgets/clinical/clinical_pdf_faces.h"

#include <QApplication>
#include <QBuffer>
#include <QPageLayout>
#include <QPdfWriter>
#include <QTextDocument>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

namespace {

// Calls `make` 20 times and returns the shortest run in seconds. The minimum is used because other
// load on the machine can only lengthen a run. `bytes` ends up with the size from the last run,
// not from the fastest one.
double best(const std::function<QByteArray()>& make, qsizetype& bytes)
{
    double out = 1e9;
    for (int i = 0; i < 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        // The temporary array is freed at the end of this statement, so releasing the PDF's memory
        // counts towards the time on both sides.
        bytes = make().size();
        out = std::min(out, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    // Qt needs the application object before fonts and text documents are used.
    QApplication app(argc, argv);
    const CertificateTemplate& sick = ShippedCertificateTemplates::all().first();
    // The patient name has Devanagari letters after the Latin ones, so both renderings need glyphs
    // for two scripts.
    const CertificateIdentity identity{QStringLiteral("Asha Rao \u0906\u0936\u093e \u0930\u093e\u0935"), QStringLiteral("P-1"),
                                       QStringLiteral("Dr. Meera Iyer"), QStringLiteral("KMC 45678"), QStringLiteral("Halvyra"),
                                       QStringLiteral("+91 98765 43210"), QStringLiteral("31/01/2028")};
    // Resolved once, outside the timing, so both sides lay out the same finished text. The day
    // count is passed in, not worked out here: 29, 30 and 31 January make the 3.
    const QString text = sick.resolve({{QStringLiteral("patient_name"), identity.patientName},
                                       {QStringLiteral("patient_number"), identity.patientNumber},
                                       {QStringLiteral("date"), identity.date},
                                       {QStringLiteral("from_date"), QStringLiteral("29/01/2028")},
                                       {QStringLiteral("to_date"), QStringLiteral("31/01/2028")},
                                       {QStringLiteral("days"), QStringLiteral("3")},
                                       {QStringLiteral("diagnosis"), QStringLiteral("acute gastroenteritis")},
                                       {QStringLiteral("fit_from"), QStringLiteral("01/02/2028")}})
                             .text;
    // Both warm up once (font loading).
    (void)CertificateDocument::pdf(text, identity, sick);
    qsizetype ours = 0;
    qsizetype theirs = 0;
    const double certificate = best([&] { return CertificateDocument::pdf(text, identity, sick); }, ours);
    const double reference = best(
        [&] {
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            {
                // The inner scope ends the document and the writer before `bytes` is returned, as
                // the writer still points at the buffer over it.
                QPdfWriter writer(&buffer);
                writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(48, 48, 48, 48),
                                                 QPageLayout::Point));
                writer.setResolution(300);
                QTextDocument document;
                document.setDefaultFont(ClinicalPdfFaces::regular(12));
                // The plain document has no notion of an identity, so the clinic, title, doctor
                // and date lines are joined around the body by hand.
                document.setPlainText(identity.clinicName + u'\n' + identity.clinicPhone + QStringLiteral("\n\n")
                                      + sick.title.toUpper() + QStringLiteral("\n\n") + text + QStringLiteral("\n\n")
                                      + identity.doctorName + QStringLiteral("\nReg. No. ") + identity.registration + u'\n'
                                      + identity.date);
                document.print(&writer);
            }
            return bytes;
        },
        theirs);
    std::printf("certificate PDF: %.2f ms, %lld bytes (best of 20)\n", certificate * 1000, (long long)ours);
    std::printf("QTextDocument::print of the same text: %.2f ms, %lld bytes (best of 20)\n", reference * 1000, (long long)theirs);
    // Below 1 the certificate is the faster one: 12 ms against 24 ms prints 0.50. A zero reference
    // prints 0 instead of dividing.
    std::printf("ratio: %.2f\n", reference > 0 ? certificate / reference : 0.0);
    return 0;
}
