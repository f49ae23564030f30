/*
 * Lays a prescription out on A4 and sends the same drawing to PDF bytes or to a printer. Both pdf
 * and print set up their device and call paint, which draws patient, complaint, diagnosis,
 * medicines and foot in that order. These parts share one Flow, whose cursor y moves down the page
 * in points; when a part does not fit, Flow starts a new page and repeats the header. Each part
 * therefore has to reserve room with ensure before it draws and leave y below what it drew.
 * printPdf stands apart: it prints PDF bytes that already exist and draws nothing anew.
 */
#include "screens/prescriptions/prescription_pdf.h"

#include "runtime/text_utils.h"
#include "screens/filed_pdf_printing.h"
#include "services/clinic_users/clinic_actor.h"
#include "services/consultation_mode.h"
#include "utils/clinic_date_utils.h"
#include "utils/value_text.h"
#include "widgets/clinical/clinical_pdf_faces.h"
#include "widgets/clinical/clinical_pdf_printing.h"

#include <QBuffer>
#include <QFontMetricsF>
#include <QImage>
#include <QLocale>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfWriter>
#include <QPrinter>
#include <QTextLayout>
#include <algorithm>

namespace {

// Positions are in points from the paper's corner. The same inset applies on all four sides, so
// the body lies between kLeft and kRight and between kTop and kBottom.
constexpr double kInset = PrescriptionPdf::margin + PrescriptionPdf::innerMargin;
constexpr double kLeft = kInset;
constexpr double kRight = PrescriptionPdf::pageWidth - kInset;
constexpr double kTop = kInset;
constexpr double kBottom = PrescriptionPdf::pageHeight - kInset;
constexpr double kWidth = kRight - kLeft;
const QColor kRule(0xBD, 0xBD, 0xBD);

// A null or empty value gives the fallback. Text of spaces alone counts as present, since nothing
// is trimmed here.
QString asText(const JsonValue& value, const QString& fallback = QString())
{
    const QString t = value.isNull() ? QString() : ValueText::of(value);
    return t.isEmpty() ? fallback : t;
}

// Serves the emptiness tests of the header: a field of spaces is skipped, while a field with
// content is drawn untrimmed.
QString trimmedOr(const QString& value) { return TextUtils::trim(value); }

// Lays text in points over a paged device, a page at a time.
class Flow {
public:
    // The header is painted during construction, so whatever the callback uses must be ready
    // before a Flow is made.
    Flow(QPagedPaintDevice& device, QPainter& painter, std::function<double(Flow&)> header)
        : _device(device), _painter(painter), _dpi(device.logicalDpiX()), _header(std::move(header))
    {
        _painter.setRenderHint(QPainter::Antialiasing);
        _painter.setRenderHint(QPainter::TextAntialiasing);
        // From here on one unit is one point whatever the resolution: at 300 dpi the factor is 300
        // / 72, so 72 points cover 300 device dots.
        _painter.scale(_dpi / 72.0, device.logicalDpiY() / 72.0);
        y = _header(*this);
    }
    QFont regular(double points) const { return ClinicalPdfFaces::regular(points, _dpi); }
    QFont bold(double points) const { return ClinicalPdfFaces::bold(points, _dpi); }
    QFontMetricsF metrics(const QFont& font) const { return QFontMetricsF(font, &_device); }

