/*
 * Lays a visit summary out as pages in two passes. Flow measures the text against the target
 * device, moves a cursor down the page and records each piece of drawing as a function tagged with
 * its page number. paint() then replays those functions page by page and adds the footers. The
 * cursor never goes back to an earlier page, so the recorded list is in page order, and the replay
 * depends on that. The PDF and print entry points prepare their device first and then share
 * paint().
 */
#include "screens/visits/after_visit_document.h"

#include "widgets/clinical/clinical_pdf_faces.h"

#include <QBuffer>
#include <QFontMetricsF>
#include <QPageLayout>
#include <QPainter>
#include <QPdfWriter>
#include <QPrinter>
#include <QTextLayout>
#include <functional>

namespace {

// Positions are in points from the corner of the sheet. The margin is part of them, which is why
// both devices are set up with page margins of zero.
constexpr double kLeft = AfterVisitDocument::margin;
constexpr double kRight = AfterVisitDocument::pageWidth - AfterVisitDocument::margin;
constexpr double kTop = AfterVisitDocument::margin;
constexpr double kBottom = AfterVisitDocument::pageHeight - AfterVisitDocument::margin;
constexpr double kWidth = kRight - kLeft;
const QColor kRule = QColor::fromRgba(0xFFBDBDBD);
const QColor kGrey = QColor::fromRgba(0xFF616161);

// The flow is laid out first (so that every footer knows the page count), then painted.
struct Op {
    int page = 0;
    std::function<void(QPainter&)> draw;
};

class Flow {
public:
    // Keeps a reference to the device, which must outlive the flow, and reads its resolution once,
    // so the resolution has to be set beforehand.
    explicit Flow(QPagedPaintDevice& device) : _device(device), _dpi(device.logicalDpiX()) {}

    QFont regular(double points) const { return ClinicalPdfFaces::regular(points, _dpi); }
    QFont bold(double points) const { return ClinicalPdfFaces::bold(points, _dpi); }
    QFontMetricsF metrics(const QFont& font) const { return QFontMetricsF(font, &_device); }
    int dpi() const { return _dpi; }

    // The 6 between rule and text plus two lines of 8-point type, matching the steps in paint(): a
    // line height of 10 gives 26.
    double footerHeight() const { return 6 + 2 * metrics(regular(8)).height(); }
    // Leaves 8 clear above the footer rule, so body text cannot touch it.
    double contentBottom() const { return kBottom - footerHeight() - 8; }

    // Makes no page check. If the next piece does not fit, room() sets the cursor back to the top
    // and the gap disappears with it.
    void gap(double points) { _y += points; }
    // Starts a new page unless `height` fits below the current line.
    void room(double height)
    {
        // A piece that ends exactly at the limit still fits. At the top of a page no break is
        // made, so a piece taller than a page does not leave an empty page before it.
        if (_y + height > contentBottom() && _y > kTop) {
            ++_page;
            _y = kTop;
        }
    }
    void rule()
    {
        room(1);
        // Copied, because `_y` has moved on by the time the function is run.
        const double y = _y;
        add([y](QPainter& p) {
            p.setPen(QPen(kRule, 0.8));
            p.drawLine(QPointF(kLeft, y), QPointF(kRight, y));
        });
        _y += 1;
    }
    // Wrapped text, line by line, so that a long text runs on across pages.
    void text(const QString& text, const QFont& font, const QColor& color = Qt::black)
    {
        const QFontMetricsF m = metrics(font);
        const QStringList paragraphs = text.split(u'\n');
        for (const QString& paragraph : paragraphs) {
            // An empty paragraph draws nothing but takes the height of one line, so blank lines in
            // the text are kept.
            if (paragraph.isEmpty()) {
                room(m.height());
                _y += m.height();
                continue;
            }
            QTextLayout layout(paragraph, font, &_device);
            QTextOption option;
            // Breaks between words where it can and inside a word that is wider than the line.
            option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            layout.setTextOption(option);
            layout.beginLayout();
            QList<QString> lines;
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                // The width decides how much text the line takes, so it must be set before the
                // start and length are read. Trimming drops the space left at a wrap.
                line.setLineWidth(kWidth);
                lines.append(paragraph.mid(line.textStart(), line.textLength()).trimmed());
            }
            layout.endLayout();
            for (const QString& line : lines) {
                // Checked for each line rather than for the paragraph, so a page break can fall
                // between any two lines.
                room(m.height());
                const QRectF rect(kLeft, _y, kWidth, m.height());
                add([rect, font, color, line](QPainter& p) {
                    p.setFont(font);
                    p.setPen(color);
                    p.drawText(rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, line);
                });
                _y += m.height();
            }
        }
    }
    // One line with `left` at the left edge and `right` at the right edge.
    void pair(const QString& left, const QFont& leftFont, const QString& right, const QFont& rightFont)
    {
        const double h = std::max(metrics(leftFont).height(), metrics(rightFont).height());
        room(h);
        // The right text claims its own width plus 1, up to half the line, and the left text is
        // shortened to what remains less 8. With a line of 300 and a right text of 79, the left
        // gets 212.
        const double rightWidth = std::min(metrics(rightFont).horizontalAdvance(right) + 1, kWidth / 2);
        const QString leftShown = metrics(leftFont).elidedText(left, Qt::ElideRight, kWidth - rightWidth - 8);
        const QRectF rect(kLeft, _y, kWidth, h);
        add([rect, leftFont, rightFont, leftShown, right](QPainter& p) {
            p.setPen(Qt::black);
            p.setFont(leftFont);
            p.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, leftShown);
            p.setFont(rightFont);
            p.drawText(rect, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, right);
        });
        _y += h;
    }
    double remaining() const { return contentBottom() - _y; }
    int pages() const { return _page + 1; }
    const QList<Op>& ops() const { return _ops; }

