#pragma once

#include <QString>

// The application's own fonts, compiled into the program from Debian's font packages so
// that the look does not depend on the fonts a machine happens to have: Manrope for Latin
// text, Noto Sans Devanagari for Hindi, and the Material icon font for the icon set.
class AppFonts {
public:
    // Registers the fonts once; later calls return at once. Needs a QGuiApplication.
    static void ensureLoaded();
    // True when every family registered (false only for a build whose resources are missing).
    static bool allLoaded();

    static QString latinFamily() { return QStringLiteral("Manrope"); }
    // Manrope whose figures 0-9 are its tabular forms (derived at build time), named first by
    // styles that ask for tabular figures.
    static QString tabularFamily() { return QStringLiteral("Manrope Tabular"); }
    static QString devanagariFamily() { return QStringLiteral("Noto Sans Devanagari"); }
    static QString iconFamily() { return QStringLiteral("Material Icons"); }
};
