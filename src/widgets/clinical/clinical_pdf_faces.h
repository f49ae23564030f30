#pragma once

#include <QFont>
#include <QStringList>

// The faces of the clinic's printed documents: a regular and a bold sans face with Noto Sans
// Devanagari behind them, so that Hindi in any text is shaped by the Devanagari font. The
// fonts are the application's own (compiled in), so the PDF writer embeds the same faces on
// every machine.
class ClinicalPdfFaces {
public:
    // `points` is the size on the page. Pages are painted in points: the painter is scaled by
    // `deviceDpi` / 72, so the font is sized to come out at `points` after that scale.
    static QFont regular(double points, int deviceDpi = 72);
    static QFont bold(double points, int deviceDpi = 72);
    static QStringList families();
};
