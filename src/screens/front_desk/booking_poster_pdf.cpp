/*
 * Turns a booking link and a clinic profile into the bytes of a one-page PDF, built in memory. The
 * link is encoded first, so one that fits no code throws before a page is started. The page is
 * then drawn from the top margin down: each text block returns its height, which moves the running
 * `y` to the next one. The footer goes the other way, measured first and placed up from the bottom
 * margin.
 */
#include "screens/front_desk/booking_poster_pdf.h"

#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/appointments/booking_qr_code.h"
#include "widgets/clinical/clinical_pdf_faces.h"

#include <QBuffer>
#include <QFontMetricsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

namespace {

constexpr int kDpi = 300;

// Draws `text` centred in the column from `top`, wrapped at word boundaries; the height used.
double centred(QPainter& p, const QFont& font, const QString& text, double top)
{
    const double width = BookingPosterPdf::kPageWidth - 2 * BookingPosterPdf::kMargin;
    p.setFont(font);
    // The box is far taller than the page, so the width alone decides the wrapping: 595.28 less
    // two margins of 48 leaves 499.28 points.
    const QRectF box(BookingPosterPdf::kMargin, top, width, 10'000);
    const QRectF used = p.boundingRect(box, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, text);
    p.drawText(box, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, text);
    return used.height();
}

// Measures without drawing, with the width and flags of centred(), so the footer's height is known
// before its top is chosen. It leaves `font` set on the painter.
double heightOf(QPainter& p, const QFont& font, const QString& text)
{
    const double width = BookingPosterPdf::kPageWidth - 2 * BookingPosterPdf::kMargin;
    p.setFont(font);
    return p.boundingRect(QRectF(0, 0, width, 10'000), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, text).height();
}

}  // namespace

const QString& BookingPosterPdf::fileName()
{
    static const QString name = QStringLiteral("appointment-requests.pdf");
    return name;
}

QByteArray BookingPosterPdf::bytes(const QString& link, const DoctorProfile& profile)
{
    const std::optional<BookingQrCode> code = BookingQrCode::encode(link.toUtf8());
    if (!code)
        throw StateError(QStringLiteral("booking_link_unencodable"));
    const QString clinic = TextUtils::trim(profile.value(DoctorProfile::Field::clinicName));
    QString footer = TextUtils::trim(profile.value(DoctorProfile::Field::clinicFullAddress));
    // The shorter address stands in when the full one is blank after trimming; with both blank no
    // footer is drawn.
    if (footer.isEmpty())
        footer = TextUtils::trim(profile.value(DoctorProfile::Field::clinicAddress));

    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0), QPageLayout::Point));
        writer.setResolution(kDpi);
        writer.setTitle(QStringLiteral("Ask for an appointment"));
        writer.setCreator(QStringLiteral("Halvyra"));
        QPainter p(&writer);
        // 300 / 72 makes about 4.17 device dots to a point. This must come before the first draw,
        // since every position below is in points.
        p.scale(kDpi / 72.0, kDpi / 72.0);  // the page in points from here on
        p.setPen(Qt::black);

        double y = kMargin;
        y += centred(p, ClinicalPdfFaces::bold(22, kDpi), clinic.isEmpty() ? QStringLiteral("Ask for an appointment") : clinic, y);
        y += 8;
        y += centred(p, ClinicalPdfFaces::regular(14, kDpi), QStringLiteral("Scan to ask for an appointment"), y);
        y += 28;

        // The code with a light quiet zone of four modules inside its 260-point square.
        const int modules = code->width() + 2 * BookingQrCode::kQuietZone;
        // A code 25 modules wide takes 25 + 2 * 4 = 33 modules with its quiet zone, so each is 260
        // / 33, about 7.88 points. A longer link gives smaller modules in the same square.
        const double module = kCodeSize / modules;
        const double left = (kPageWidth - kCodeSize) / 2;
        p.fillRect(QRectF(left, y, kCodeSize, kCodeSize), Qt::white);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        for (int row = 0; row < code->width(); ++row) {
            // One rectangle per run of dark modules, so the page holds few shapes and no seams.
            int col = 0;
            while (col < code->width()) {
                if (!code->isDark(col, row)) {
                    ++col;
                    continue;
                }
                const int start = col;
                // Stops at the first light module or the row's end: dark columns 0 to 6 leave
                // `start` at 0 and `col` at 7, one rectangle seven modules wide.
                while (col < code->width() && code->isDark(col, row))
                    ++col;
                p.drawRect(QRectF(left + (start + BookingQrCode::kQuietZone) * module, y + (row + BookingQrCode::kQuietZone) * module,
                                  (col - start) * module, module));
            }
        }
        p.setPen(Qt::black);
        p.setBrush(Qt::NoBrush);
        y += kCodeSize + 24;
        y += centred(p, ClinicalPdfFaces::regular(12, kDpi), QStringLiteral("It opens WhatsApp with a short form. Fill it in and send."), y);
        y += 6;
        centred(p, ClinicalPdfFaces::regular(11, kDpi), QStringLiteral("A person at the clinic reads it and replies to confirm."), y);

        if (!footer.isEmpty()) {
            const QFont small = ClinicalPdfFaces::regular(10, kDpi);
            // The top is set so that the last line ends on the bottom margin, however many lines
            // the address wraps to.
            centred(p, small, footer, kPageHeight - kMargin - heightOf(p, small, footer));
        }
        // Ending the painter completes the document in the buffer, so it has to happen before the
        // buffer is closed and the bytes are returned.
        p.end();
    }
    buffer.close();
    return bytes;
}

QByteArray buildBookingPosterPdf(const QString& link, const DoctorProfile& profile)
{
    return BookingPosterPdf::bytes(link, profile);
}
