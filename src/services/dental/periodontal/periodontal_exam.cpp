/*
 * Turns the exam enumerations into wire names and back, and checks sites, teeth and exams. Each
 * make takes its value by copy, throws at the first broken rule and returns the value, with its
 * list, if it has one, in canonical order. The checks build from the inside out: a tooth's make
 * does not check its sites' measurements again, nor an exam's make the contents of its teeth, so
 * sites and teeth must come from their own make.
 */
#include "services/dental/periodontal/periodontal_exam.h"

#include "runtime/format_error.h"
#include "services/dental/periodontal/periodontal_canonical_value.h"

#include <QSet>
#include <algorithm>

namespace {

[[noreturn]] void refuse(const char* code)
{
    throw FormatError(QString::fromLatin1(code));
}

template <typename E, int N>
std::optional<E> parse(QStringView wire, const char* const (&names)[N])
{
    // The index found becomes the enumerator, so a name table must list its names in the order of
    // its enum: "not_recorded" at index 1 gives notRecorded.
    for (int i = 0; i < N; ++i)
        if (wire == QLatin1String(names[i]))
            return E(i);
    return std::nullopt;
}

const char* const kToothStates[] = {"included", "missing", "implant", "excluded"};
const char* const kSiteStates[] = {"recorded", "not_recorded", "excluded"};
const char* const kPositions[] = {"mesiobuccal", "midbuccal", "distobuccal", "mesiolingual", "midlingual", "distolingual"};
const char* const kConventions[] = {"apical_positive", "coronal_positive"};

// An absent value passes, and both ends are included: -1000000 and 1000000 are accepted.
bool inBounds(const std::optional<std::int64_t>& v)
{
    return !v || (*v >= -PeriodontalSiteMeasurement::MeasurementBound && *v <= PeriodontalSiteMeasurement::MeasurementBound);
}

} // namespace

QString PeriodontalWire::name(PeriodontalToothState v) { return QString::fromLatin1(kToothStates[int(v)]); }
QString PeriodontalWire::name(PeriodontalSiteState v) { return QString::fromLatin1(kSiteStates[int(v)]); }
QString PeriodontalWire::name(PeriodontalSitePosition v) { return QString::fromLatin1(kPositions[int(v)]); }
QString PeriodontalWire::name(GingivalMarginSignConvention v) { return QString::fromLatin1(kConventions[int(v)]); }

std::optional<PeriodontalToothState> PeriodontalWire::tryParseToothState(QStringView wire)
{
    return parse<PeriodontalToothState>(wire, kToothStates);
}
std::optional<PeriodontalSiteState> PeriodontalWire::tryParseSiteState(QStringView wire)
{
    return parse<PeriodontalSiteState>(wire, kSiteStates);
}
std::optional<PeriodontalSitePosition> PeriodontalWire::tryParseSitePosition(QStringView wire)
{
    return parse<PeriodontalSitePosition>(wire, kPositions);
}
std::optional<GingivalMarginSignConvention> PeriodontalWire::tryParseSignConvention(QStringView wire)
{
    return parse<GingivalMarginSignConvention>(wire, kConventions);
}

QString PeriodontalSiteId::toString() const
{
    return QString::number(tooth.toothFdi()) + u':' + PeriodontalWire::name(position);
}

bool PeriodontalSiteMeasurement::hasObservation() const
{
    // Each operand asks whether a value is present, not whether it is true or above zero. A depth
    // of 0 or a bleeding flag of false is an observation, and enough for a recorded site.
    return probingDepthMm || gingivalMarginMm || bleedingOnProbing || suppuration || plaque || calculus || mgjMm;
}