    // The lines of `text` wrapped at `width`, each with its height.
    QList<std::pair<QString, double>> lines(const QFont& font, const QString& text, double width) const
    {
        QList<std::pair<QString, double>> out;
        const QFontMetricsF m = metrics(font);
        // Empty paragraphs keep their height, so "a", a blank line and "b" give three entries. An
        // empty text gives one blank line, not zero, which is why callers test for emptiness first
        // where no gap is wanted.
        for (const QString& paragraph : text.split(u'\n')) {
            if (paragraph.isEmpty()) {
                out.append({QString(), m.height()});
                continue;
            }
            QTextLayout layout(paragraph, font, &_device);
            QTextOption option;
            option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            layout.setTextOption(option);
            layout.beginLayout();
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                // The width has to be set before the next createLine, because it decides where
                // this line ends and the next one starts. A word wider than the column is broken
                // inside the word.
                line.setLineWidth(width);
                // The font's own height is the least a line gets; a line that measures taller
                // keeps its extra room. Measuring and drawing both use these heights, so reserved
                // space matches used space.
                out.append({paragraph.mid(line.textStart(), line.textLength()), std::max(line.height(), m.height())});
            }
            layout.endLayout();
        }
        return out;
    }
    double height(const QFont& font, const QString& text, double width) const
    {
        double h = 0;
        for (const auto& l : lines(font, text, width))
            h += l.second;
        return h;
    }
    void draw(double x, double top, double width, const QFont& font, const QString& text, int align = Qt::AlignLeft)
    {
        _painter.setFont(font);
        // Set for each text, because rule leaves the painter with a grey pen.
        _painter.setPen(Qt::black);
        // The rectangle is half a line taller than the font, since drawText clips at its edge. The
        // text must already be wrapped: a single line is drawn, without a break at the width.
        _painter.drawText(QRectF(x, top, width, metrics(font).height() * 1.5), align | Qt::AlignTop | Qt::TextSingleLine, text);
    }
    // A wrapped block at the cursor, breaking onto new pages between lines.
    void paragraph(double x, double width, const QFont& font, const QString& text)
    {
        for (const auto& [line, h] : lines(font, text, width)) {
            ensure(h);
            draw(x, y, width, font, line);
            y += h;
        }
    }
    void rule(double top)
    {
        _painter.setPen(QPen(kRule, 1));
        _painter.drawLine(QPointF(kLeft, top), QPointF(kRight, top));
    }
    // A divider 30 high.
    void divider()
    {
        ensure(30);
        rule(y + 15);
        y += 30;
    }
    void ensure(double h)
    {
        // The second test stops a block taller than a whole page from causing blank pages: at the
        // top of the body it is drawn where it is. The 0.01 absorbs rounding, so a block that ends
        // exactly at kBottom, as the foot is placed to do, stays on its page.
        if (y + h > kBottom + 0.01 && y > _bodyTop + 0.01)
            newPage();
    }
    void newPage()
    {
        _device.newPage();
        ++pages;
        // The header may wrap to any height, so the body's start is taken from its return value on
        // each page.
        y = _header(*this);
        _bodyTop = y;
    }
    void markBodyTop() { _bodyTop = y; }

    QPainter& painter() { return _painter; }
    double y = kTop;
    int pages = 1;

private:
    QPagedPaintDevice& _device;
    QPainter& _painter;
    int _dpi;
    std::function<double(Flow&)> _header;
    double _bodyTop = kTop;
};

}  // namespace

// The date is day, month and two-digit year: without a patient name, 5 March 2024 gives
// Prescription_Patient_050324.pdf.
QString PrescriptionPdf::fileName(const JsonObject& prescription, const QDate& today)
{
    return QStringLiteral("Prescription_") + asText(prescription.value(QStringLiteral("patient_name")), QStringLiteral("Patient")) +
           u'_' + today.toString(QStringLiteral("ddMMyy")) + QStringLiteral(".pdf");
}

// Empty for a missing mode and for a visit in person; the header then leaves its teleconsultation
// line out.
QString PrescriptionPdf::teleconsultationText(const JsonObject& prescription)
{
    const QString wire = asText(prescription.value(QStringLiteral("consultation_mode")));
    if (wire.isEmpty())
        return {};
    const ConsultationMode mode = ConsultationMode::fromWire(wire);
    return mode == ConsultationMode::inPerson ? QString() : mode.label();
}

QString PrescriptionPdf::formatDate(const JsonValue& value, const QString& pattern)
{
    const QString t = TextUtils::trim(value.isNull() ? QString() : ValueText::of(value));
    if (t.isEmpty())
        return QStringLiteral("N/A");
    const auto parsed = ClinicDateUtils::parseIso8601(t);
    // Text that is not an ISO date is shown as stored, so an unusual entry still appears on the
    // paper.
    if (!parsed)
        return t;
    // The day is the device's local one: 2024-03-05T20:00:00Z on a device at UTC+5:30 prints as 06
    // Mar 2024.
    const ClinicDateTime local = parsed->toLocal();
    const QDateTime dt(local.date(), QTime(local.hour(), local.minute(), local.second()));
    // The fixed English locale keeps month names the same whatever language the device uses.
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(dt, pattern);
}

