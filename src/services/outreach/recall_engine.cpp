/*
 * Decides which patients are due for a recall, working only from the values passed in: it reads no
 * clock and no database. evaluate looks up each candidate's last recall, asks reasonFor for a
 * reason and sorts those that have one with compareDue. Candidate tags must already be normalised,
 * and the last recalls must be keyed by the same patient numbers the candidates carry.
 */
#include "services/outreach/recall_engine.h"

#include "runtime/text_utils.h"
#include "services/outreach/recall_condition_source.h"

#include <algorithm>

// Built once, on first use. The empty tag of "seed-lapsed" puts no condition on the patient, and
// each rule's cadence equals its not-seen period.
const QList<RecallRule>& RecallEngine::defaults()
{
    static const QList<RecallRule> rules = [] {
        auto seed = [](const char* id, const char* name, const char* tag, int days, int noShows) {
            RecallRule r;
            r.id = QString::fromLatin1(id);
            r.name = QString::fromLatin1(name);
            r.tag = QString::fromLatin1(tag);
            r.notSeenForDays = days;
            r.cadenceDays = days;
            r.maximumNoShows = noShows;
            r.active = false;
            return r;
        };
        return QList<RecallRule>{seed("seed-diabetes", "Diabetes review", "Diabetes", 120, 3),
                                 seed("seed-hypertension", "Blood pressure review", "Hypertension", 180, 3),
                                 seed("seed-lapsed", "Patients not seen for a year", "", 365, 2)};
    }();
    return rules;
}

std::int64_t RecallEngine::wholeDays(const ClinicDateTime& from, const ClinicDateTime& to)
{
    // Counts elapsed 24-hour spans, not calendar days, and rounds toward zero: 47 hours give 1,
    // and 12 hours backwards give 0.
    const std::int64_t micros = to.instant().micros() - from.instant().micros();
    return micros / (24LL * 3600 * 1'000'000);
}

// Each test can only rule the candidate out; a reason comes solely from the last one. A rule
// without notSeenForDays, or a patient without a last visit, therefore yields nothing.
std::optional<RecallReason> RecallEngine::reasonFor(const RecallCandidate& c, const std::optional<ClinicDateTime>& lastRecall,
                                                    const ClinicDateTime& now, const RecallRule& rule)
{
    if (c.optedOut || TextUtils::trim(c.mobileNumber).isEmpty())
        return std::nullopt;
    // With a cadence of 120, a recall 119 days ago still blocks and one 120 days ago does not.
    if (lastRecall && wholeDays(*lastRecall, now) < rule.cadenceDays)
        return std::nullopt;
    const QString tag = RecallConditionSource::normaliseTag(rule.tag);
    if (!tag.isEmpty() && !c.tags.contains(tag))
        return std::nullopt;
    // An unknown age fails as soon as either bound is set. Both bounds are inclusive.
    if (rule.minAge || rule.maxAge) {
        if (!c.age)
            return std::nullopt;
        if (rule.minAge && *c.age < *rule.minAge)
            return std::nullopt;
        if (rule.maxAge && *c.age > *rule.maxAge)
            return std::nullopt;
    }
    // With a maximum of 2, a streak of 2 goes on and is reported below as repeatedNoShow, while 3
    // is refused.
    if (rule.maximumNoShows && c.noShowStreak > *rule.maximumNoShows)
        return std::nullopt;
    if (c.hasUpcomingBooking)
        return std::nullopt;
    if (rule.notSeenForDays && c.lastVisit && wholeDays(*c.lastVisit, now) >= *rule.notSeenForDays)
        return c.noShowStreak < 2 ? RecallReason::lapsed : RecallReason::repeatedNoShow;
    return std::nullopt;
}

QList<RecallDue> RecallEngine::evaluate(const QList<RecallCandidate>& candidates, const QHash<QString, ClinicDateTime>& lastRecalls,
                                        const ClinicDateTime& now, const RecallRule& rule)
{
    QList<RecallDue> out;
    if (!rule.active)
        return out;
    out.reserve(candidates.size());
    for (const RecallCandidate& c : candidates) {
        // No entry means never recalled, so the cadence test is passed over.
        const auto it = lastRecalls.constFind(c.patientNumber);
        const std::optional<ClinicDateTime> last = it == lastRecalls.cend() ? std::nullopt : std::optional(*it);
        if (const auto reason = reasonFor(c, last, now, rule))
            out.append(RecallDue{c, rule, *reason});
    }
    std::stable_sort(out.begin(), out.end(), [](const RecallDue& a, const RecallDue& b) { return compareDue(a, b) < 0; });
    return out;
}

int RecallEngine::compareDue(const RecallDue& a, const RecallDue& b)
{
    if (int c = TextUtils::compareUtf16(a.candidate.patientName, b.candidate.patientName))
        return c;
    if (int c = TextUtils::compareUtf16(a.candidate.patientNumber, b.candidate.patientNumber))
        return c;
    if (int c = TextUtils::compareUtf16(TextUtils::trim(a.rule.id), TextUtils::trim(b.rule.id)))
        return c;
    // Follows the order in which RecallReason declares its values; reordering them changes the
    // sort.
    return int(a.reason) - int(b.reason);
}
