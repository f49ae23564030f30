#pragma once

#include "services/outreach/recall_rule.h"
#include "utils/clinic_date_time.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <optional>

// One live patient as the recall engine sees them.
struct RecallCandidate {
    QString patientNumber;  // canonical
    QString patientName;
    QString mobileNumber;  // as stored
    std::optional<int> age;
    std::optional<ClinicDateTime> lastVisit;  // latest attended appointment not after now
    bool hasUpcomingBooking = false;
    QSet<QString> tags;  // normalised tags of active conditions
    int noShowStreak = 0;
    bool optedOut = false;  // opted-out phone, or no phone
};

enum class RecallReason { lapsed, repeatedNoShow };

struct RecallDue {
    RecallCandidate candidate;
    RecallRule rule;
    RecallReason reason = RecallReason::lapsed;
};

// The pure recall decision: the built-in rules, why a candidate is due under a rule, and the
// order of the due list.
class RecallEngine {
public:
    RecallEngine() = delete;
    // "seed-diabetes", "seed-hypertension", "seed-lapsed", all switched off.
    static const QList<RecallRule>& defaults();
    static std::optional<RecallReason> reasonFor(const RecallCandidate& candidate, const std::optional<ClinicDateTime>& lastRecall,
                                                 const ClinicDateTime& now, const RecallRule& rule);
    static QList<RecallDue> evaluate(const QList<RecallCandidate>& candidates,
                                     const QHash<QString, ClinicDateTime>& lastRecalls, const ClinicDateTime& now,
                                     const RecallRule& rule);
    // By name (UTF-16), patient number, trimmed rule id, then reason.
    static int compareDue(const RecallDue& a, const RecallDue& b);
    // Whole days from `from` to `to`, the remainder dropped.
    static std::int64_t wholeDays(const ClinicDateTime& from, const ClinicDateTime& to);
};