namespace {

// The page header every page repeats: the doctor on the left, the clinic (and a teleconsultation)
// on the right, then "PRESCRIPTION" and the date above a rule; answers where the body starts.
double paintPrescriptionHeader(Flow& f, const DoctorProfile& profile, const QString& dateText, const QString& tele)
{
    // Taking 8 off each half leaves a gap of 16 between the two columns.
    const double half = kWidth / 2 - 8;
    double left = kTop;
    const auto leftLine = [&](const QFont& font, const QString& text) {
        // Lines are placed with draw and not with paragraph: paragraph can start a new page, and a
        // new page paints this header again.
        for (const auto& [line, h] : f.lines(font, text, half)) {
            f.draw(kLeft, left, half, font, line);
            left += h;
        }
    };
    leftLine(f.bold(18), profile.doctorName());
    if (!trimmedOr(profile.doctorNameHindi()).isEmpty())
        leftLine(f.regular(12), profile.doctorNameHindi());
    if (!trimmedOr(profile.qualification()).isEmpty())
        leftLine(f.regular(11), profile.qualification());
    QString reg = QStringLiteral("Reg. No. ") + profile.registrationNumber();
    if (!trimmedOr(profile.registrationCouncil()).isEmpty())
        reg += QStringLiteral(", ") + profile.registrationCouncil();
    leftLine(f.bold(11), reg);
    if (!trimmedOr(profile.hprId()).isEmpty())
        leftLine(f.regular(10), QStringLiteral("HPR ID ") + profile.hprId());

    double right = kTop;
    const double rx0 = kRight - half;
    const auto rightLine = [&](const QFont& font, const QString& text) {
        for (const auto& [line, h] : f.lines(font, text, half)) {
            f.draw(rx0, right, half, font, line, Qt::AlignRight);
            right += h;
        }
    };
    if (!trimmedOr(profile.clinicName()).isEmpty())
        rightLine(f.bold(12), profile.clinicName());
    if (!trimmedOr(profile.clinicNameHindi()).isEmpty())
        rightLine(f.regular(10), profile.clinicNameHindi());
    const QString address = !trimmedOr(profile.clinicFullAddress()).isEmpty() ? profile.clinicFullAddress()
                                                                             : profile.clinicAddress();
    if (!trimmedOr(address).isEmpty())
        rightLine(f.regular(10), address);
    if (!trimmedOr(profile.clinicPhone()).isEmpty())
        rightLine(f.regular(10), profile.clinicPhone());
    if (!trimmedOr(profile.clinicalEstablishmentRegNo()).isEmpty())
        rightLine(f.regular(10), QStringLiteral("Clinic Reg. No. ") + profile.clinicalEstablishmentRegNo());
    if (!tele.isEmpty())
        rightLine(f.bold(10), QStringLiteral("Teleconsultation \u00B7 ") + tele);

    // The columns grow independently, so the title starts below the longer one.
    double y = std::max(left, right) + 10;
    const QFont title = f.bold(20);
    f.draw(kLeft, y, kWidth / 2, title, QStringLiteral("PRESCRIPTION"));
    const QFont dateFont = f.regular(12);
    // The smaller date is lowered by the difference of the two ascents, which puts it on the
    // title's baseline.
    f.draw(kLeft + kWidth / 2, y + (f.metrics(title).ascent() - f.metrics(dateFont).ascent()), kWidth / 2, dateFont,
           QStringLiteral("Date: ") + dateText, Qt::AlignRight);
    y += f.metrics(title).height();
    f.rule(y + 15);
    return y + 30;
}

// The patient's name and number side by side, each wrapped in its own column.
void paintPrescriptionPatient(Flow& f, const JsonObject& rx)
{
    const QFont label = f.bold(10);
    const QFont value = f.regular(14);
    const double column = (kWidth - 50) / 2;
    const QString name = asText(rx.value(QStringLiteral("patient_name")), QStringLiteral("Unknown"));
    const QString id = asText(rx.value(QStringLiteral("patient_id")), QStringLiteral("\u2014"));
    const double patientHeight = f.metrics(label).height() +
                                 std::max(f.height(value, name, column), f.height(value, id, column));
    // Room for the label and the taller column is reserved in one go. The loops below do not break
    // pages, so name and number stay side by side.
    f.ensure(patientHeight);
    const double top = f.y;
    f.draw(kLeft, top, column, label, QStringLiteral("PATIENT NAME"));
    f.draw(kLeft + column + 50, top, column, label, QStringLiteral("PATIENT ID"));
    double nameY = top + f.metrics(label).height();
    for (const auto& [line, h] : f.lines(value, name, column)) {
        f.draw(kLeft, nameY, column, value, line);
        nameY += h;
    }
    double idY = top + f.metrics(label).height();
    for (const auto& [line, h] : f.lines(value, id, column)) {
        f.draw(kLeft + column + 50, idY, column, value, line);
        idY += h;
    }
    f.y = top + patientHeight + 30;
}

// A labelled paragraph (complaint, diagnosis), left out when empty.
void paintPrescriptionBlock(Flow& f, const QString& heading, const QString& body)
{
    if (body.isEmpty())
        return;
    const QFont label = f.bold(10);
    // Reserves the heading and one body line together, so a heading is not left alone at the
    // bottom of a page; further lines may run on to the next.
    f.ensure(f.metrics(label).height() + f.metrics(f.regular(12)).height());
    f.draw(kLeft, f.y, kWidth, label, heading);
    f.y += f.metrics(label).height();
    f.paragraph(kLeft, kWidth, f.regular(12), body);
    f.y += 15;
}

// A divider, "Rx", then each medicine with its dosage, duration and instructions.
void paintPrescriptionMedicines(Flow& f, const JsonObject& rx)
{
    f.divider();
    const QFont rxFont = f.bold(28);
    f.ensure(f.metrics(rxFont).height() + 10);
    f.draw(kLeft, f.y, kWidth, rxFont, QStringLiteral("Rx"));
    f.y += f.metrics(rxFont).height() + 10;
    int n = 0;
    for (const JsonValue& element : rx.value(QStringLiteral("medicines")).toArray()) {
        ++n;
        // An entry that is not an object still takes its number and prints with the placeholders,
        // for example "2. Medicine" with dashes, so the numbering follows the stored list.
        const JsonObject m = element.isObject() ? element.toObject() : JsonObject();
        const QFont nameFont = f.bold(14);
        const QFont detail = f.regular(11);
        const QString heading = QString::number(n) + QStringLiteral(". ") + asText(m.value(QStringLiteral("name")), QStringLiteral("Medicine"));
        const QString details = QStringLiteral("Dosage: ") + asText(m.value(QStringLiteral("dosage")), QStringLiteral("\u2014")) +
                                QStringLiteral("  |  Duration: ") + asText(m.value(QStringLiteral("duration")), QStringLiteral("\u2014")) +
                                QStringLiteral("  |  Instructions: ") +
                                asText(m.value(QStringLiteral("instructions")), QStringLiteral("\u2014"));
        // A medicine's name and its first detail line stay together.
        f.ensure(f.metrics(nameFont).height() + 2 + f.metrics(detail).height());
        f.paragraph(kLeft, kWidth, nameFont, heading);
        f.y += 2;
        f.paragraph(kLeft + 15, kWidth - 15, detail, details);
        f.y += 12;
    }
}

// The foot: divider, advice and signature at the bottom of the last page.
constexpr double kSignatureImageHeight = 48;
// Used twice: the foot reserves 48 + 3 = 51 for an image, and signatureBox lifts the image by this
// gap above the line.
constexpr double kSignatureImageGap = 3;

void paintPrescriptionFoot(Flow& f, QPainter& painter, const JsonObject& rx, const DoctorProfile& profile,
                           const QImage& signature)
{
    const QFont label = f.bold(10);
    const QString notes = asText(rx.value(QStringLiteral("notes")));
    const QFont sigName = f.bold(11);
    const QFont sigSmall = f.regular(9);
    // The clinic user who issued it, when the device keeps a staff roster.
    const std::optional<ClinicActor> issuedBy = ClinicActor::readFrom(rx, QStringLiteral("issued_by"));
    const double imageHeight = signature.isNull() ? 0 : kSignatureImageHeight + kSignatureImageGap;
    // Mirrors the drawing below: the image, the line of 1, a gap of 4, the name, then "Reg. No."
    // and "Signature", with "Signed in" as a third small line when an issuer is stored. A line
    // added there must be counted here, or the block runs past kBottom.
    const double signatureHeight =
        imageHeight + 1 + 4 + f.metrics(sigName).height() + (issuedBy ? 3 : 2) * f.metrics(sigSmall).height();
    const double adviceHeight =
        notes.isEmpty() ? 0 : f.metrics(label).height() + f.height(f.regular(12), notes, kWidth) + 20;
    // The 30 is the divider's height, and the 20 within adviceHeight is the gap after the notes.
    const double foot = 30 + adviceHeight + signatureHeight;
    // A foot that fits is pushed down to end at kBottom: if the body ends 300 above it and the
    // foot needs 200, y moves down by 100. Otherwise the foot follows the body and may break
    // across pages.
    if (f.y + foot <= kBottom)
        f.y = kBottom - foot;
    f.divider();
    if (!notes.isEmpty()) {
        f.ensure(f.metrics(label).height() + f.metrics(f.regular(12)).height());
        f.draw(kLeft, f.y, kWidth, label, QStringLiteral("ADVICE / NOTES"));
        f.y += f.metrics(label).height();
        f.paragraph(kLeft, kWidth, f.regular(12), notes);
        f.y += 20;
    }
    f.ensure(signatureHeight);
    // After a page break y is near the top, and this still puts the signature at the bottom. On
    // the usual path both values agree.
    double sy = std::max(f.y, kBottom - signatureHeight);
    const double sigWidth = 150;
    // A doctor's name wider than 150 moves the block's left edge further left, so the name still
    // ends within kRight. The line itself stays 150 wide.
    const double sx = kRight - std::max(sigWidth, f.metrics(sigName).horizontalAdvance(profile.doctorName()));
    if (!signature.isNull()) {
        // Moves sy from the top of the block to the signature line, since signatureBox measures
        // upwards from there.
        sy += imageHeight;
        painter.drawImage(PrescriptionPdf::signatureBox(signature, sx + sigWidth, sy, sigWidth, kSignatureImageHeight),
                          signature);
    }
    painter.fillRect(QRectF(sx, sy, sigWidth, 1), Qt::black);
    sy += 5;
    f.draw(sx, sy, kRight - sx, sigName, profile.doctorName());
    sy += f.metrics(sigName).height();
    f.draw(sx, sy, kRight - sx, sigSmall, QStringLiteral("Reg. No. ") + profile.registrationNumber());
    sy += f.metrics(sigSmall).height();
    if (issuedBy) {
        f.draw(sx, sy, kRight - sx, sigSmall, QStringLiteral("Signed in: ") + issuedBy->describe());
        sy += f.metrics(sigSmall).height();
    }
    f.draw(sx, sy, kRight - sx, sigSmall, QStringLiteral("Signature"));
}

}  // namespace

