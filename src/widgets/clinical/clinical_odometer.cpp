/*
 * Splits a value into user-perceived characters, finds the places that differ from the value
 * before, and paints those places as a fade and slide while the others stay still. setValue()
 * fills the per-place lists and starts one clock; each tick stores the elapsed time and repaints,
 * and paintEvent() turns that time into progress for each place. The lists of characters, leaving
 * characters, changing flags and timings share one index and must keep the same length, as
 * painting reads them side by side.
 */
#include "widgets/clinical/clinical_odometer.h"

#include "theme/app_motion.h"
#include "theme/app_theme.h"
#include "widgets/clinical/clinical_accessibility.h"

#include <QEasingCurve>
#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>

namespace {
constexpr int kStaggerMs = 30;
constexpr int kMaxPlace = 8;
constexpr double kSlide = 0.35;

double easeOutCubic(double t)
{
    const double u = 1 - std::clamp(t, 0.0, 1.0);
    return 1 - u * u * u;
}
} // namespace

ClinicalOdometer::ClinicalOdometer(const QString& value, std::optional<TextStyle> style, QWidget* parent)
    : QWidget(parent), _style(std::move(style))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The clock's value is not used: the 0 to 1 range makes it emit valueChanged, and the handler
    // reads the time in milliseconds because each place has its own timing.
    _clock.setStartValue(0.0);
    _clock.setEndValue(1.0);
    connect(&_clock, &QVariantAnimation::valueChanged, this, [this] {
        _elapsed = _clock.currentTime();
        update();
    });
    connect(&_clock, &QVariantAnimation::finished, this, [this] {
        _elapsed = _clock.duration();
        _previous.fill(QString());
        _changing.fill(false);
        update();
    });
    _value = value;
    _chars = graphemes(value);
    _previous = QStringList(QList<QString>(_chars.size()));
    _changing = QList<bool>(_chars.size(), false);
    _timings = timings(int(_chars.size()), AppMotion::standardFor(this), AppMotion::isReduced(this));
    ClinicalAccessibility::mark(this, QAccessible::StaticText, value);
}

QStringList ClinicalOdometer::graphemes(const QString& text)
{
    QStringList out;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        if (end > start)
            out << text.mid(start, end - start);
        start = end;
    }
    return out;
}

QList<ClinicalOdometer::Timing> ClinicalOdometer::timings(int count, int baseMs, bool reduced)
{
    QList<Timing> out;
    for (int i = 0; i < count; ++i) {
        // With 10 characters and a base of 200 ms, the first has place 9, capped to 8, so its
        // stagger is 240 and its duration 440; the last gets 0 and 200.
        const int place = std::clamp(count - i - 1, 0, kMaxPlace);
        const int stagger = reduced ? 0 : kStaggerMs * place;
        out.append({stagger, baseMs + stagger});
    }
    return out;
}

double ClinicalOdometer::incomingProgress(const Timing& timing, double elapsedMs)
{
    if (timing.durationMs <= 0)
        return 1.0;
    const double t = std::clamp(elapsedMs / timing.durationMs, 0.0, 1.0);
    const double begin = double(timing.staggerMs) / timing.durationMs;
    // A base of 0 makes the stagger equal the duration, which would divide by zero below, so the
    // character appears at the end instead.
    if (begin >= 1.0)
        return t >= 1.0 ? 1.0 : 0.0;
    // For a stagger of 60 and a duration of 260, 160 ms gives (0.615 - 0.231) / 0.769 = 0.5, eased
    // to 0.875. Before 60 ms the fraction is negative and easeOutCubic() clamps it to 0.
    return easeOutCubic((t - begin) / (1 - begin));
}

double ClinicalOdometer::outgoingProgress(const Timing& timing, double elapsedMs)
{
    if (timing.durationMs <= 0)
        return 1.0;
    // The stagger is not subtracted here, so an old character starts leaving at once, before its
    // replacement begins to appear.
    return easeOutCubic(elapsedMs / timing.durationMs);
}

