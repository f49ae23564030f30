#pragma once

#include "theme/text_style.h"

#include <QString>

// A piece of text drawn in one style.
struct TextSpan {
    QString text;
    TextStyle style;
};