QRectF PrescriptionPdf::signatureBox(const QImage& signature, double right, double lineTop, double lineWidth, double height)
{
    if (signature.isNull() || signature.width() <= 0 || signature.height() <= 0)
        return {};
    QSizeF size(signature.width(), signature.height());
    // The image is fitted into the box without distortion, and small images are enlarged. At 150
    // by 48, an image of 600 by 200 becomes 144 by 48, and one of 600 by 100 becomes 150 by 25.
    // The result is right-aligned to the line's end.
    size.scale(lineWidth, height, Qt::KeepAspectRatio);
    return QRectF(right - size.width(), lineTop - kSignatureImageGap - size.height(), size.width(), size.height());
}

int PrescriptionPdf::paint(QPagedPaintDevice& device, const JsonObject& rx, const DoctorProfile& profile,
                           const QImage& signature)
{
    QPainter painter(&device);
    // Both texts are worked out before the Flow, whose constructor already paints the first header
    // with them. The callback holds references, so they must live as long as the Flow.
    const QString dateText = formatDate(rx.value(QStringLiteral("date")), QStringLiteral("dd MMM yyyy"));
    const QString tele = teleconsultationText(rx);
    Flow f(device, painter, [&](Flow& flow) { return paintPrescriptionHeader(flow, profile, dateText, tele); });
    // Records where the first page's body starts, which newPage does for later pages. Without it,
    // ensure would take the end of the header for used body space and could leave a page with a
    // header alone.
    f.markBodyTop();
    paintPrescriptionPatient(f, rx);
    paintPrescriptionBlock(f, QStringLiteral("CHIEF COMPLAINT"), asText(rx.value(QStringLiteral("complaint"))));
    paintPrescriptionBlock(f, QStringLiteral("DIAGNOSIS"), asText(rx.value(QStringLiteral("diagnosis"))));
    paintPrescriptionMedicines(f, rx);
    paintPrescriptionFoot(f, painter, rx, profile, signature);
    return f.pages;
}

