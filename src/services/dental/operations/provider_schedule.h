#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"
#include "services/dental/operations/provider_schedule_date_event.h"
#include "services/dental/operations/weekday_interval.h"

#include <QList>
#include <QString>
#include <cstdint>

// The working pattern of one provider: the clinic hours that apply, recurring availability,
// breaks (three independent interval lists), dated leave and exceptions, the time zone all of it
// is read in, the schedule's own version, and who recorded it when. Immutable; lists sorted;
// equal when the canonical texts are equal.
class ProviderSchedule {
public:
    static constexpr int MaxDateEvents = 128;
    static constexpr std::int64_t MaxVersion = 1'000'000'000;

    // FormatErrors, checked in order: "dental_provider_schedule_provider_id_invalid",
    // "_timezone_invalid", "_version_invalid", "_actor_invalid", "_recorded_at_invalid", then the
    // clinic hours, availability and breaks ("dental_provider_schedule_<list>_too_many",
    // "_duplicate", "_overlap") and the leave ("_leave_exceptions_too_many",
    // "_leave_exception_duplicate").
    ProviderSchedule(QString providerId, QString timezoneId, std::int64_t version, QString actorUserId, Instant recordedAt,
                     QList<WeekdayInterval> clinicHours = {}, QList<WeekdayInterval> recurringAvailability = {},
                     QList<WeekdayInterval> breaks = {}, QList<ProviderScheduleDateEvent> leaveExceptions = {},
                     bool active = true);

    // Exactly the ten keys ("dental_provider_schedule_fields_invalid", "_field_invalid"),
    // typed ("_types_invalid"), the lists read in order, "recorded_at" a canonical timestamp
    // ("_recorded_at_invalid"), then the constructor's rules.
    static ProviderSchedule fromJson(const JsonObject& object);
    JsonObject toJson() const;
    QString canonicalJson() const;

    const QString& providerId() const { return _providerId; }
    const QString& timezoneId() const { return _timezoneId; }
    std::int64_t version() const { return _version; }
    const QString& actorUserId() const { return _actorUserId; }
    Instant recordedAt() const { return _recordedAt; }
    const QList<WeekdayInterval>& clinicHours() const { return _clinicHours; }
    const QList<WeekdayInterval>& recurringAvailability() const { return _recurringAvailability; }
    const QList<WeekdayInterval>& breaks() const { return _breaks; }
    const QList<ProviderScheduleDateEvent>& leaveExceptions() const { return _leaveExceptions; }
    bool active() const { return _active; }
    bool operator==(const ProviderSchedule& other) const { return canonicalJson() == other.canonicalJson(); }

private:
    QString _providerId;
    QString _timezoneId;
    std::int64_t _version;
    QString _actorUserId;
    Instant _recordedAt;
    QList<WeekdayInterval> _clinicHours;
    QList<WeekdayInterval> _recurringAvailability;
    QList<WeekdayInterval> _breaks;
    QList<ProviderScheduleDateEvent> _leaveExceptions;
    bool _active;
};
