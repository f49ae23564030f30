#include "widgets/clinical/clinical_text_layout.h"

#include "theme/app_fonts.h"
#include "widgets/clinical/clinical_script_text.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QScreen>
#include <QPainter>
#include <QScopeGuard>
#include <QRawFont>
#include <QTextBoundaryFinder>
#include <QTextCharFormat>

#include <algorithm>
#include <cmath>

namespace {

constexpr double kUnbounded = 1.0e6;

// The ascent and descent of a style's line box: the font's own, or scaled so that together
// they make size × height, keeping their proportion.
void boxMetrics(const TextStyle& style, const QFont& font, double& ascent, double& descent)
{
    const QFontMetricsF fm(font);
    ascent = fm.ascent();
    descent = fm.descent();
    if (style.height && *style.height > 0) {
        // The font's size in logical pixels at the reference 96 dpi, scaled like the metrics
        // by the screen's logical dpi (the user's text scale).
        const double px = font.pointSizeF() / 0.75;
        const QScreen* screen = QGuiApplication::primaryScreen();
        const double scale = screen ? screen->logicalDotsPerInchY() / 96.0 : 1.0;
        const double box = px * scale * *style.height;
        const double natural = ascent + descent;
        if (natural > 0) {
            ascent = ascent * box / natural;
            descent = box - ascent;
        }
    }
}

struct InkExtent {
    double top = 0;
    double bottom = 0;
};

// The top and bottom of the ink of a laid-out line's glyphs, in the layout's coordinates.
InkExtent inkExtentOf(const QTextLine& line)
{
    InkExtent ink{line.y(), line.y()};
    bool any = false;
    for (const QGlyphRun& run : line.glyphRuns()) {
        const QRawFont font = run.rawFont();
        const QList<quint32> glyphs = run.glyphIndexes();
        const QList<QPointF> positions = run.positions();
        for (qsizetype i = 0; i < glyphs.size() && i < positions.size(); ++i) {
            const QRectF box = font.boundingRect(glyphs[i]);
            if (box.isEmpty())
                continue;
            const double top = positions[i].y() + box.top();
            const double bottom = positions[i].y() + box.bottom();
            ink.top = any ? std::min(ink.top, top) : top;
            ink.bottom = any ? std::max(ink.bottom, bottom) : bottom;
            any = true;
        }
    }
    return ink;
}

} // namespace

ClinicalTextLayout::ClinicalTextLayout(TextStyle base, QList<TextSpan> spans, Qt::Alignment alignment,
                                       std::optional<int> maxLines, Overflow overflow, bool wrap)
    : _base(std::move(base)), _spans(std::move(spans)), _alignment(alignment), _maxLines(maxLines),
      _overflow(overflow), _wrap(wrap)
{
    build();
}

ClinicalTextLayout::~ClinicalTextLayout() = default;

