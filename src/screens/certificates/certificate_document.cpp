/*
 * Lays a certificate out from top to bottom in points, with `y` as the running position: heading,
 * wrapped text, then a signature block measured in advance and placed up from the bottom margin.
 * `pdf` and `print` only prepare their device as borderless A4 and hand over to `paint`, so the
 * file and the paper share one layout. The device must have its page layout before `paint` starts,
 * because the painter is opened there.
 */
#include "screens/certificates/certificate_document.h"

#include "widgets/clinical/clinical_pdf_faces.h"

#include <QBuffer>
#include <QFontMetricsF>
#include <QPageLayout>
#include <QPainter>
#include <QPdfWriter>
#include <QPrinter>
#include <QTextLayout>

#include <memory>
#include <vector>

namespace {

constexpr double kLeft = CertificateDocument::margin;
// The column runs from 48 to 547.28, which makes it 499.28 wide, and the lowest usable position is
// 793.89.
constexpr double kRight = CertificateDocument::pageWidth - CertificateDocument::margin;
constexpr double kTop = CertificateDocument::margin;
constexpr double kBottom = CertificateDocument::pageHeight - CertificateDocument::margin;
constexpr double kWidth = kRight - kLeft;
constexpr double kBodyLeading = 3.0;
constexpr double kSignatureWidth = 160.0;
constexpr double kSignatureHeight = 48.0;
constexpr double kSignatureGap = 4.0;
const QColor kRule = QColor::fromRgba(0xFFBDBDBD);
const QColor kGrey = QColor::fromRgba(0xFF424242);

}  // namespace

