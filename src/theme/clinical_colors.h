#pragma once

#include <QColor>

class QWidget;

// Every palette field: name, dark value, light value, and which progress of the theme-change
// choreography drives it (S: surfaces first, I: inks follow). The order is the palette's
// declared order; glowOpacity (a real) sits between hoverGlow and warningGlow.
#define HALVYRA_CLINICAL_COLOR_FIELDS_A(X)                                                             \
    X(canvas, 0xFF070B1E, 0xFFFBFAF7, S)                                                             \
    X(canvasTint, 0xFF0B1024, 0xFFF4F1EA, S)                                                         \
    X(surface, 0xFF0F142E, 0xFFFFFFFF, S)                                                            \
    X(surfaceSubtle, 0xFF1A2142, 0xFFFAF8F3, S)                                                      \
    X(accentSoft, 0xFF1E2450, 0xFFE7E5FA, S)                                                         \
    X(accent, 0xFF818CF8, 0xFF4338CA, S)                                                             \
    X(accentVivid, 0xFF939BF9, 0xFF4F46E5, S)                                                        \
    X(selection, 0xFF4338CA, 0xFFC7D2FE, S)                                                          \
    X(accentInk, 0xFFA4ABFB, 0xFF312E81, S)                                                          \
    X(ink, 0xFFE9EAF6, 0xFF161A3D, I)                                                                \
    X(inkMuted, 0xFFA6ABCB, 0xFF3E4568, I)                                                           \
    X(inkSubtle, 0xFF878DAF, 0xFF626A8E, I)                                                          \
    X(hairline, 0xFF232A4D, 0xFFE7E4DB, I)                                                           \
    X(outline, 0xFF333D6B, 0xFFC4C1D2, I)                                                            \
    X(successInk, 0xFFDCFCE7, 0xFF0F5423, I)                                                         \
    X(successGround, 0xFF05321F, 0xFFD8F5E5, S)                                                      \
    X(warningInk, 0xFFFDE68A, 0xFF4E3502, I)                                                         \
    X(warningGround, 0xFF3B2B06, 0xFFFCEFC7, S)                                                      \
    X(dangerInk, 0xFFFCA5A5, 0xFFB42318, I)                                                          \
    X(dangerGround, 0xFF490F0C, 0xFFFEE4E2, S)                                                       \
    X(infoInk, 0xFF7DD3FC, 0xFF075985, I)                                                            \
    X(infoGround, 0xFF082F49, 0xFFE0F2FE, S)                                                         \
    X(recallInk, 0xFFF0ABFC, 0xFF68146D, I)                                                          \
    X(recallGround, 0xFF380A52, 0xFFFBE8FC, S)                                                       \
    X(scrim, 0x8C03040F, 0x66161A3D, S)                                                              \
    X(shadow, 0x1A03040F, 0x1A312E81, S)                                                             \
    X(focusRing, 0xFFF59E0B, 0xFFB45309, I)                                                          \
    X(signalAmber, 0xFFF59E0B, 0xFFB45309, I)                                                        \
    X(shadowBase, 0xFF03040F, 0xFF1E1B4B, I)                                                         \
    X(sheen, 0x1AFFFFFF, 0xEBFFFFFF, S)                                                              \
    X(facetShadow, 0x59000000, 0x121E1B4B, S)                                                        \
    X(hoverGlow, 0x1F818CF8, 0x244338CA, S)

#define HALVYRA_CLINICAL_COLOR_FIELDS_B(X)                                                             \
    X(warningGlow, 0xFFFBBF24, 0xFFF59E0B, S)                                                        \
    X(infoGlow, 0xFF38BDF8, 0xFF0EA5E9, S)                                                           \
    X(successGlow, 0xFF34D399, 0xFF10B981, S)                                                        \
    X(dangerGlow, 0xFFF87171, 0xFFEF4444, S)                                                         \
    X(recallGlow, 0xFFE879F9, 0xFFD946EF, S)                                                         \
    X(successBorder, 0xFF0B4A2E, 0xFFB9DDCD, S)                                                      \
    X(warningBorder, 0xFF574010, 0xFFE6C98E, S)                                                      \
    X(dangerBorder, 0xFF6B1C18, 0xFFE6BABB, S)                                                       \
    X(infoBorder, 0xFF0E4463, 0xFFBED2E2, S)                                                         \
    X(onAccent, 0xFF0B0D2A, 0xFFFFFFFF, I)

#define HALVYRA_CLINICAL_COLOR_FIELDS(X) HALVYRA_CLINICAL_COLOR_FIELDS_A(X) HALVYRA_CLINICAL_COLOR_FIELDS_B(X)

// The application's palette: 42 named colours and the glow opacity. Two constants exist,
// "Indigo Night" (dark) and "Porcelain Dawn" (light); every component reads its colours
// through ClinicalColors::of so that a theme change reaches everything drawn.
struct ClinicalColors {
#define HALVYRA_DECLARE_COLOR(name, dark, light, progress) QColor name;
    HALVYRA_CLINICAL_COLOR_FIELDS_A(HALVYRA_DECLARE_COLOR)
    double glowOpacity = 0.0;
    HALVYRA_CLINICAL_COLOR_FIELDS_B(HALVYRA_DECLARE_COLOR)
#undef HALVYRA_DECLARE_COLOR

    static const ClinicalColors& dark();
    static const ClinicalColors& light();

    // The palette carried by the theme above `context`; the light palette when there is none.
    static ClinicalColors of(const QWidget* context);

    // The palette between this one (t = 0) and `other` (t = 1) with the theme-change
    // choreography: surfaces complete in the first 60 %, inks move in the last 70 %.
    ClinicalColors lerp(const ClinicalColors& other, double t) const;
    // The toolkit may hand any theme extension; a null one leaves this palette unchanged.
    ClinicalColors lerp(const ClinicalColors* other, double t) const;

    static double surfaceProgress(double t);
    static double inkProgress(double t);
    // Channel-wise interpolation of alpha, red, green and blue, rounded to the nearest step.
    static QColor lerpColor(const QColor& a, const QColor& b, double t);
    // `color` with its alpha replaced by `opacity` (0..1).
    static QColor withOpacity(const QColor& color, double opacity);

    bool operator==(const ClinicalColors& other) const;
    bool operator!=(const ClinicalColors& other) const { return !(*this == other); }
};