QByteArray PrescriptionPdf::pdf(const JsonObject& prescription, const DoctorProfile& profile, const QString& title,
                                const QImage& signature)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        // The margins are zero because the drawing keeps its own inset. Layout and resolution are
        // set before paint, as Flow reads the resolution once when it is made.
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0), QPageLayout::Point));
        writer.setResolution(300);
        writer.setTitle(title);
        writer.setCreator(QStringLiteral("Halvyra"));
        paint(writer, prescription, profile, signature);
    }
    // The writer has left its scope by now, so the document is complete before the buffer closes
    // and the bytes are returned.
    buffer.close();
    return bytes;
}

int PrescriptionPdf::print(QPrinter& printer, const JsonObject& prescription, const DoctorProfile& profile, const QString& title,
                           const QImage& signature)
{
    printer.setDocName(title);
    // Puts the origin at the paper's corner and not at the printable area's, so positions match
    // those in the PDF.
    printer.setFullPage(true);
    printer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0), QPageLayout::Point));
    return paint(printer, prescription, profile, signature);
}

// Takes neither prescription nor profile, so later changes to the doctor's details cannot alter
// what these bytes print.
int PrescriptionPdf::printPdf(QPrinter& printer, const QByteArray& pdf, const QString& title, PdfPrintQueue* queue)
{
    return FiledPdfPrinting::print(printer, pdf, title, queue);
}
