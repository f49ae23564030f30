/*
 * Maps time bands to stored text and labels, and tests an hour against a band.
 */
#include "services/appointments/time_band.h"

#include "runtime/enum_names.h"

namespace {

constexpr EnumNames<TimeBand, 4> kWire({u"any", u"morning", u"afternoon", u"evening"});
constexpr EnumNames<TimeBand, 4> kLabels({u"Any time", u"Morning", u"Afternoon", u"Evening"});

}  // namespace

QString TimeBands::wire(TimeBand band) { return kWire.name(band); }

QString TimeBands::label(TimeBand band) { return kLabels.name(band); }

TimeBand TimeBands::fromWire(const QString* text)
{
    if (!text)
        return TimeBand::any;
    return kWire.fromName(text->trimmed()).value_or(TimeBand::any);
}

bool TimeBands::acceptsHour(TimeBand band, int hour)
{
    // The three named bands meet without gap or overlap: 11 is morning, 12 to 15 afternoon, 16
    // evening. Morning also takes the hours from midnight on.
    switch (band) {
    case TimeBand::any:
        return true;
    case TimeBand::morning:
        return hour < 12;
    case TimeBand::afternoon:
        return hour >= 12 && hour <= 15;
    case TimeBand::evening:
        return hour >= 16;
    }
    return true;
}
