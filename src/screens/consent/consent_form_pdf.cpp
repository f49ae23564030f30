/*
 * Lays out a signed consent form as A4 pages and returns the PDF as bytes. The builder sets the
 * writer to 300 dpi and scales the painter so that one unit is one point, then sends the text
 * through Flow, which keeps the height reached and the page index and starts a new page when a
 * line does not fit. Text moves that height by itself; whatever is drawn straight on the painter,
 * the divider and the signature box, needs an ensure before it and an advance after it.
 */
#include "screens/consent/consent_form_pdf.h"

#include "services/consent/consent_sentence.h"
#include "widgets/clinical/clinical_pdf_faces.h"

#include <QBuffer>
#include <QFontMetricsF>
#include <QPageLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>
#include <QTextLayout>

#include <memory>
#include <vector>

namespace {

constexpr double kLeft = ConsentFormPdf::margin;
constexpr double kRight = ConsentFormPdf::pageWidth - ConsentFormPdf::margin;
constexpr double kTop = ConsentFormPdf::margin;
constexpr double kBottom = ConsentFormPdf::pageHeight - ConsentFormPdf::margin;
constexpr double kWidth = kRight - kLeft;
constexpr double kBulletIndent = 14.0;
const QColor kBorder(117, 117, 117);
const QColor kDivider = QColor::fromRgba(0xFFBDBDBD);

// One column of flowing text on A4 pages: each block starts on the next page when it does not
// fit the rest of this one.
class Flow {
public:
    Flow(QPagedPaintDevice& device, QPainter& painter) : _device(device), _painter(painter), _dpi(device.logicalDpiX()) {}

    int dpi() const { return _dpi; }
    // Checks no page end: with 10 points left, gap(18) puts _y 8 points past kBottom, and the next
    // ensure then resets it to kTop, so the space is not carried over to the new page.
    void gap(double points) { _y += points; }
    void ensure(double height)
    {
        // An exact fit stays on the page. The second test keeps a block taller than a whole page
        // from leaving an empty page behind it: at kTop it is drawn where it stands.
        if (_y + height > kBottom && _y > kTop) {
            _device.newPage();
            ++_page;
            _y = kTop;
        }
    }
    double y() const { return _y; }
    int page() const { return _page; }
    double room() const { return kBottom - _y; }
    void advance(double height) { _y += height; }

    // A wrapped paragraph; `indent` leaves room for a bullet, `leading` adds space between lines.
    void paragraph(const QString& text, const QFont& font, Qt::Alignment align = Qt::AlignLeft, double indent = 0,
                   double leading = 0, bool bullet = false)
    {
        // The lines collected below point into this layout, so it has to live until the last of
        // them is drawn.
        auto layout = std::make_unique<QTextLayout>(text, font, &_device);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        option.setAlignment(align);
        layout->setTextOption(option);
        layout->beginLayout();
        std::vector<QTextLine> lines;
        for (QTextLine l = layout->createLine(); l.isValid(); l = layout->createLine()) {
            // The width has to be set before the line's height is read or its alignment takes
            // effect; the indent comes off it so that the right edge stays at kRight.
            l.setLineWidth(kWidth - indent);
            lines.push_back(l);
        }
        layout->endLayout();
        // Set for each paragraph because the painter is shared, and the divider leaves its grey
        // pen behind.
        _painter.setPen(Qt::black);
        bool first = true;
        for (QTextLine& l : lines) {
            const double height = l.height() + leading;
            // Asked line by line, so a long paragraph runs on over the page end. The leading is
            // left out of the question: space under the last line need not fit.
            ensure(l.height());
            // draw adds the line's own position to the point given; taking l.y() off leaves _y
            // alone to decide the height.
            l.draw(&_painter, QPointF(kLeft + indent, _y - l.y()));
            if (first && bullet) {
                _painter.save();
                _painter.setPen(Qt::NoPen);
                _painter.setBrush(Qt::black);
                const double r = 2.0;
                // The centre is 14 / 2 - 1 = 6 points from the margin, so with radius 2 the dot
                // covers 4 to 8 of the 14-point indent.
                _painter.drawEllipse(QPointF(kLeft + kBulletIndent / 2 - 1, _y + l.ascent() * 0.62), r, r);
                _painter.restore();
            }
            first = false;
            _y += height;
        }
    }

private:
    QPagedPaintDevice& _device;
    QPainter& _painter;
    int _dpi;
    int _page = 0;
    double _y = kTop;
};

}  // namespace

// Draws the frame and then the strokes, whose points are fractions of the pad's width and height.
// It neither asks for room nor moves the flow; the caller does both. The empty brush matters for
// the strokes too, as drawPath would otherwise fill the shape they enclose.
void ConsentFormPdf::signaturePanel(QPainter& painter, const QPointF& topLeft, const CapturedSignature& signature)
{
    painter.save();
    const QRectF box(topLeft, QSizeF(signatureWidth, signatureHeight));
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(kBorder, signatureBorder));
    painter.drawRect(box);
    QPen ink(Qt::black, signatureStroke);
    ink.setCapStyle(Qt::RoundCap);
    ink.setJoinStyle(Qt::RoundJoin);
    painter.setPen(ink);
    // The pad measures y down from its top; the box's own coordinates run up from its bottom
    // (90 - y * 90), which on this y-down page comes back to the pad's orientation.
    auto place = [&](const QPointF& p) {
        // For y = 0.1 and a height of 90, upFromBottom is 81, which lands 9 points below the top
        // of the box.
        const double upFromBottom = signatureHeight - p.y() * signatureHeight;
        return QPointF(box.left() + p.x() * signatureWidth, box.bottom() - upFromBottom);
    };
    for (const CapturedSignature::Stroke& stroke : signature.strokes()) {
        // One point makes no line, and first() needs a stroke that is not empty.
        if (stroke.size() < 2)
            continue;
        QPainterPath path(place(stroke.first()));
        for (qsizetype i = 1; i < stroke.size(); ++i)
            path.lineTo(place(stroke.at(i)));
        painter.drawPath(path);
    }
    painter.restore();
}

