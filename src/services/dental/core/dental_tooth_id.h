#pragma once

#include "runtime/json_value.h"
#include "services/clinical_resources/dental_vocabulary.h"

#include <QHashFunctions>
#include <QList>
#include <QString>
#include <optional>

// The quadrant, dentition, arch, side, class and surface values are those of the dental
// vocabulary; the surfaces are declared in their sort order.
class DentalSurfaces {
public:
    DentalSurfaces() = delete;
    static QString wireName(DentalSurface surface);
    static std::optional<DentalSurface> fromWire(QStringView wire);
    static const QList<DentalSurface>& all();
};

class DentalQuadrants {
public:
    DentalQuadrants() = delete;
    static int digit(DentalQuadrant q) { return int(q) + 1; }
    static DentalDentition dentition(DentalQuadrant q);
    static DentalArch arch(DentalQuadrant q);
    static DentalSide side(DentalQuadrant q);
};

// One tooth by its two-digit FDI (ISO 3950) number: 11-18, 21-28, 31-38, 41-48 of the
// permanent dentition and 51-55, 61-65, 71-75, 81-85 of the primary one.
class DentalToothId {
public:
    // An integer JSON value naming a tooth; anything else (texts, reals, other numbers): none.
    static std::optional<DentalToothId> tryParse(const JsonValue& value);
    static std::optional<DentalToothId> tryParse(std::int64_t fdi);

    int toothFdi() const { return _fdi; }
    DentalQuadrant quadrant() const { return DentalQuadrant(_fdi / 10 - 1); }
    DentalDentition dentition() const { return DentalQuadrants::dentition(quadrant()); }
    DentalArch arch() const { return DentalQuadrants::arch(quadrant()); }
    DentalToothClass toothClass() const;
    // Mesial, distal, buccal, palatal (upper) or lingual (lower), incisal (incisors and
    // canines) or occlusal (premolars and molars), in surface order.
    QList<DentalSurface> applicableSurfaces() const;
    bool acceptsSurface(DentalSurface surface) const;

    // The 52 teeth in the order stored lists of teeth keep: 18..11, 21..28, 38..31, 41..48,
    // then 55..51, 61..65, 75..71, 81..85.
    static const QList<DentalToothId>& canonicalOrder();
    // The tooth's index in canonicalOrder().
    int canonicalIndex() const;

    QString toString() const { return QStringLiteral("DentalToothId(%1)").arg(_fdi); }
    bool operator==(const DentalToothId& other) const = default;

private:
    explicit DentalToothId(int fdi) : _fdi(fdi) {}
    int _fdi;
};

inline size_t qHash(const DentalToothId& tooth, size_t seed = 0) noexcept { return qHash(tooth.toothFdi(), seed); }
