#pragma once

#include "runtime/json_value.h"
#include "services/appointments/time_band.h"
#include "utils/clinic_date_time.h"

#include <QSet>
#include <QString>
#include <cstdint>
#include <optional>

// A patient who would take an earlier appointment, as stored in a "waitlist"
// document. Immutable once built.
struct WaitlistEntry {
    QString id;
    QString patientId;
    QString patientName;
    QString mobile;
    std::optional<ClinicDateTime> wantedFrom;
    std::optional<ClinicDateTime> wantedTo;
    QSet<int> preferredWeekdays;  // 1 = Monday .. 7 = Sunday; empty = any day
    TimeBand timeBand = TimeBand::any;
    QString note;
    ClinicDateTime createdAt;  // UTC
    std::optional<ClinicDateTime> fulfilledAt;  // UTC

    // Whole days from createdAt to now, truncated toward zero.
    std::int64_t daysWaiting(const ClinicDateTime& now) const;

    // The eleven keys in their fixed order; absent values as null.
    JsonObject toJson() const;
    // The compact JSON text stored as the document's content.
    QByteArray toJsonText() const;
    // nullopt for anything that is not an object with a patient id and a readable
    // creation time.
    static std::optional<WaitlistEntry> tryFromJson(const JsonValue& value);
};
