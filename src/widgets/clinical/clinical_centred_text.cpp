#include "widgets/clinical/clinical_centred_text.h"

#include <QPaintDevice>
#include <QPainter>
#include <QTextLayout>

#include <memory>
#include <unordered_map>

namespace {

struct Shaped {
    std::unique_ptr<QTextLayout> layout;
    double height = 0;   // the line's ascent and descent
    double advance = 0;  // the line's advance
    double width = 0;    // its natural width (what it covers)
};

// The layouts of a few hundred texts at most, dropped together when full: the texts drawn
// this way are a screen's icons and the initials in view, which repeat from paint to paint.
constexpr size_t kKept = 512;

}  // namespace

void ClinicalCentredText::draw(QPainter* painter, const QRectF& box, const QString& text)
{
    if (text.isEmpty())
        return;
    // drawText breaks lines at a line feed and spaces tabs out: such a text is left to it.
    for (QChar c : text)
        if (c == u'\n' || c == u'\t' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
            painter->drawText(box, Qt::AlignCenter, text);
            return;
        }
    thread_local std::unordered_map<QString, Shaped> kept;
    // The painter's font is already resolved against its device, as drawText takes it.
    const QFont font = painter->font();
    QPaintDevice* device = painter->device();
    const int dpi = device ? device->logicalDpiY() : 0;
    const Qt::LayoutDirection direction = painter->layoutDirection();
    const QString key = font.key() + u'|' + QString::number(dpi) + u'|' + QString::number(int(direction)) + u'|' + text;
    auto at = kept.find(key);
    if (at == kept.end()) {
        if (kept.size() >= kKept)
            kept.clear();
        Shaped shaped;
        shaped.layout = std::make_unique<QTextLayout>(text, font, device);
        // As drawText lays out a line of one box: no wrapping, trailing spaces kept, the
        // painter's direction, and room without end (the box's width plays no part).
        QTextOption option;
        option.setWrapMode(QTextOption::ManualWrap);
        option.setFlags(QTextOption::IncludeTrailingSpaces);
        option.setTextDirection(direction);
        shaped.layout->setTextOption(option);
        shaped.layout->setCacheEnabled(true);
        shaped.layout->beginLayout();
        QTextLine line = shaped.layout->createLine();  // a text of one line (not empty, no breaks)
        line.setLineWidth(0x01000000);
        line.setPosition(QPointF(0, 0));
        shaped.layout->endLayout();
        shaped.height = line.ascent() + line.descent();
        shaped.advance = line.horizontalAdvance();
        shaped.width = line.naturalTextWidth();
        at = kept.emplace(key, std::move(shaped)).first;
    }
    // Centred as drawText centres it; a text that overflows the box is clipped to it.
    const Shaped& shaped = at->second;
    const double yoff = (box.height() - shaped.height) / 2;
    const bool overflows = !box.contains(QRectF(box.x() + (box.width() - shaped.width) / 2, box.y() + yoff, shaped.width,
                                                shaped.height));
    if (overflows) {
        painter->save();
        painter->setClipRect(box, Qt::IntersectClip);
    }
    shaped.layout->draw(painter, QPointF(box.x() + (box.width() - shaped.advance) / 2, box.y() + yoff));
    if (overflows)
        painter->restore();
}