PeriodontalSiteMeasurement PeriodontalSiteMeasurement::make(PeriodontalSiteMeasurement v)
{
    if (!inBounds(v.probingDepthMm) || !inBounds(v.gingivalMarginMm) || !inBounds(v.mgjMm))
        refuse("periodontal_measurement_bounds_invalid");
    switch (v.state) {
    case PeriodontalSiteState::recorded:
        if (!v.hasObservation())
            refuse("periodontal_site_record_empty");
        if (v.exclusionReason)
            refuse("periodontal_site_exclusion_unexpected");
        break;
    // Neither of these states may hold an observation; they differ in the reason, which an
    // excluded site must have and an unrecorded one must not.
    case PeriodontalSiteState::notRecorded:
    case PeriodontalSiteState::excluded:
        if (v.hasObservation())
            refuse("periodontal_site_measurement_unexpected");
        if (v.state == PeriodontalSiteState::excluded) {
            if (!v.exclusionReason || !PeriodontalCanonicalValue::isBoundedText(*v.exclusionReason, MaxReasonBytes))
                refuse("periodontal_site_exclusion_reason_invalid");
        } else if (v.exclusionReason) {
            refuse("periodontal_site_exclusion_unexpected");
        }
        break;
    }
    return v;
}

PeriodontalToothRecord PeriodontalToothRecord::make(PeriodontalToothRecord v)
{
    for (const PeriodontalSiteMeasurement& s : v.sites)
        if (!(s.site.tooth == v.tooth))
            refuse("periodontal_site_tooth_mismatch");
    // Applies to a tooth in any state, ahead of the narrower rules below: a missing tooth with
    // seven sites gets this code, one with a single site gets
    // "periodontal_tooth_sites_unexpected".
    if (v.sites.size() > 6)
        refuse("periodontal_sites_invalid");
    const bool present = v.state == PeriodontalToothState::included || v.state == PeriodontalToothState::implant;
    if (present) {
        // Six sites at six distinct positions are exactly the whole set, so the sort afterwards
        // gives each position its fixed place. Six sites with midbuccal twice leave five positions
        // and are refused.
        QSet<int> positions;
        for (const PeriodontalSiteMeasurement& s : v.sites)
            positions.insert(int(s.site.position));
        if (v.sites.size() != 6 || positions.size() != 6)
            refuse("periodontal_sites_invalid");
        std::sort(v.sites.begin(), v.sites.end(), [](const auto& a, const auto& b) {
            return int(a.site.position) < int(b.site.position);
        });
    }
    // Runs before the rules for absent teeth, so a missing tooth with an ill-formed code is
    // refused for the code's form, not for having a code.
    for (const std::optional<QString>* code : {&v.mobilityCode, &v.furcationCode})
        if (*code && !PeriodontalCanonicalValue::isWireToken(**code))
            refuse("periodontal_tooth_code_invalid");
    if (!present) {
        if (!v.sites.isEmpty())
            refuse("periodontal_tooth_sites_unexpected");
        if (v.mobilityCode || v.furcationCode)
            refuse("periodontal_tooth_measurement_unexpected");
    }
    if (v.state == PeriodontalToothState::excluded) {
        if (!v.exclusionReason || !PeriodontalCanonicalValue::isBoundedText(*v.exclusionReason, PeriodontalSiteMeasurement::MaxReasonBytes))
            refuse("periodontal_tooth_exclusion_reason_invalid");
    } else if (v.exclusionReason) {
        refuse("periodontal_tooth_exclusion_unexpected");
    }
    return v;
}

PeriodontalExam PeriodontalExam::make(PeriodontalExam v)
{
    if (v.teeth.isEmpty())
        refuse("periodontal_teeth_empty");
    if (v.teeth.size() > MaxTeeth)
        refuse("periodontal_teeth_too_many");
    // Equal teeth have equal indices, so sorting brings them together and the loop below need only
    // compare neighbours.
    std::stable_sort(v.teeth.begin(), v.teeth.end(), [](const auto& a, const auto& b) {
        return a.tooth.canonicalIndex() < b.tooth.canonicalIndex();
    });
    for (qsizetype i = 1; i < v.teeth.size(); ++i)
        if (v.teeth.at(i).tooth == v.teeth.at(i - 1).tooth)
            refuse("periodontal_tooth_duplicate");
    for (const QString* id : {&v.resourceId, &v.tenantNamespace, &v.examId, &v.patientId})
        if (!PeriodontalCanonicalValue::isIdentifier(*id))
            refuse("periodontal_identifier_invalid");
    // An empty note is refused, not taken as absent; an exam without a note must leave the
    // optional unset.
    if (v.note && !PeriodontalCanonicalValue::isBoundedText(*v.note, MaxNoteBytes))
        refuse("periodontal_note_invalid");
    return v;
}
