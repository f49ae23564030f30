/*
 * Gathers one theme's colours in a plain struct with no logic; a role that is never assigned stays
 * an invalid QColor, which Qt tells apart from black.
 */
#pragma once

#include <QColor>

// The toolkit-level colour roles, each taken from a palette field.
struct ColorScheme {
    bool dark = false;
    QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
    QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
    QColor error, onError, errorContainer, onErrorContainer;
    QColor surface, onSurface, onSurfaceVariant;
    QColor outline, outlineVariant, shadow, scrim;
    QColor inverseSurface, onInverseSurface, inversePrimary, surfaceTint;
};
