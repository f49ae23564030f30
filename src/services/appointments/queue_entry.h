#pragma once

#include "utils/clinic_date_time.h"

#include <QString>
#include <cstdint>
#include <optional>

// Where a patient stands in the day's OPD queue; always derived from the
// appointment row, never stored.
enum class QueueStanding { waiting, serving, skipped, finished };

// One token holder of the day's queue, as OpdQueue derives it.
struct QueueEntry {
    QString id;
    QString patientName;
    std::int64_t tokenNumber = 0;
    QueueStanding standing = QueueStanding::waiting;
    std::optional<ClinicDateTime> calledAt;   // UTC
    std::optional<ClinicDateTime> skippedAt;  // UTC

    bool operator==(const QueueEntry& other) const = default;
};
