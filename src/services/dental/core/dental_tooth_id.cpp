/*
 * Converts tooth numbers and surface names to typed values and derives a tooth's properties from
 * its two digits: the tens digit gives the quadrant, the units digit the position. tryParse is the
 * gate for outside numbers, and the other methods rely on its ranges. canonicalOrder is built
 * once, on first use, and canonicalIndex inverts it into a lookup table.
 */
#include "services/dental/core/dental_tooth_id.h"

#include <array>

QString DentalSurfaces::wireName(DentalSurface surface)
{
    switch (surface) {
    case DentalSurface::mesial: return QStringLiteral("mesial");
    case DentalSurface::distal: return QStringLiteral("distal");
    case DentalSurface::buccal: return QStringLiteral("buccal");
    case DentalSurface::lingual: return QStringLiteral("lingual");
    case DentalSurface::palatal: return QStringLiteral("palatal");
    case DentalSurface::occlusal: return QStringLiteral("occlusal");
    case DentalSurface::incisal: return QStringLiteral("incisal");
    }
    return {};
}

std::optional<DentalSurface> DentalSurfaces::fromWire(QStringView wire)
{
    // Matches exactly, case included: "Mesial" gives none. A surface left out of all() could not
    // be parsed.
    for (const DentalSurface s : all())
        if (wireName(s) == wire)
            return s;
    return std::nullopt;
}

const QList<DentalSurface>& DentalSurfaces::all()
{
    static const QList<DentalSurface> surfaces{DentalSurface::mesial,  DentalSurface::distal,   DentalSurface::buccal,
                                               DentalSurface::lingual, DentalSurface::palatal,  DentalSurface::occlusal,
                                               DentalSurface::incisal};
    return surfaces;
}

DentalDentition DentalQuadrants::dentition(DentalQuadrant q)
{
    return digit(q) <= 4 ? DentalDentition::permanent : DentalDentition::primary;
}

DentalArch DentalQuadrants::arch(DentalQuadrant q)
{
    // Folds the primary quadrants 5-8 onto 1-4, which lie in the same places: 6 gives (6 - 1) % 4
    // + 1 = 2, an upper quadrant.
    const int d = (digit(q) - 1) % 4 + 1;
    return d <= 2 ? DentalArch::upper : DentalArch::lower;
}

DentalSide DentalQuadrants::side(DentalQuadrant q)
{
    const int d = (digit(q) - 1) % 4 + 1;
    // The right side is the first and last of the four: quadrant 8 folds to 4, so it is right, and
    // 7 folds to 3, so it is left.
    return d == 1 || d == 4 ? DentalSide::right : DentalSide::left;
}

std::optional<DentalToothId> DentalToothId::tryParse(const JsonValue& value)
{
    if (!value.isInteger())
        return std::nullopt;
    return tryParse(value.toInteger());
}

std::optional<DentalToothId> DentalToothId::tryParse(std::int64_t fdi)
{
    // Limits the quadrant to 1-8 and makes the later cast to int lossless. Gaps inside the range
    // are caught by position below.
    if (fdi < 11 || fdi > 85)
        return std::nullopt;
    const std::int64_t quadrant = fdi / 10;
    const std::int64_t position = fdi % 10;
    // Permanent quadrants have eight positions and primary ones five, so 48 is accepted while 49,
    // 50 and 56 are refused.
    const std::int64_t last = quadrant <= 4 ? 8 : 5;
    if (position < 1 || position > last)
        return std::nullopt;
    return DentalToothId(int(fdi));
}

DentalToothClass DentalToothId::toothClass() const
{
    switch (_fdi % 10) {
    case 1:
    case 2: return DentalToothClass::incisor;
    case 3: return DentalToothClass::canine;
    case 4:
    // Primary teeth have no premolars: 14 is a premolar, 54 a molar.
    case 5: return dentition() == DentalDentition::permanent ? DentalToothClass::premolar : DentalToothClass::molar;
    default: return DentalToothClass::molar;
    }
}

QList<DentalSurface> DentalToothId::applicableSurfaces() const
{
    const DentalToothClass c = toothClass();
    const bool front = c == DentalToothClass::incisor || c == DentalToothClass::canine;
    // Always five surfaces: 11 gets palatal and incisal after the first three, 36 gets lingual and
    // occlusal.
    return {DentalSurface::mesial, DentalSurface::distal, DentalSurface::buccal,
            arch() == DentalArch::upper ? DentalSurface::palatal : DentalSurface::lingual,
            front ? DentalSurface::incisal : DentalSurface::occlusal};
}

bool DentalToothId::acceptsSurface(DentalSurface surface) const
{
    return applicableSurfaces().contains(surface);
}

const QList<DentalToothId>& DentalToothId::canonicalOrder()
{
    static const QList<DentalToothId> order = [] {
        QList<DentalToothId> teeth;
        // Per quadrant: descending on the right of the upper arch and the left of the lower one
        // as charted (18..11, 38..31), ascending on the others.
        const auto quadrant = [&teeth](int digit, int last, bool descending) {
            // With last = 8, descending turns i = 1, 2, ... 8 into positions 8, 7, ... 1.
            for (int i = 1; i <= last; ++i)
                teeth << DentalToothId(digit * 10 + (descending ? last + 1 - i : i));
        };
        quadrant(1, 8, true);
        quadrant(2, 8, false);
        quadrant(3, 8, true);
        quadrant(4, 8, false);
        quadrant(5, 5, true);
        quadrant(6, 5, false);
        quadrant(7, 5, true);
        quadrant(8, 5, false);
        return teeth;
    }();
    return order;
}

int DentalToothId::canonicalIndex() const
{
    // Indexed directly by tooth number, so it must reach past 85. Slots that name no tooth keep
    // -1.
    static const std::array<int, 90> index = [] {
        std::array<int, 90> out{};
        out.fill(-1);
        const QList<DentalToothId>& order = canonicalOrder();
        for (int i = 0; i < order.size(); ++i)
            out[size_t(order.at(i).toothFdi())] = i;
        return out;
    }();
    // 18 gives 0, 21 gives 8, 55 gives 32 after the permanent teeth, and 85 gives 51.
    return index[size_t(_fdi)];
}
