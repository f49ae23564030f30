#pragma once

#include "runtime/instant.h"
#include "services/dental/core/dental_tooth_id.h"

#include <QList>
#include <QString>
#include <cstdint>
#include <optional>

enum class PeriodontalToothState { included, missing, implant, excluded };
enum class PeriodontalSiteState { recorded, notRecorded, excluded };
// In canonical site order.
enum class PeriodontalSitePosition { mesiobuccal, midbuccal, distobuccal, mesiolingual, midlingual, distolingual };
enum class GingivalMarginSignConvention { apicalPositive, coronalPositive };

// The wire names of the periodontal enumerations; tryParse* answers the value whose wire name
// equals the text exactly, or none.
class PeriodontalWire {
public:
    PeriodontalWire() = delete;
    static QString name(PeriodontalToothState v);
    static QString name(PeriodontalSiteState v);
    static QString name(PeriodontalSitePosition v);
    static QString name(GingivalMarginSignConvention v);
    static std::optional<PeriodontalToothState> tryParseToothState(QStringView wire);
    static std::optional<PeriodontalSiteState> tryParseSiteState(QStringView wire);
    static std::optional<PeriodontalSitePosition> tryParseSitePosition(QStringView wire);
    static std::optional<GingivalMarginSignConvention> tryParseSignConvention(QStringView wire);
};

// One probing site: a tooth and a position. Text form "16:mesiobuccal".
struct PeriodontalSiteId {
    DentalToothId tooth;
    PeriodontalSitePosition position;
    QString toString() const;
    bool operator==(const PeriodontalSiteId& other) const = default;
};

// One site's observations, held as the integers given (no unit or sign change). Built through
// make(), which raises a FormatError carrying the "periodontal_" code of the broken rule.
struct PeriodontalSiteMeasurement {
    static constexpr std::int64_t MeasurementBound = 1'000'000;
    static constexpr qsizetype MaxReasonBytes = 512;

    PeriodontalSiteId site;
    PeriodontalSiteState state = PeriodontalSiteState::recorded;
    std::optional<std::int64_t> probingDepthMm;
    std::optional<std::int64_t> gingivalMarginMm;  // signed as the exam's convention says
    std::optional<bool> bleedingOnProbing;
    std::optional<bool> suppuration;
    std::optional<bool> plaque;
    std::optional<bool> calculus;
    std::optional<std::int64_t> mgjMm;
    std::optional<QString> exclusionReason;

    bool hasObservation() const;
    static PeriodontalSiteMeasurement make(PeriodontalSiteMeasurement value);
};

// One charted tooth; an included or implant tooth holds its six sites in canonical order.
struct PeriodontalToothRecord {
    DentalToothId tooth;
    PeriodontalToothState state = PeriodontalToothState::included;
    QList<PeriodontalSiteMeasurement> sites;
    std::optional<QString> mobilityCode;
    std::optional<QString> furcationCode;
    std::optional<QString> exclusionReason;

    static PeriodontalToothRecord make(PeriodontalToothRecord value);
};

// One full periodontal charting of a patient; teeth in canonical tooth order.
struct PeriodontalExam {
    static constexpr qsizetype MaxTeeth = 52;
    static constexpr qsizetype MaxNoteBytes = 2'048;

    QString resourceId;
    QString tenantNamespace;
    QString examId;
    QString patientId;
    Instant observedAt;
    GingivalMarginSignConvention signConvention = GingivalMarginSignConvention::apicalPositive;
    QList<PeriodontalToothRecord> teeth;
    std::optional<QString> note;

    static PeriodontalExam make(PeriodontalExam value);
};