int CertificateDocument::paint(QPagedPaintDevice& device, const QString& text, const CertificateIdentity& identity,
                               const CertificateTemplate& certificate)
{
    QPainter painter(&device);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const int dpi = device.logicalDpiX();
    // One painter unit becomes one point at any resolution; at 300 dpi the factor is 300 / 72,
    // about 4.17. The page constants can then be used as they are.
    painter.scale(dpi / 72.0, device.logicalDpiY() / 72.0);
    auto metrics = [&](const QFont& font) { return QFontMetricsF(font, &device); };
    // Draws a single line across the column and returns the position just below it, so calls can
    // be chained. A text wider than the column ends in an ellipsis and is not wrapped.
    auto line = [&](double y, const QFont& font, const QColor& colour, const QString& t, Qt::Alignment align) {
        const QFontMetricsF m = metrics(font);
        const QRectF box(kLeft, y, kWidth, m.height());
        painter.setFont(font);
        painter.setPen(colour);
        painter.drawText(box, int(align | Qt::AlignTop | Qt::TextSingleLine), m.elidedText(t, Qt::ElideRight, kWidth));
        return y + m.height();
    };

    // Heading.
    double y = kTop;
    y = line(y, ClinicalPdfFaces::bold(16, dpi), Qt::black, identity.clinicName, Qt::AlignLeft);
    if (!identity.clinicNameHindi.isEmpty())
        y = line(y, ClinicalPdfFaces::regular(11, dpi), Qt::black, identity.clinicNameHindi, Qt::AlignLeft);
    // The contact lines replace the phone number; the phone is printed only when there are no such
    // lines.
    if (!identity.clinicLines.isEmpty()) {
        for (const QString& contact : identity.clinicLines)
            y = line(y, ClinicalPdfFaces::regular(10, dpi), kGrey, contact, Qt::AlignLeft);
    } else if (!identity.clinicPhone.isEmpty()) {
        y = line(y, ClinicalPdfFaces::regular(10, dpi), kGrey, identity.clinicPhone, Qt::AlignLeft);
    }
    y += 14;
    painter.setPen(QPen(kRule, 1));
    painter.drawLine(QPointF(kLeft, y), QPointF(kRight, y));
    y += 18;
    y = line(y, ClinicalPdfFaces::bold(13, dpi), Qt::black, certificate.title.toUpper(), Qt::AlignHCenter);
    y += 22;

    // The signature block's height, for the foot of the last page.
    const QFont nameFont = ClinicalPdfFaces::bold(11, dpi);
    const QFont smallFont = ClinicalPdfFaces::regular(10, dpi);
    // The 2 stands for the registration and date lines, which are always drawn. With a
    // qualification and no sign-in line the count is 3. It has to match the lines drawn at the
    // end, or the block would miss the bottom margin.
    const int doctorLines = 2 + (identity.qualification.isEmpty() ? 0 : 1) + (identity.signedIn.isEmpty() ? 0 : 1);
    // The room to sign above the doctor's name holds the doctor's signature picture when the
    // clinic keeps one.
    const bool signed_ = !identity.signature.isNull();
    // With a picture the room is 6 + 48 + 4 = 58 points, without one 28.
    const double signingRoom = signed_ ? 6 + kSignatureHeight + kSignatureGap : 28;
    const double signature = signingRoom + metrics(nameFont).height() + doctorLines * metrics(smallFont).height();

    // The text, line by line: a paragraph per line feed (empty lines kept), wrapped to the
    // column; a line that no longer fits opens the next page.
    const QFont bodyFont = ClinicalPdfFaces::regular(12, dpi);
    // The painter has already opened the first page, so only further pages need `newPage`.
    int pages = 1;
    painter.setPen(Qt::black);
    for (const QString& paragraph : text.split(u'\n')) {
        auto layout = std::make_unique<QTextLayout>(paragraph, bodyFont, &device);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout->setTextOption(option);
        layout->beginLayout();
        // The lines are collected first and drawn after `endLayout`, when the paragraph is
        // complete. They refer to the layout, which therefore has to live until the drawing loop
        // is over.
        std::vector<QTextLine> lines;
        for (QTextLine l = layout->createLine(); l.isValid(); l = layout->createLine()) {
            l.setLineWidth(kWidth);
            lines.push_back(l);
        }
        layout->endLayout();
        for (QTextLine& l : lines) {
            const double height = l.height() + kBodyLeading;
            // With `y` at 780 a line of 20 would reach 800, beyond 793.89, so it moves to a new
            // page and starts at 48. Further pages carry no heading.
            if (y + height > kBottom) {
                device.newPage();
                ++pages;
                y = kTop;
            }
            // A line draws itself at its own offset within the layout; subtracting that offset
            // puts it at `y`.
            l.draw(&painter, QPointF(kLeft, y - l.y()));
            y += height;
        }
    }

    // The signature stands at the foot of the page the text ends on, or of a page of its own.
    if (y + signature > kBottom) {
        device.newPage();
        ++pages;
    }
    // `s` starts at the top of the doctor's name, below the signing room, and the lines that
    // follow end at the bottom margin.
    double s = kBottom - signature + signingRoom;
    if (signed_) {
        QSizeF size(identity.signature.width(), identity.signature.height());
        // The picture fits a box of 160 by 48 without distortion: 320 by 48 becomes 160 by 24, and
        // a small one is enlarged. It ends at the right margin, 4 points above the name.
        size.scale(kSignatureWidth, kSignatureHeight, Qt::KeepAspectRatio);
        painter.drawImage(QRectF(QPointF(kRight - size.width(), s - kSignatureGap - size.height()), size),
                          identity.signature);
    }
    s = line(s, nameFont, Qt::black, identity.doctorName, Qt::AlignRight);
    if (!identity.qualification.isEmpty())
        s = line(s, smallFont, Qt::black, identity.qualification, Qt::AlignRight);
    QString registration = QStringLiteral("Reg. No. ") + identity.registration;
    if (!identity.council.isEmpty())
        registration += QStringLiteral(", ") + identity.council;
    s = line(s, smallFont, Qt::black, registration, Qt::AlignRight);
    if (!identity.signedIn.isEmpty())
        s = line(s, smallFont, Qt::black, QStringLiteral("Signed in: ") + identity.signedIn, Qt::AlignRight);
    line(s, smallFont, Qt::black, identity.date, Qt::AlignRight);
    // Ending the painter completes the document on the device before the page count is returned.
    painter.end();
    return pages;
}

QByteArray CertificateDocument::pdf(const QString& text, const CertificateIdentity& identity,
                                    const CertificateTemplate& certificate)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        // The writer lives in its own block so that it is gone before the buffer it writes to is
        // closed.
        QPdfWriter writer(&buffer);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0), QPageLayout::Point));
        writer.setResolution(300);
        writer.setTitle(certificate.title);
        writer.setCreator(QStringLiteral("Halvyra"));
        paint(writer, text, identity, certificate);
    }
    buffer.close();
    return bytes;
}

int CertificateDocument::print(QPrinter& printer, const QString& text, const CertificateIdentity& identity,
                               const CertificateTemplate& certificate)
{
    printer.setDocName(QStringLiteral("Document"));
    // Full page puts the origin at the corner of the paper, which the layout's own margins count
    // from.
    printer.setFullPage(true);
    printer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0), QPageLayout::Point));
    return paint(printer, text, identity, certificate);
}