void ClinicalTextLayout::build()
{
    _text.clear();
    _formats.clear();
    _metrics.clear();
    const QFont baseFont = _base.font();
    boxMetrics(_base, baseFont, _baseMetrics.ascent, _baseMetrics.descent);
    // Devanagari runs are laid out in the Devanagari face first and without letter spacing,
    // whatever the slot: Qt otherwise shapes a Devanagari item that follows Latin text on a
    // line with the Latin face (vowel signs and reph out of place).
    QList<TextSpan> pieces;
    for (const TextSpan& span : _spans) {
        for (const ClinicalTextRun& run : ClinicalScriptText::segment(span.text)) {
            if (!run.isDevanagari) {
                pieces.append(TextSpan{run.text, span.style});
                continue;
            }
            TextStyle style = span.style;
            style.fallbackFamilies = ClinicalScriptText::fallbackFamiliesFor(span.style);
            style.family = AppFonts::devanagariFamily();
            style.letterSpacing = 0.0;
            pieces.append(TextSpan{run.text, style});
        }
    }
    _plainColor.reset();
    // One run in the root style's own font needs no formats: the layout's font is the run's,
    // and its colour is the pen the lines are drawn with. Qt then resolves no font per format.
    const bool plain = pieces.size() == 1 && !pieces.front().text.isEmpty() && pieces.front().style.font() == baseFont;
    for (const TextSpan& span : pieces) {
        if (span.text.isEmpty())
            continue;
        const int start = static_cast<int>(_text.size());
        // Qt's layout breaks lines only at U+2028; a "\n" in the text is a line break too
        // (one unit for one, so positions in the text stay the same).
        QString piece = span.text;
        piece.replace(QLatin1Char('\n'), QChar::LineSeparator);
        _text += piece;
        const QFont font = span.style.font();
        RangeMetrics m;
        m.start = start;
        m.end = start + static_cast<int>(span.text.size());
        boxMetrics(span.style, font, m.ascent, m.descent);
        _metrics.append(m);
        if (plain) {
            _plainColor = span.style.color;
            continue;
        }
        QTextCharFormat format;
        format.setFont(font, QTextCharFormat::FontPropertiesAll);
        if (span.style.color)
            format.setForeground(*span.style.color);
        _formats.append(QTextLayout::FormatRange{start, static_cast<int>(span.text.size()), format});
    }
    _layout = std::make_unique<QTextLayout>(_text, baseFont);
    if (!_formats.isEmpty())
        _layout->setFormats(_formats);
    _layout->setCacheEnabled(true);
    _width = -2;
    _natural = -1;
    _measured.clear();
    _unbounded.reset();
}

