#pragma once

#include "widgets/clinical/text_span.h"

#include <QGlyphRun>
#include <QList>
#include <QSizeF>
#include <QTextLayout>

#include <memory>
#include <optional>

class QPainter;

// Lays out styled spans the way the design system's text needs and plain Qt labels cannot:
// each style's line height (size × height, the extra space shared between ascent and
// descent), letter spacing, tabular figures, a line limit with clipping or an ellipsis,
// and wrapping at word boundaries. Shaping (Devanagari conjuncts and vowel signs included)
// is Qt's text engine with HarfBuzz.
// Tabular figures come from the style's font (TextStyle::font names the tabular twin of
// Manrope first for a style with "tnum").
class ClinicalTextLayout {
public:
    enum class Overflow { clip, ellipsis };

    // `base` is the root style: it measures an empty text and lines without spans.
    ClinicalTextLayout(TextStyle base, QList<TextSpan> spans, Qt::Alignment alignment = Qt::AlignLeft,
                       std::optional<int> maxLines = std::nullopt, Overflow overflow = Overflow::clip,
                       bool wrap = true);
    ~ClinicalTextLayout();
    ClinicalTextLayout(const ClinicalTextLayout&) = delete;
    ClinicalTextLayout& operator=(const ClinicalTextLayout&) = delete;

    // Lays out within `width` (unbounded when width <= 0) and returns the size used: the
    // widest line and the sum of the line boxes.
    QSizeF layout(double width);
    // The size `layout(width)` returns, from the sizes already measured when it is known
    // (layout passes ask a label for its size at a few widths over and over; only drawing
    // needs the lines laid out at the width drawn), or from the unbounded layout at a width
    // that all its lines fit in.
    QSizeF measure(double width);
    // The width of the text on one line with no wrapping (what the text would like).
    double naturalWidth();
    // Whether every line laid out without a bound starts at the left (not so for
    // right-to-left text, whose unbounded lines end at the far right).
    bool unboundedAtLeft();
    // The height of the first line box (a minimum height for shrinking labels).
    double firstLineHeight();
    int lineCount() const { return _lines; }
    bool didExceedMaxLines() const { return _exceeded; }
    QString text() const { return _text; }

    void draw(QPainter* painter, const QPointF& origin, const std::optional<std::pair<int, int>>& selection = std::nullopt,
              const QColor& selectionColor = QColor()) const;
    // The shaped glyphs of the laid-out lines, one run per font (what `draw` paints).
    QList<QGlyphRun> glyphRuns() const;
    // Index of the character boundary nearest to `point` (relative to the origin).
    int cursorAt(const QPointF& point) const;

private:
    struct LineBox {
        double top = 0;
        double height = 0;
    };
    void build();
    std::unique_ptr<QTextLayout> elidedLineFrom(int from, double room) const;
    void remember(double width, const QSizeF& size);

    TextStyle _base;
    QList<TextSpan> _spans;
    QString _text;
    Qt::Alignment _alignment;
    std::optional<int> _maxLines;
    Overflow _overflow;
    bool _wrap;
    std::unique_ptr<QTextLayout> _layout;
    QList<QTextLayout::FormatRange> _formats;
    // The colour of a text of one run laid out without formats (drawn as the pen).
    std::optional<QColor> _plainColor;
    struct RangeMetrics {
        int start = 0;
        int end = 0;
        double ascent = 0;
        double descent = 0;
    };
    QList<RangeMetrics> _metrics;
    RangeMetrics _baseMetrics;
    double _width = -1;
    double _natural = -1;
    // The last few widths measured and their sizes, newest first.
    struct Measured {
        double width = 0;
        QSizeF size;
    };
    QList<Measured> _measured;
    // The size without a bound, whether every line fitted within the line limit, and whether
    // every line starts at the left (not so for right-to-left text).
    struct Unbounded {
        QSizeF size;
        bool fits = false;
        bool atLeft = false;
    };
    std::optional<Unbounded> _unbounded;
    int _lines = 0;
    bool _exceeded = false;
    // The last line cut short with "…" (a line limit with an ellipsis), and where it stands.
    std::unique_ptr<QTextLayout> _elidedLine;
    QPointF _elidedOrigin;
    QSizeF _size;
};
