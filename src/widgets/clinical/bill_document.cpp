/*
 * Lays out a bill or receipt on A4 pages and either returns it as PDF bytes or sends it to a
 * printer. Both pdf and print set up their device and then call paint, so the two outputs share
 * one layout. In paint a running y moves down the page: each block is drawn at y and gives the y
 * for what follows, and a new page begins when the next block would pass the bottom margin.
 * Whether the bill is paid decides the heading, the number label and the status text.
 */
#include "widgets/clinical/bill_document.h"

#include "models/clinic_identity.h"
#include "runtime/number_text.h"
#include "widgets/clinical/clinical_pdf_faces.h"

#include <QBuffer>
#include <algorithm>
#include <QFontMetricsF>
#include <QPageLayout>
#include <QPainter>
#include <QPdfWriter>
#include <QPrinter>

namespace {

const QColor kGrey = QColor::fromRgba(0xFF616161);
const QColor kRule = QColor::fromRgba(0xFFE0E0E0);
const QColor kRowRule = QColor::fromRgba(0xFFEEEEEE);
const QColor kHeaderGround = QColor::fromRgba(0xFFF5F5F5);
const QColor kTotalGround = QColor::fromRgba(0xFFFAFAFA);

// The printable box in points, measured from the corner of the paper. The margins are part of
// these coordinates, which is why pdf and print set the device's own margins to zero.
constexpr double kLeft = BillDocument::margin;
constexpr double kRight = BillDocument::pageWidth - BillDocument::margin;
constexpr double kTop = BillDocument::margin;
constexpr double kBottom = BillDocument::pageHeight - BillDocument::margin;
constexpr double kWidth = kRight - kLeft;
constexpr double kTableText = 10.0;

// Paints in points on a device of any resolution.
class Pages {
public:
    Pages(QPagedPaintDevice& device, QPainter& painter) : _device(device), _painter(painter), _dpi(device.logicalDpiX())
    {
        _painter.setRenderHint(QPainter::Antialiasing);
        _painter.setRenderHint(QPainter::TextAntialiasing);
        // Makes one painter unit a point: at 300 dpi the scale is 300 / 72, about 4.17. The
        // resolution is read once, so it must be set on the device before this object is made.
        _painter.scale(_dpi / 72.0, device.logicalDpiY() / 72.0);
    }
    QFont regular(double points) const { return ClinicalPdfFaces::regular(points, _dpi); }
    QFont bold(double points) const { return ClinicalPdfFaces::bold(points, _dpi); }
    // Measured for the device being painted on, so that computed heights and widths belong to the
    // text as drawn there.
    QFontMetricsF metrics(const QFont& font) const { return QFontMetricsF(font, &_device); }

    double textHeight(const QFont& font, const QString& text, double width) const
    {
        // The height of 1e6 is in effect unlimited, so only the width makes the text wrap.
        return metrics(font).boundingRect(QRectF(0, 0, width, 1e6), Qt::TextWordWrap, text).height();
    }
    void text(const QRectF& r, const QFont& font, const QColor& color, const QString& text, int flags = Qt::AlignLeft | Qt::AlignTop)
    {
        _painter.setFont(font);
        _painter.setPen(color);
        _painter.drawText(r, flags, text);
    }
    // One line cut at the end of `width` (an ellipsis marks the cut).
    void line(const QPointF& topLeft, double width, const QFont& font, const QColor& color, const QString& text)
    {
        const QFontMetricsF m = metrics(font);
        const QString shown = m.elidedText(text, Qt::ElideRight, width);
        // The parameter `text` hides the method of that name, hence `this->`. TextSingleLine makes
        // a line break in the value count as a space, so the text cannot spill into the row below.
        this->text(QRectF(topLeft, QSizeF(width, m.height())), font, color, shown, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine);
    }
    void fill(const QRectF& r, const QColor& color) { _painter.fillRect(r, color); }
    void frame(const QRectF& r, const QColor& color)
    {
        _painter.setPen(QPen(color, 1));
        // Without a brush the frame leaves its inside untouched. infoBlock relies on this, as it
        // draws its frame after the cells.
        _painter.setBrush(Qt::NoBrush);
        _painter.drawRect(r);
    }
    void rule(double x1, double y1, double x2, double y2, const QColor& color)
    {
        _painter.setPen(QPen(color, 1));
        _painter.drawLine(QPointF(x1, y1), QPointF(x2, y2));
    }
    void newPage()
    {
        _device.newPage();
        ++_pages;
    }
    int pages() const { return _pages; }

private:
    QPagedPaintDevice& _device;
    QPainter& _painter;
    int _dpi;
    // Starts at 1 because the first page is already open when painting begins; newPage counts only
    // the later ones.
    int _pages = 1;
};

struct InfoCell {
    QString label;
    QString value;
};

// Draws rows of two label and value cells inside one frame and returns the bottom of the frame.
// Rows have a fixed height, so a long value is cut with an ellipsis rather than wrapped.
double infoBlock(Pages& pages, double y, const QList<std::pair<InfoCell, InfoCell>>& rows)
{
    const QFont labelFont = pages.regular(8);
    const QFont valueFont = pages.bold(9);
    const double rowHeight = 25;
    const double half = kWidth / 2;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const double top = y + i * rowHeight;
        const auto cell = [&](double x, const InfoCell& c) {
            const double left = x + 8;
            const double width = half - 16;
            const QFontMetricsF lm = pages.metrics(labelFont);
            // The value gets what the label leaves: a label 40 points wide puts the value at left
            // + 44, with width - 44 to fill. The cap keeps a very long label inside its cell.
            const double labelWidth = std::min(lm.horizontalAdvance(c.label), width);
            const double base = top + (rowHeight - pages.metrics(valueFont).height()) / 2;
            // The smaller label is lowered by the difference in ascent, so both texts stand on one
            // baseline. The extra point keeps rounding from cutting a label that exactly fits.
            pages.line(QPointF(left, base + (pages.metrics(valueFont).ascent() - lm.ascent())), labelWidth + 1, labelFont, kGrey, c.label);
            pages.line(QPointF(left + labelWidth + 4, base), width - labelWidth - 4, valueFont, Qt::black, c.value);
        };
        cell(kLeft, rows[i].first);
        cell(kLeft + half, rows[i].second);
        pages.rule(kLeft + half, top, kLeft + half, top + rowHeight, kRule);
        // The last row needs no rule, since the frame closes it.
        if (i + 1 < rows.size())
            pages.rule(kLeft, top + rowHeight, kRight, top + rowHeight, kRule);
    }
    const double height = rows.size() * rowHeight;
    pages.frame(QRectF(kLeft, y, kWidth, height), kRule);
    return y + height;
}

