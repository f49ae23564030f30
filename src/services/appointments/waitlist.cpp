/*
 * Picks and ranks the waitlist entries for one free slot. A first pass drops entries that cannot
 * be offered the slot and scores the rest; a second sorts them by score, then by days waited, then
 * by name. Each match carries a short text telling why it is there.
 */
#include "services/appointments/waitlist.h"

#include <QStringList>
#include <algorithm>

QList<WaitlistMatch> Waitlist::forSlot(const QSet<QString>& alreadyOffered, const QList<WaitlistEntry>& entries,
                                       const ClinicDateTime& now, const QSet<QString>& optedOut,
                                       const ClinicDateTime& slot, bool slotHasTime)
{
    // Weekday and hour are wishes in local time; read from a UTC value they could fall on another
    // day.
    const ClinicDateTime localSlot = slot.toLocal();
    QList<WaitlistMatch> matches;
    QList<std::int64_t> waited;
    for (const WaitlistEntry& entry : entries) {
        if (entry.fulfilledAt || alreadyOffered.contains(entry.patientId) || optedOut.contains(entry.patientId) ||
            entry.mobile.trimmed().isEmpty())
            continue;
        // Both ends of the wanted range are inclusive: a slot exactly at wantedFrom or wantedTo
        // passes.
        if (entry.wantedFrom && slot.isBefore(*entry.wantedFrom))
            continue;
        if (entry.wantedTo && slot.isAfter(*entry.wantedTo))
            continue;
        if (!entry.preferredWeekdays.isEmpty() && !entry.preferredWeekdays.contains(localSlot.weekday()))
            continue;
        if (slotHasTime && !TimeBands::acceptsHour(entry.timeBand, localSlot.hour()))
            continue;
        const std::int64_t days = entry.daysWaiting(now);
        // Waiting adds a point a day up to 30. An entry with a weekday and a band wish that has
        // waited 45 days scores 30 + 40 + 20 = 90.
        std::int64_t score = std::min<std::int64_t>(days, kMaxWaitPoints);
        if (!entry.preferredWeekdays.isEmpty())
            score += kWeekdayPoints;
        if (entry.timeBand != TimeBand::any)
            score += kBandPoints;
        matches.append(WaitlistMatch{entry, score, reason(entry, days)});
        waited.append(days);
    }
    // Indexes are sorted instead of the matches, because waited runs parallel to matches and both
    // must keep their positions while the comparison reads them.
    QList<qsizetype> order(matches.size());
    for (qsizetype i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) {
        if (matches[a].score != matches[b].score)
            return matches[a].score > matches[b].score;
        // Uses the uncapped days, so 90 days goes before 40 although both earn 30 points.
        if (waited[a] != waited[b])
            return waited[a] > waited[b];
        return matches[a].entry.patientName < matches[b].entry.patientName;
    });
    QList<WaitlistMatch> ranked;
    ranked.reserve(matches.size());
    // Moving is possible only now that sorting is over, and each index occurs once.
    for (qsizetype i : order)
        ranked.append(std::move(matches[i]));
    return ranked;
}

QString Waitlist::reason(const WaitlistEntry& entry, std::int64_t daysWaited)
{
    QString time;
    if (daysWaited <= 0)
        time = QStringLiteral("added today");
    else if (daysWaited == 1)
        time = QStringLiteral("waiting since yesterday");
    else
        time = QStringLiteral("waiting %1 days").arg(daysWaited);
    // A full text reads "asked for this day, asked for morning · waiting 3 days"; without wishes
    // only the waiting part is given.
    QStringList parts;
    if (!entry.preferredWeekdays.isEmpty())
        parts << QStringLiteral("asked for this day");
    if (entry.timeBand != TimeBand::any)
        parts << QStringLiteral("asked for ") + TimeBands::label(entry.timeBand).toLower();
    if (parts.isEmpty())
        return time;
    return parts.join(QStringLiteral(", ")) + QStringLiteral(" \u00B7 ") + time;
}
