#pragma once

#include "services/privacy/retention_policy.h"

#include <QDate>
#include <QString>
#include <optional>

// Where one patient's record stands: the last contact (latest visit, bill, document or
// clinical resource), the date until which the policy keeps it (none when held or without a
// contact), the profile and the hold.
struct RetentionStatus {
    std::optional<QDate> lastContact;
    std::optional<QDate> retainUntil;
    RetentionProfile profile = RetentionProfile::standard;
    bool held = false;
};

// A row of the list of records due for review.
struct RetentionRecord {
    QString patientNumber;
    QString patientName;
    RetentionStatus status;
};

// The date rules of retention. Dates are calendar dates.
class Retention {
public:
    Retention() = delete;
    // Held or without a last contact: none. Otherwise the last contact (for a paediatric
    // record, the majority date when that is later) plus the profile's years; a 29 February
    // that does not exist in the target year rolls over to 1 March.
    static std::optional<QDate> retainUntil(const std::optional<QDate>& dateOfBirth, const std::optional<QDate>& lastContact,
                                            bool held, const RetentionPolicy& policy, RetentionProfile profile);
    // The calendar date an ISO-8601 text names, as written (date only, or with a time after
    // "T" or a space, with or without a zone); none for blank or unreadable text.
    static std::optional<QDate> parseDate(const QString& value);
    // The same date on the year `years` later (rolling a missing day into the next month).
    static QDate addYears(const QDate& date, int years);
};