QByteArray ConsentFormPdf::buildConsentFormPdf(const QString& detail, const ConsentFormIdentity& identity,
                                               const PrivacyNotice& notice, const QList<ConsentPurpose>& purposes,
                                               const CapturedSignature& signature)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // The inner block ends the painter and destroys the writer before the buffer is closed, so the
    // document is complete in bytes when it is returned.
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        // With no page margins the origin is the corner of the sheet, from which kLeft and kTop
        // are counted.
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0), QPageLayout::Point));
        writer.setResolution(300);
        writer.setTitle(QStringLiteral("Consent"));
        writer.setCreator(QStringLiteral("Halvyra"));
        QPainter painter(&writer);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        // Must follow setResolution: at 300 dpi the factor is 300 / 72, about 4.17 device units to
        // a point. Flow adds line heights to _y as points, so the fonts given to it must measure
        // in points on this device.
        painter.scale(writer.logicalDpiX() / 72.0, writer.logicalDpiY() / 72.0);
        Flow flow(writer, painter);
        const int dpi = flow.dpi();
        const QFont bold16 = ClinicalPdfFaces::bold(16, dpi);
        const QFont bold13 = ClinicalPdfFaces::bold(13, dpi);
        const QFont bold11 = ClinicalPdfFaces::bold(11, dpi);
        const QFont regular11 = ClinicalPdfFaces::regular(11, dpi);
        const QFont bold10 = ClinicalPdfFaces::bold(10, dpi);
        const QFont regular10 = ClinicalPdfFaces::regular(10, dpi);

        flow.paragraph(identity.clinicName, bold16);
        for (const QString& line : identity.clinicLines)
            flow.paragraph(line, regular10);
        flow.gap(12);
        // May turn the page, so it comes before flow.y() is read for the line.
        flow.ensure(1);
        painter.setPen(QPen(kDivider, 1));
        painter.drawLine(QPointF(kLeft, flow.y()), QPointF(kRight, flow.y()));
        flow.advance(1);
        flow.gap(14);
        flow.paragraph(QStringLiteral("CONSENT"), bold13, Qt::AlignHCenter);
        flow.gap(18);
        const QString dot = QStringLiteral(" \u00b7 ");
        flow.paragraph(identity.patientName + dot + identity.patientNumber + dot + identity.date, regular11);
        flow.gap(18);
        // Kept as a lambda because the same words may be printed a second time above the
        // signature.
        const auto statements = [&] {
            flow.paragraph(QStringLiteral("I agree to the following:"), bold11);
            flow.gap(8);
            for (ConsentPurpose purpose : purposes)
                flow.paragraph(consentSentence(purpose, detail), regular11, Qt::AlignLeft, kBulletIndent, 0, true);
        };
        statements();
        // Taken before the notice, which can run over several pages. If the statements end on page
        // 0 and the signature block lands on page 1, the two differ and the statements are
        // repeated.
        const int statementsEnd = flow.page();
        flow.gap(14);
        flow.paragraph(QStringLiteral("I have been given this clinic's privacy notice (version ") + notice.version
                           + QStringLiteral("), which says:"),
                       regular11);
        flow.gap(8);
        for (const PrivacyNoticeItem& item : notice.items) {
            flow.paragraph(item.heading, bold10);
            flow.paragraph(item.body, regular10, Qt::AlignLeft, 0, 2);
            // The local text is optional; when it is empty, no line is given to it.
            if (!item.bodyLocal.isEmpty())
                flow.paragraph(item.bodyLocal, regular10, Qt::AlignLeft, 0, 2);
            flow.gap(8);
        }
        flow.gap(20);
        const double signedHeight = QFontMetricsF(bold11, &writer).height();
        // Adds up what is drawn from "Signed" to the name under the box, one line of text at each
        // end; a change to those steps or gaps has to be made here as well.
        const double signatureBlock = signedHeight + 6 + signatureHeight + 6 + QFontMetricsF(regular10, &writer).height();
        // "Signed", the box and the line under it stay together on one page; a signature that
        // comes to stand on a later page than the statements has them repeated above it, so
        // that the page signed carries the words agreed to.
        flow.ensure(signatureBlock);
        if (flow.page() != statementsEnd) {
            flow.paragraph(identity.patientName + dot + identity.patientNumber + dot + identity.date, regular10);
            flow.gap(10);
            statements();
            flow.gap(20);
            // The repeated statements have used up room, so the earlier answer no longer holds.
            flow.ensure(signatureBlock);
        }
        flow.paragraph(QStringLiteral("Signed"), bold11);
        flow.gap(6);
        signaturePanel(painter, QPointF(kLeft, flow.y()), signature);
        // signaturePanel leaves the flow where it was; without this the name would be printed over
        // the box.
        flow.advance(signatureHeight);
        flow.gap(6);
        flow.paragraph(identity.patientName + dot + identity.date, regular10);
        painter.end();
    }
    buffer.close();
    return bytes;
}