// The header bar of the services table; returns its bottom.
double servicesHeader(Pages& pages, double y)
{
    const QFont font = pages.bold(kTableText);
    // The 16 is 8 points of padding above and 8 below the text.
    const double h = pages.metrics(font).height() + 16;
    pages.fill(QRectF(kLeft, y, kWidth, h), kHeaderGround);
    // Four fifths for the name and one fifth for the amount, inside 8 points of padding on either
    // side. paint repeats this split for the rows and the total, so change them together or the
    // columns no longer line up.
    const double nameWidth = (kWidth - 16) * 4 / 5;
    pages.text(QRectF(kLeft + 8, y + 8, nameWidth, h - 16), font, Qt::black, QStringLiteral("Service"));
    pages.text(QRectF(kLeft + 8 + nameWidth, y + 8, (kWidth - 16) / 5, h - 16), font, Qt::black, QStringLiteral("Amount (INR)"),
               Qt::AlignRight | Qt::AlignTop);
    return y + h;
}

// Repeats the bill's number at the top of a further page and returns the y at which its content
// starts. The page must already have been opened.
double continuation(Pages& pages, const Bill& bill)
{
    const QFont font = pages.regular(8);
    pages.line(QPointF(kLeft, kTop), kWidth, font, kGrey,
               BillDocument::numberLabel(bill) + u' ' + bill.invoiceNo() + QStringLiteral(" (continued)"));
    return kTop + pages.metrics(font).height() + 12;
}

} // namespace

// Two decimals without a currency sign or digit grouping; the column heading names the currency.
QString BillDocument::amountText(double amount) { return NumberText::fixedText(amount, 2); }

QString BillDocument::ageAndGender(const QString& age, const QString& gender)
{
    if (!age.isEmpty() && !gender.isEmpty())
        return age + QStringLiteral(" / ") + gender;
    // At least one of the two is empty here, so joining them gives the other alone, or empty text,
    // with no stray slash.
    return age + gender;
}

QString BillDocument::dateText(const Bill& bill)
{
    // Converted to local time before the day is taken, so a bill made near midnight carries the
    // local date.
    const QDate d = bill.date().toLocal().date();
    // The numbers are padded with zeros: 5 March 2024 gives "05/03/2024".
    return QStringLiteral("%1/%2/%3").arg(d.day(), 2, 10, QLatin1Char('0')).arg(d.month(), 2, 10, QLatin1Char('0')).arg(d.year(), 4, 10, QLatin1Char('0'));
}

QString BillDocument::jobName(const Bill& bill) { return QStringLiteral("Bill_") + bill.invoiceNo() + QStringLiteral(".pdf"); }

QString BillDocument::clinicName(const std::optional<DoctorProfile>& profile)
{
    return profile ? ClinicIdentity::from(*profile).name : QStringLiteral("Clinic Name");
}