QSizeF ClinicalTextLayout::layout(double width)
{
    if (width == _width)
        return _size;
    const bool bounded = width > 0;
    // Lines laid out without a bound at the left, that fit within `width`, are the lines
    // `width` would get: they are kept.
    if (bounded && _width == 0 && _unbounded && _unbounded->fits && _unbounded->atLeft && width >= _unbounded->size.width() + 1
        && (_alignment & Qt::AlignHorizontal_Mask & ~Qt::AlignAbsolute) == Qt::AlignLeft) {
        _width = width;
        return _size;
    }
    _width = width;
    QTextOption option;
    option.setWrapMode(_wrap && bounded ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    option.setAlignment(bounded ? _alignment : Qt::AlignLeft);
    option.setUseDesignMetrics(true);
    _layout->setTextOption(option);
    _elidedLine.reset();
    _exceeded = false;
    _lines = 0;

    double y = 0;
    double widest = 0;
    _layout->beginLayout();
    while (true) {
        if (_maxLines && _lines >= *_maxLines) {
            const QTextLine last = _layout->lineAt(_lines - 1);
            _exceeded = last.isValid() && last.textStart() + last.textLength() < _text.size();
            break;
        }
        QTextLine line = _layout->createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(bounded ? width : kUnbounded);
        const int ls = line.textStart();
        const int le = ls + std::max(1, line.textLength());
        double ascent = 0;
        double descent = 0;
        bool any = false;
        for (const RangeMetrics& m : _metrics) {
            if (m.end <= ls || m.start >= le)
                continue;
            ascent = std::max(ascent, m.ascent);
            descent = std::max(descent, m.descent);
            any = true;
        }
        if (!any) {
            ascent = _baseMetrics.ascent;
            descent = _baseMetrics.descent;
        }
        line.setPosition(QPointF(0, y + ascent - line.ascent()));
        y += ascent + descent;
        widest = std::max(widest, line.naturalTextWidth());
        ++_lines;
    }
    _layout->endLayout();

    // Ink may reach past the line boxes: Devanagari vowel signs and reph rise above the
    // headline, beyond a box of 1.0 x size on the display slots. A widget cannot paint
    // outside itself, so the text moves down by what the first line's ink rises above the
    // top, and the size takes in what the last line's ink hangs below the bottom.
    double height = y;
    if (_lines > 0) {
        const InkExtent first = inkExtentOf(_layout->lineAt(0));
        const InkExtent last = _lines > 1 ? inkExtentOf(_layout->lineAt(_lines - 1)) : first;
        const double rise = first.top < 0 ? std::ceil(-first.top) : 0.0;
        if (rise > 0) {
            for (int i = 0; i < _lines; ++i) {
                QTextLine line = _layout->lineAt(i);
                line.setPosition(line.position() + QPointF(0, rise));
            }
        }
        height = rise + std::max(y, std::ceil(last.bottom));
    }

    if (_exceeded && _overflow == Overflow::ellipsis && _lines > 0) {
        const QTextLine last = _layout->lineAt(_lines - 1);
        _elidedLine = elidedLineFrom(last.textStart(), bounded ? width : kUnbounded);
        const QTextLine shown = _elidedLine->lineAt(0);
        // On the last line's baseline.
        _elidedOrigin = QPointF(last.x(), last.y() + last.ascent() - shown.ascent());
    }
    _size = QSizeF(bounded ? std::min(widest, width) : widest, height);
    remember(width, _size);
    if (!bounded) {
        bool atLeft = true;
        for (int i = 0; i < _lines; ++i)
            atLeft = atLeft && _layout->lineAt(i).x() == 0;
        _unbounded = Unbounded{_size, !_exceeded, atLeft};
    }
    return _size;
}

void ClinicalTextLayout::remember(double width, const QSizeF& size)
{
    constexpr qsizetype kKept = 4;
    for (qsizetype i = 0; i < _measured.size(); ++i) {
        if (_measured[i].width == width) {
            _measured.removeAt(i);
            break;
        }
    }
    _measured.prepend(Measured{width, size});
    if (_measured.size() > kKept)
        _measured.removeLast();
}

QSizeF ClinicalTextLayout::measure(double width)
{
    if (width == _width)
        return _size;
    for (const Measured& m : _measured) {
        if (m.width == width)
            return m.size;
    }
    // A text whose lines all fit, laid out without a bound, takes the same lines at any width
    // they fit in (breaks come only from its own line breaks), so their size is its size there.
    // Layout passes ask at many widths (every container's size hint asks its labels for their
    // height at the container's own natural width), and each would shape the text again.
    if (width > 0) {
        if (!_unbounded)
            layout(0);
        if (_unbounded->fits && width >= _unbounded->size.width() + 1)
            return _unbounded->size;
    }
    return layout(width);
}

double ClinicalTextLayout::naturalWidth()
{
    // Unbounded, the text's size does not depend on anything that can change after the
    // layout is made.
    if (_natural < 0)
        _natural = std::ceil(measure(0).width());
    return _natural;
}

bool ClinicalTextLayout::unboundedAtLeft()
{
    if (!_unbounded) {
        const double width = _width;
        layout(0);
        if (width > 0)
            layout(width);
    }
    return _unbounded->atLeft;
}

double ClinicalTextLayout::firstLineHeight()
{
    double ascent = _baseMetrics.ascent;
    double descent = _baseMetrics.descent;
    for (const RangeMetrics& m : _metrics) {
        ascent = std::max(ascent, m.ascent);
        descent = std::max(descent, m.descent);
    }
    return std::ceil(ascent + descent);
}

void ClinicalTextLayout::draw(QPainter* painter, const QPointF& origin, const std::optional<std::pair<int, int>>& selection,
                              const QColor& selectionColor) const
{
    if (_lines == 0)
        return;
    if (_plainColor) {
        painter->save();
        painter->setPen(*_plainColor);
    }
    const auto restore = qScopeGuard([&] {
        if (_plainColor)
            painter->restore();
    });
    if (!_elidedLine) {
        if (selection && selection->second > selection->first) {
            // The selection band lies under the glyphs of each selected line.
            for (int i = 0; i < _lines; ++i) {
                const QTextLine line = _layout->lineAt(i);
                const int a = std::max(selection->first, line.textStart());
                const int b = std::min(selection->second, line.textStart() + line.textLength());
                if (b <= a)
                    continue;
                const double x1 = line.cursorToX(a);
                const double x2 = line.cursorToX(b);
                painter->fillRect(QRectF(origin.x() + std::min(x1, x2), origin.y() + line.y(), std::abs(x2 - x1), line.height()),
                                  selectionColor);
            }
        }
        for (int i = 0; i < _lines; ++i)
            _layout->lineAt(i).draw(painter, origin);
        return;
    }
    for (int i = 0; i < _lines - 1; ++i)
        _layout->lineAt(i).draw(painter, origin);
    _elidedLine->lineAt(0).draw(painter, origin + _elidedOrigin);
}

QList<QGlyphRun> ClinicalTextLayout::glyphRuns() const
{
    QList<QGlyphRun> runs;
    const int full = _elidedLine ? _lines - 1 : _lines;
    for (int i = 0; i < full; ++i)
        runs += _layout->lineAt(i).glyphRuns();
    if (_elidedLine) {
        for (QGlyphRun run : _elidedLine->lineAt(0).glyphRuns()) {
            QList<QPointF> positions = run.positions();
            for (QPointF& p : positions)
                p += _elidedOrigin;
            run.setPositions(positions);
            runs.append(run);
        }
    }
    return runs;
}

std::unique_ptr<QTextLayout> ClinicalTextLayout::elidedLineFrom(int from, double room) const
{
    // The rest of the text on one line, cut after the last character cluster that still fits
    // with "…" after it, and laid out with the same spans: each script keeps its own face and
    // spacing (Devanagari gets no letter spacing of a Latin span).
    QString rest = _text.mid(from);
    rest.replace(QChar::LineSeparator, QLatin1Char(' '));
    QList<int> cuts;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, rest);
    while (finder.toNextBoundary() != -1) {
        if (finder.position() > 0)
            cuts.append(static_cast<int>(finder.position()));
    }
    const auto lineOf = [&](int length) {
        int n = length;
        while (n > 0 && rest.at(n - 1).isSpace())
            --n;
        QList<QTextLayout::FormatRange> formats;
        QTextCharFormat ellipsisFormat;
        for (const QTextLayout::FormatRange& r : _formats) {
            const int start = std::max(r.start, from) - from;
            const int end = std::min(r.start + r.length, from + n) - from;
            if (end > start)
                formats.append(QTextLayout::FormatRange{start, end - start, r.format});
            const int at = from + std::max(n - 1, 0);
            if (r.start <= at && at < r.start + r.length)
                ellipsisFormat = r.format;
        }
        formats.append(QTextLayout::FormatRange{n, 1, ellipsisFormat});
        auto line = std::make_unique<QTextLayout>(rest.left(n) + QChar(0x2026), _layout->font());
        QTextOption option;
        option.setWrapMode(QTextOption::NoWrap);
        option.setUseDesignMetrics(true);
        line->setTextOption(option);
        line->setFormats(formats);
        line->beginLayout();
        QTextLine l = line->createLine();
        l.setLineWidth(kUnbounded);
        l.setPosition(QPointF(0, 0));
        line->endLayout();
        return line;
    };
    // The widest cut that fits (widths grow with the cut); none at all when nothing does.
    qsizetype lo = -1;
    qsizetype hi = cuts.size() - 1;
    while (lo < hi) {
        const qsizetype mid = (lo + hi + 1) / 2;
        if (lineOf(cuts[mid])->lineAt(0).naturalTextWidth() <= room)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lineOf(lo >= 0 ? cuts[lo] : 0);
}

int ClinicalTextLayout::cursorAt(const QPointF& point) const
{
    if (_lines == 0)
        return 0;
    for (int i = 0; i < _lines; ++i) {
        const QTextLine line = _layout->lineAt(i);
        if (point.y() < line.y() + line.height() || i == _lines - 1)
            return line.xToCursor(point.x());
    }
    return static_cast<int>(_text.size());
}
