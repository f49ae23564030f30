#pragma once

#include <QColor>
#include <QString>

#include <cstdint>

// One patient colour family: the light-theme ground, ring and initials colours and the
// base hue from which the dark-theme colours are derived in Oklab.
struct PatientHueFamily {
    QString name;
    QColor ground;
    QColor ring;
    QColor ink;
    QColor accent;

    // The accent at Oklab lightness 0.32 with 0.45 of its chroma (dark avatar ground).
    QColor darkGround() const;
    // The accent at Oklab lightness 0.82 with 0.55 of its chroma (dark ring and initials).
    QColor darkInk() const;

    QColor avatarGround(bool dark) const { return dark ? darkGround() : ground; }
    QColor avatarRing(bool dark) const { return dark ? darkInk() : ring; }
    QColor initials(bool dark) const { return dark ? darkInk() : ink; }
    QColor headerAccent(bool dark) const { return dark ? darkInk() : ring; }

    // `colour`'s hue at Oklab `lightness` with its chroma scaled by `chromaScale`, its chroma
    // reduced by bisection until it fits the sRGB gamut; opaque.
    static QColor oklchRole(const QColor& colour, double chromaScale, double lightness);
};

// The stable colour family of a patient, chosen from the chart number.
class PatientHues {
public:
    static constexpr int familyCount = 9;
    static const PatientHueFamily& familyAt(int index);
    static const PatientHueFamily& familyFor(const QString& id);
    // 32-bit FNV-1a over the UTF-16 code units of `text` (each whole unit XORed in).
    static std::uint32_t fnv1a(QStringView text);
};