// Surrounding spaces and case are ignored, so " paid " counts as paid. An empty or any other
// status counts as unpaid.
bool BillDocument::isPaid(const Bill& bill) { return bill.status().trimmed().compare(QLatin1String("Paid"), Qt::CaseInsensitive) == 0; }

QString BillDocument::title(const Bill& bill)
{
    return isPaid(bill) ? QStringLiteral("OPD RECEIPT") : QStringLiteral("OPD BILL \u00b7 UNPAID");
}

QString BillDocument::numberLabel(const Bill& bill)
{
    return isPaid(bill) ? QStringLiteral("OPD Receipt No:") : QStringLiteral("OPD Bill No:");
}

QString BillDocument::paymentModeText(const Bill& bill)
{
    const QString mode = bill.paymentMode().trimmed();
    return QStringLiteral("Payment Mode: ") + (mode.isEmpty() ? QStringLiteral("-") : mode);
}

QString BillDocument::paymentStatusText(const Bill& bill)
{
    if (isPaid(bill))
        return QStringLiteral("Status: Paid");
    const QString status = bill.status().trimmed();
    // An empty status reads "Pending", and the closing words are added to whatever status is
    // shown, so the strip agrees with the unpaid heading.
    return QStringLiteral("Status: ") + (status.isEmpty() ? QStringLiteral("Pending") : status) + QStringLiteral(" \u2014 not paid");
}