private:
    // Tags the drawing with the current page, so room() must be called before the position is read
    // and the drawing added.
    void add(std::function<void(QPainter&)> draw) { _ops.append({_page, std::move(draw)}); }

    QPagedPaintDevice& _device;
    int _dpi;
    int _page = 0;
    double _y = kTop;
    QList<Op> _ops;
};

}  // namespace

int AfterVisitDocument::paint(QPagedPaintDevice& device, const AfterVisitSummary& summary,
                              const QSet<AfterVisitSection>& chosen)
{
    Flow flow(device);
    flow.text(summary.clinicName, flow.bold(16));
    if (!summary.clinicNameHindi.isEmpty())
        flow.text(summary.clinicNameHindi, flow.regular(11));
    if (!summary.clinicPhone.isEmpty())
        flow.text(summary.clinicPhone, flow.regular(10), kGrey);
    for (const QString& line : summary.clinicLines)
        flow.text(line, flow.regular(9), kGrey);
    flow.gap(12);
    flow.rule();
    flow.gap(8);
    flow.pair(summary.patientName, flow.bold(12), summary.visitDate, flow.regular(11));
    if (!summary.patientId.isEmpty())
        flow.text(QStringLiteral("No. ") + summary.patientId, flow.regular(9), kGrey);
    flow.gap(16);
    for (const AfterVisitBlock& block : summary.blocks(chosen)) {
        // A heading never stands alone at the foot of a page.
        const QFont heading = flow.bold(11);
        const QFont body = flow.regular(11);
        // Asks for the heading, the gap of 3 and one body line together. With line heights of 14
        // that is 31; the rest of the body may run on to the next page.
        flow.room(flow.metrics(heading).height() + 3 + flow.metrics(body).height());
        flow.text(block.heading, heading);
        flow.gap(3);
        flow.text(block.body, body);
        flow.gap(12);
    }
    flow.gap(12);
    flow.rule();
    flow.gap(4);
    if (!summary.signedBy.isEmpty())
        flow.text(summary.signedBy, flow.regular(9));
    flow.text(QStringLiteral("A summary of your visit. Not a prescription."), flow.regular(8), kGrey);

    // Final only now that all the text has been laid out; the footers below print it.
    const int pages = flow.pages();
    const QFont footerFont = flow.regular(8);
    const QFontMetricsF fm = flow.metrics(footerFont);
    const QString who = summary.patientName + QStringLiteral(" - ") + summary.patientId;

    QPainter painter(&device);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // Flow works in points, 72 to the inch. At 300 dots per inch the factor is about 4.17, so 72
    // points cover 300 device units.
    painter.scale(device.logicalDpiX() / 72.0, device.logicalDpiY() / 72.0);
    qsizetype next = 0;
    for (int page = 0; page < pages; ++page) {
        // The painter starts on the first page by itself, so a new page is requested from the
        // second one on.
        if (page > 0)
            device.newPage();
        // `next` carries on from page to page, which draws each recorded piece once as long as the
        // list is in page order.
        while (next < flow.ops().size() && flow.ops().at(next).page == page)
            flow.ops().at(next++).draw(painter);
        double y = kBottom - flow.footerHeight();
        // The replayed functions leave their own pen and font behind, so the footer sets both
        // again.
        painter.setPen(QPen(kRule, 0.8));
        painter.drawLine(QPointF(kLeft, y), QPointF(kRight, y));
        y += 6;
        painter.setFont(footerFont);
        painter.setPen(kGrey);
        painter.drawText(QRectF(kLeft, y, kWidth, fm.height()), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                         fm.elidedText(who, Qt::ElideRight, kWidth));
        y += fm.height();
        painter.drawText(QRectF(kLeft, y, kWidth, fm.height()), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                         QStringLiteral("Page %1 of %2").arg(page + 1).arg(pages));
    }
    return pages;
}

QByteArray AfterVisitDocument::pdf(const AfterVisitSummary& summary, const QSet<AfterVisitSection>& chosen)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        // The inner block destroys the writer while its buffer is still open; only then is the
        // buffer closed and the array returned.
        QPdfWriter writer(&buffer);
        writer.setPageLayout(QPageLayout(QPageSize(QSizeF(pageWidth, pageHeight), QPageSize::Point, QStringLiteral("A5")),
                                         QPageLayout::Portrait, QMarginsF(0, 0, 0, 0), QPageLayout::Point));
        // Must come before paint(), which takes both the font resolution and the scale from the
        // device.
        writer.setResolution(300);
        writer.setTitle(summary.shareFileName());
        writer.setCreator(QStringLiteral("Halvyra"));
        paint(writer, summary, chosen);
    }
    buffer.close();
    return bytes;
}

int AfterVisitDocument::print(QPrinter& printer, const AfterVisitSummary& summary, const QSet<AfterVisitSection>& chosen)
{
    printer.setDocName(summary.shareFileName());
    // Makes positions count from the edge of the paper instead of the printable area, so the
    // margin in the layout is not added to the printer's own.
    printer.setFullPage(true);
    printer.setPageLayout(QPageLayout(QPageSize(QPageSize::A5), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0),
                                      QPageLayout::Point));
    return paint(printer, summary, chosen);
}
