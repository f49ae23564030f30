#pragma once

#include "runtime/json_value.h"

#include <QString>

// A dated leave or exception of a provider's schedule: kind "leave" or "exception" and storage
// dates "yyyy-MM-dd", the end not before the start.
class ProviderScheduleDateEvent {
public:
    // FormatError "dental_provider_schedule_date_event_kind_invalid", then
    // "dental_provider_schedule_date_event_dates_invalid".
    ProviderScheduleDateEvent(QString kind, QString startDate, QString endDate);
    // A map of exactly "end_date", "kind", "start_date", all texts:
    // "dental_provider_schedule_date_event_fields_invalid", "_field_invalid", "_types_invalid".
    static ProviderScheduleDateEvent fromJson(const JsonValue& value);

    JsonObject toJson() const;
    QString canonicalJson() const;

    const QString& kind() const { return _kind; }
    const QString& startDate() const { return _startDate; }
    const QString& endDate() const { return _endDate; }
    bool operator==(const ProviderScheduleDateEvent& other) const { return canonicalJson() == other.canonicalJson(); }

private:
    QString _kind;
    QString _startDate;
    QString _endDate;
};
