#pragma once

#include "services/appointments/waitlist_entry.h"

#include <QList>
#include <QSet>
#include <QString>
#include <cstdint>

// One ranked candidate for a freed slot.
struct WaitlistMatch {
    WaitlistEntry entry;
    std::int64_t score = 0;
    QString reason;
};

// The ranking of waitlisted patients for a freed slot: entries that cannot take
// it are dropped, the rest scored by how well their wishes fit and how long they
// have waited.
class Waitlist {
public:
    Waitlist() = delete;

    static constexpr int kWeekdayPoints = 40;
    static constexpr int kBandPoints = 20;
    static constexpr int kMaxWaitPoints = 30;

    static QList<WaitlistMatch> forSlot(const QSet<QString>& alreadyOffered, const QList<WaitlistEntry>& entries,
                                        const ClinicDateTime& now, const QSet<QString>& optedOut,
                                        const ClinicDateTime& slot, bool slotHasTime);
    static QString reason(const WaitlistEntry& entry, std::int64_t daysWaited);
};