void ClinicalOdometer::setValue(const QString& value)
{
    if (value == _value)
        return;
    const QStringList next = graphemes(value);
    _previous = QStringList(QList<QString>(next.size()));
    _changing = QList<bool>(next.size(), false);
    // Places are compared from the left, so 99 to 100 changes all three: two with a 9 leaving and
    // the last with nothing leaving. Old characters beyond the new length disappear without a
    // roll.
    for (qsizetype i = 0; i < next.size(); ++i) {
        const bool same = i < _chars.size() && _chars[i] == next[i];
        _changing[i] = !same;
        if (!same && i < _chars.size())
            _previous[i] = _chars[i];
    }
    _chars = next;
    _value = value;
    _timings = timings(int(_chars.size()), AppMotion::standardFor(this), AppMotion::isReduced(this));
    ClinicalAccessibility::mark(this, QAccessible::StaticText, value);
    int longest = 0;
    for (qsizetype i = 0; i < _timings.size(); ++i)
        if (_changing[i])
            longest = std::max(longest, _timings[i].durationMs);
    _clock.stop();
    _elapsed = 0;
    // Nothing rolls when the new value is just the start of the old one, such as 100 to 10, or
    // when the durations are 0; the places are settled here because the clock is not started.
    if (longest > 0) {
        _clock.setDuration(longest);
        _clock.start();
    } else {
        _previous.fill(QString());
        _changing.fill(false);
    }
    updateGeometry();
    update();
}

void ClinicalOdometer::setStyle(std::optional<TextStyle> style)
{
    _style = std::move(style);
    updateGeometry();
    update();
}

QStringList ClinicalOdometer::keys() const
{
    QStringList out;
    for (qsizetype i = 0; i < _chars.size(); ++i)
        out << QString::number(i) + QLatin1Char('-') + _chars[i];
    return out;
}

QList<bool> ClinicalOdometer::changing() const { return _changing; }

TextStyle ClinicalOdometer::resolvedStyle() const
{
    const AppTheme& theme = AppTheme::of(this);
    TextStyle base = theme.textTheme.bodyMedium;
    if (_style)
        base = base.merged(*_style);
    if (!base.color)
        base.color = theme.colors.ink;
    return base;
}

QSize ClinicalOdometer::sizeHint() const
{
    const QFontMetricsF m(resolvedStyle().font());
    double w = 0;
    for (const QString& c : _chars)
        w += m.horizontalAdvance(c);
    return QSize(int(std::ceil(w)), int(std::ceil(m.height())));
}

void ClinicalOdometer::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    const TextStyle style = resolvedStyle();
    p.setFont(style.font());
    const QFontMetricsF m(p.font());
    const QColor ink = style.color.value_or(Qt::black);
    const double h = m.height();
    double x = 0;
    for (qsizetype i = 0; i < _chars.size(); ++i) {
        const double w = m.horizontalAdvance(_chars[i]);
        const QRectF cell(x, 0, w, h);
        if (!_changing[i]) {
            p.setPen(ink);
            p.drawText(cell, Qt::AlignCenter, _chars[i]);
        } else {
            const double in = incomingProgress(_timings[i], _elapsed);
            const double out = outgoingProgress(_timings[i], _elapsed);
            p.save();
            p.setClipRect(QRectF(x, 0, std::max(w, m.horizontalAdvance(_previous[i])), h));
            if (!_previous[i].isEmpty() && out < 1.0) {
                p.setOpacity(1 - out);
                p.setPen(ink);
                p.drawText(cell.translated(0, kSlide * h * out), Qt::AlignCenter, _previous[i]);
            }
            p.setOpacity(in);
            p.setPen(ink);
            // At a height of 20 the new character starts 7 below its place and rises to it, while
            // the old one above sinks by up to 7.
            p.drawText(cell.translated(0, kSlide * h * (1 - in)), Qt::AlignCenter, _chars[i]);
            p.restore();
        }
        x += w;
    }
}

void ClinicalOdometer::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        updateGeometry();
}