int BillDocument::paint(QPagedPaintDevice& device, const Bill& bill, const std::optional<DoctorProfile>& profile)
{
    QPainter painter(&device);
    Pages pages(device, painter);

    // Header: the clinic on the left, the receipt label in a box on the right.
    const QFont boxFont = pages.bold(12);
    const QFontMetricsF boxMetrics = pages.metrics(boxFont);
    const QString heading = title(bill);
    // The box follows its heading, with 12 points of padding at each side and 6 above and below.
    // It is measured before the clinic's name because its width decides how much room the name
    // has.
    const QSizeF box(boxMetrics.horizontalAdvance(heading) + 24, boxMetrics.height() + 12);
    const double leftWidth = kWidth - box.width() - 16;
    double y = kTop;
    const QFont nameFont = pages.bold(20);
    const QString name = clinicName(profile);
    // At least one line high, so an empty name still takes up its line.
    const double nameHeight = std::max(pages.textHeight(nameFont, name, leftWidth), pages.metrics(nameFont).height());
    pages.text(QRectF(kLeft, y, leftWidth, nameHeight), nameFont, Qt::black, name, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap);
    y += nameHeight;
    const QFont small = pages.regular(10);
    const QStringList lines = profile ? ClinicIdentity::from(*profile).contactLines() : QStringList();
    for (const QString& l : lines) {
        const double h = pages.textHeight(small, l, leftWidth);
        pages.text(QRectF(kLeft, y, leftWidth, h), small, kGrey, l, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap);
        y += h;
    }
    const QRectF boxRect(kRight - box.width(), kTop, box.width(), box.height());
    pages.frame(boxRect, kRule);
    pages.text(boxRect, boxFont, Qt::black, heading, Qt::AlignCenter);
    // Either column can be the taller one: a long address passes the box, while a clinic without
    // contact lines may end above it.
    y = std::max(y, boxRect.bottom()) + 24;

    // The patient block.
    const auto orDash = [](const QString& v) { return v.isEmpty() ? QStringLiteral("-") : v; };
    y = infoBlock(pages, y, {
        {{numberLabel(bill), bill.invoiceNo()}, {QStringLiteral("Date:"), dateText(bill)}},
        {{QStringLiteral("Patient Name:"), bill.patientName()}, {QStringLiteral("Age / Gender:"), ageAndGender(bill.patientAge(), bill.patientGender())}},
        {{QStringLiteral("Address:"), orDash(bill.patientAddress())}, {QStringLiteral("Phone:"), bill.patientPhone()}},
        {{QStringLiteral("Referred By:"), orDash(bill.referredBy())}, {QStringLiteral("Consulting Doctor:"), bill.consultingDoctor()}},
    }) + 24;

    // The services, continuing on further pages as needed.
    y = servicesHeader(pages, y);
    const QFont rowFont = pages.regular(kTableText);
    const double nameWidth = (kWidth - 16) * 4 / 5;
    const double amountWidth = (kWidth - 16) / 5;
    int rowsOnPage = 0;
    for (const auto& [service, amount] : bill.services()) {
        // Measured with the same font and width as the drawing below. If the two differed, wrapped
        // names would run into the next row. The 8 points taken off keep the name clear of the
        // amount.
        const double textHeight = std::max(pages.textHeight(rowFont, service, nameWidth - 8), pages.metrics(rowFont).height());
        const double h = textHeight + 12;
        // The row count ensures that a page takes at least one row. Without it, a row taller than
        // a page would leave behind a page with nothing but a header.
        if (y + h > kBottom && rowsOnPage > 0) {
            pages.newPage();
            // The inner call runs first: it writes the continuation line, and the y it returns is
            // where the table header starts.
            y = servicesHeader(pages, continuation(pages, bill));
            rowsOnPage = 0;
        }
        pages.text(QRectF(kLeft + 8, y + 6, nameWidth - 8, textHeight), rowFont, Qt::black, service, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap);
        pages.text(QRectF(kLeft + 8 + nameWidth, y + 6, amountWidth, textHeight), rowFont, Qt::black, amountText(amount), Qt::AlignRight | Qt::AlignTop);
        y += h;
        pages.rule(kLeft, y, kRight, y, kRowRule);
        ++rowsOnPage;
    }

    // The total, the payment strip and the signature stay together on the last page.
    const QFont boldRow = pages.bold(kTableText);
    const double totalHeight = pages.metrics(boldRow).height() + 16;
    const double paymentHeight = pages.metrics(rowFont).height() + 16;
    const QFont signatureFont = pages.regular(8);
    // One point for the line, four for the gap and then the text.
    const double signatureHeight = 1 + 4 + pages.metrics(signatureFont).height();
    // The three blocks and the 24-point gaps between them are tested as one sum, so they move to a
    // new page together. That page gets the continuation line but no table header.
    if (y + totalHeight + 24 + paymentHeight + 24 + signatureHeight > kBottom) {
        pages.newPage();
        y = continuation(pages, bill);
    }
    pages.fill(QRectF(kLeft, y, kWidth, totalHeight), kTotalGround);
    pages.text(QRectF(kLeft + 8, y + 8, nameWidth, totalHeight - 16), boldRow, Qt::black, QStringLiteral("TOTAL"));
    // The total is the bill's own amount; it is not added up from the rows above.
    pages.text(QRectF(kLeft + 8 + nameWidth, y + 8, amountWidth, totalHeight - 16), boldRow, Qt::black, amountText(bill.amount()), Qt::AlignRight | Qt::AlignTop);
    y += totalHeight + 24;

    const QRectF strip(kLeft, y, kWidth, paymentHeight);
    pages.frame(strip, kRule);
    const QFontMetricsF rm = pages.metrics(rowFont);
    const QString separator = QStringLiteral(" | ");
    const double sepWidth = rm.horizontalAdvance(separator);
    // Two equal parts with the separator between them. Each text is cut to its part, so a long
    // payment mode cannot run into the status.
    const double share = (kWidth - 16 - sepWidth) / 2;
    pages.line(QPointF(kLeft + 8, y + 8), share, rowFont, Qt::black, paymentModeText(bill));
    pages.line(QPointF(kLeft + 8 + share, y + 8), sepWidth + 1, rowFont, kRule, separator);
    pages.line(QPointF(kLeft + 8 + share + sepWidth, y + 8), share, rowFont, Qt::black, paymentStatusText(bill));

    // The signature at the foot of the page, on the right.
    const double lineTop = kBottom - signatureHeight;
    pages.fill(QRectF(kRight - 120, lineTop, 120, 1), Qt::black);
    const QString stamp = QStringLiteral("Doctor's Signature & Clinic Stamp");
    const double stampWidth = pages.metrics(signatureFont).horizontalAdvance(stamp);
    // The middle of the 120-point line, so the stamp text is centred under it.
    const double centre = kRight - 60;
    pages.text(QRectF(centre - stampWidth / 2 - 1, lineTop + 5, stampWidth + 2, signatureHeight - 5), signatureFont, Qt::black, stamp,
               Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine);
    // Ended here so that the document is finished while the device still exists, before pdf
    // destroys its writer.
    painter.end();
    return pages.pages();
}

QByteArray BillDocument::pdf(const Bill& bill, const std::optional<DoctorProfile>& profile)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        // The inner scope destroys the writer before the buffer is closed and the bytes are
        // returned.
        QPdfWriter writer(&buffer);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0), QPageLayout::Point));
        // Has to come before paint, which takes its scale from the resolution.
        writer.setResolution(300);
        writer.setTitle(jobName(bill));
        writer.setCreator(QStringLiteral("Halvyra"));
        paint(writer, bill, profile);
    }
    buffer.close();
    return bytes;
}

int BillDocument::print(QPrinter& printer, const Bill& bill, const std::optional<DoctorProfile>& profile)
{
    printer.setDocName(jobName(bill));
    // Puts the origin at the corner of the paper. Otherwise it would lie at the corner of the
    // printable area, and the margins already in the coordinates would be added to the printer's
    // own.
    printer.setFullPage(true);
    printer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0), QPageLayout::Point));
    return paint(printer, bill, profile);
}
