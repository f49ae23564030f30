#pragma once

#include <QMargins>
#include <QString>

// The width classes the design system switches at: compact below 600 logical pixels,
// medium below 1024, expanded from 1024 (and for an unbounded width).
enum class ClinicalLayoutClass { compact, medium, expanded };

namespace ClinicalLayoutClasses {
// `width` < 0 stands for an unbounded width.
ClinicalLayoutClass forWidth(double width);
QMargins defaultPadding(ClinicalLayoutClass layoutClass);
QString pageKey(ClinicalLayoutClass layoutClass);
} // namespace ClinicalLayoutClasses
