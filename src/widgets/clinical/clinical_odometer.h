#pragma once

#include "theme/text_style.h"

#include <QVariantAnimation>
#include <QWidget>

#include <optional>

// A short text (usually a number) whose changed characters roll into place one after
// another: the rightmost first, each place to the left 30 ms later (at most 8 places), the
// new character fading in from below while the old one leaves the way it came.
class ClinicalOdometer : public QWidget {
    Q_OBJECT
public:
    explicit ClinicalOdometer(const QString& value = QString(), std::optional<TextStyle> style = std::nullopt, QWidget* parent = nullptr);

    void setValue(const QString& value);
    QString value() const { return _value; }
    void setStyle(std::optional<TextStyle> style);

    struct Timing {
        int staggerMs = 0;
        int durationMs = 0;
    };
    // The timing of each of `count` characters, given the base duration.
    static QList<Timing> timings(int count, int baseMs, bool reduced);
    // The incoming character's progress (0..1) `elapsedMs` after a change.
    static double incomingProgress(const Timing& timing, double elapsedMs);
    static double outgoingProgress(const Timing& timing, double elapsedMs);
    // User-perceived characters of `text`.
    static QStringList graphemes(const QString& text);

    // Per character: the key shown now ("index-character") and whether it is rolling in.
    QStringList keys() const;
    QList<bool> changing() const;
    QList<Timing> currentTimings() const { return _timings; }
    double elapsedMs() const { return _elapsed; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    TextStyle resolvedStyle() const;

    QString _value;
    std::optional<TextStyle> _style;
    QStringList _chars;
    QStringList _previous; // per place: the character leaving, or empty
    QList<bool> _changing;
    QList<Timing> _timings;
    double _elapsed = 0;
    QVariantAnimation _clock;
};
