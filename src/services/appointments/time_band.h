#pragma once

#include <QString>

// The time of day a waitlisted patient would like.
enum class TimeBand { any, morning, afternoon, evening };

class TimeBands {
public:
    TimeBands() = delete;
    // "any", "morning", "afternoon", "evening": the stored text.
    static QString wire(TimeBand band);
    // "Any time", "Morning", "Afternoon", "Evening".
    static QString label(TimeBand band);
    // The band whose wire text equals the trimmed text (case matters); `any` for a
    // missing or unknown text.
    static TimeBand fromWire(const QString* text);
    static TimeBand fromWire(const QString& text) { return fromWire(&text); }
    // Whether a slot starting at this local hour suits the band.
    static bool acceptsHour(TimeBand band, int hour);
};
