#pragma once

#include <QColor>
#include <QFont>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// One OpenType feature setting ("tnum" = 1) or variable-font axis value ("wght" = 500).
struct FontFeature {
    QString tag;
    int value = 1;
    bool operator==(const FontFeature&) const = default;
};

struct FontVariation {
    QString axis;
    double value = 0.0;
    bool operator==(const FontVariation&) const = default;
};

// A text style of the type scale. Unset properties inherit from the surrounding text, so
// every property is optional; `merged` lays one style over another the way the type scale's
// styles inherit from their parents. Sizes and letter spacing are logical pixels; `height`
// is a multiple of the size that sets the line box.
struct TextStyle {
    std::optional<QString> family;
    QStringList fallbackFamilies;
    std::optional<double> size;
    std::optional<int> weight;
    std::optional<double> letterSpacing;
    std::optional<double> height;
    QList<FontFeature> features;
    QList<FontVariation> variations;
    std::optional<QColor> color;

    TextStyle withColor(const QColor& c) const;
    TextStyle withWeight(int w) const;
    TextStyle withSize(double s) const;
    // `over` wins for every property it sets; features and variations are taken from `over`
    // when it has any.
    TextStyle merged(const TextStyle& over) const;

    bool hasFeature(const QString& tag) const;
    double sizeOr(double fallback) const { return size.value_or(fallback); }

    // The font for this style: the family followed by its fallbacks (Qt falls back per
    // character, which keeps Devanagari shaped in the fallback face), the size in logical
    // pixels, the weight on the 100-900 scale and the letter spacing.
    QFont font() const;

    bool operator==(const TextStyle&) const = default;
};
