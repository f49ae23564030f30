/*
 * Works out which patients are due for a recall and stores the rules that decide it. A due list is
 * built from one binding: count the live patients, read conditions, fold appointments and opt-outs
 * into candidates, count again, then run the rules over the candidates and the last message sent
 * to each. If the counts or the binding no longer agree, the result carries no items. Saving goes
 * the other way: encode, write against the text read before, then read the text back. One pacer is
 * shared by the steps of a computation so that long reads leave the calling thread responsive.
 */
#include "services/outreach/recall_service.h"

#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/outreach/messaging_consent_unavailable.h"
#include "services/outreach/messaging_limits_store.h"
#include "services/patients/patient_row_sql.h"
#include "services/perf/cooperative_pacer.h"
#include "services/perf/paced_wait.h"
#include "services/phone_identity.h"
#include "storage/database.h"
#include "storage/database_worker.h"
#include "utils/clinic_date_utils.h"

#include <algorithm>
#include <exception>
#include <future>

const QString RecallService::kDebugPrefix = QStringLiteral("RecallService: ");

namespace {

// A log's target_id may name an appointment or a patient. The left join turns an appointment id
// into its patient_id; a target that matches no live appointment is taken as the patient itself.
const QString kLastRecalledSql = QStringLiteral(
    "SELECT COALESCE(a.patient_id, m.target_id) AS id, MAX(m.sent_at) AS at FROM message_logs m LEFT JOIN appointments a "
    "  ON a.id = m.target_id AND a.deleted_at IS NULL WHERE m.deleted_at IS NULL GROUP BY COALESCE(a.patient_id, m.target_id)");

// A binding without a check function counts as current as long as it has a database; with a null
// database the check is not called.
bool isCurrent(const LocalWriteBinding& binding) { return binding.database && (!binding.isCurrent || binding.isCurrent()); }

// A long read run on the database thread while this one gives its event loop the pacer's
// turns; in place without a pacer or inside a transaction body (on that thread itself).
QList<SqlRow> pacedQuery(Database& db, const QString& sql, CooperativePacer* pacer)
{
    if (!pacer || db.worker().isWorkerThread())
        return db.query(sql);
    // The task holds db and sql by reference, so both must live until await has returned the rows.
    return PacedWait::await(*pacer, std::async(std::launch::async, [&db, &sql] { return db.query(sql); }));
}

}  // namespace

RecallService::RecallService(Dependencies deps) : _deps(std::move(deps))
{
    // Later code calls the factory without testing it, so it must be filled in here.
    if (!_deps.pacer)
        _deps.pacer = [] { return std::make_unique<CooperativePacer>(); };
}

RecallService::~RecallService() = default;

RecallRulesRead RecallService::readRules(Database& db) const
{
    RecallRulesRead out;
    // The raw text is kept even when the defaults replace the rules, because a later save has to
    // name what was really stored.
    out.raw = PatientRowSql::setting(db, MessagingLimitsStore::kRecallRulesKey);
    out.rules = RecallRule::decodeStrict(out.raw);
    // An empty stored list reads the same as an absent one, so it cannot mean "no recalls"; rules
    // kept with active off can.
    if (out.rules.isEmpty())
        out.rules = RecallEngine::defaults();
    return out;
}

void RecallService::saveRules(const QList<RecallRule>& rules, std::optional<LocalWriteBinding> binding,
                              const std::optional<QString>& rawBefore)
{
    // Encoding comes first, so a list that breaks the limits throws before anything is waited for
    // or written.
    const QString text = RecallRule::encode(rules);
    if (_deps.waitForSyncStateBootstrap)
        _deps.waitForSyncStateBootstrap();
    // Captured after the bootstrap wait, so that a binding taken here reflects the state once the
    // wait is over.
    if (!binding)
        binding = captureBinding();
    if (!binding || !binding->database || !_deps.limits)
        throw StateError(QStringLiteral("recall_rules_database_unavailable"));
    const QString rebound = QStringLiteral("recall_rules_database_rebound");
    // The binding is checked before the write, after it and after the read-back, because the
    // database behind it can change between steps and the read-back would then prove nothing.
    if (!isCurrent(*binding))
        throw StateError(rebound);
    _deps.limits->saveRecallRulesForBinding(*binding, text, rawBefore);
    if (!isCurrent(*binding))
        throw StateError(rebound);
    // Compared as optionals, so a setting that is absent after the write is a mismatch too.
    if (PatientRowSql::setting(*binding->database, MessagingLimitsStore::kRecallRulesKey) != std::optional<QString>(text))
        throw StateError(QStringLiteral("recall_rules_writeback_mismatch"));
    if (!isCurrent(*binding))
        throw StateError(rebound);
}

RecallConditionRead RecallService::readConditions(Database& db) const { return readConditions(db, nullptr); }

RecallConditionRead RecallService::readConditions(Database& db, CooperativePacer* pacer) const
{
    // A failed read becomes a value here, so computeDueList can report it through completeness
    // instead of catching it.
    try {
        if (_deps.conditions)
            return _deps.conditions(db);
        return RecallConditionSource::readAll(db, pacer);
    } catch (const std::exception&) {
        return RecallConditionRead::failure();
    }
}

RecallCandidateRead RecallService::candidates(Database& db, const RecallConditionRead& conditions, const ClinicDateTime& nowIn) const
{
    const std::unique_ptr<CooperativePacer> pacer = _deps.pacer();
    return candidates(db, conditions, nowIn, *pacer);
}

RecallCandidateRead RecallService::candidates(Database& db, const RecallConditionRead& conditions, const ClinicDateTime& nowIn,
                                              CooperativePacer& pacing) const
{
    // A partial read would look like patients without tags, and rules that ask for a tag would
    // silently pass them over.
    if (conditions.completeness != RecallDueReadCompleteness::exact)
        throw StateError(QStringLiteral("recall_conditions_incomplete"));
    const ClinicDateTime now = nowIn.toLocal();
    // Bookings are measured from local midnight, visits from now: at 14:00, a 09:00 appointment
    // today that is neither cancelled nor missed still counts as upcoming.
    const ClinicDateTime todayMidnight = ClinicDateTime::localMidnight(now.date());
    CooperativePacer* const pacer = &pacing;

    // What one patient's appointments come down to. noShows is a running streak, not a total, so
    // it is right only if the rows are folded in date order.
    struct Visits {
        std::optional<ClinicDateTime> lastVisit;
        bool upcoming = false;
        int noShows = 0;
    };
    QHash<QString, Visits> visits;
    // The ordering carries the streak: missed, done, missed, missed gives 1, 0, 1, 2. The id
    // settles equal dates, so repeated runs agree.
    const QList<SqlRow> appointments = pacedQuery(db,
        QStringLiteral("SELECT id, patient_id, appointment_date, status FROM appointments WHERE deleted_at IS NULL "
                       "ORDER BY appointment_date ASC, id ASC"),
        pacer);
    // A clinic's visits fall on a few hundred days: each stored date text is read once (the
    // local reading asks the time zone rules every time).
    QHash<QString, std::optional<ClinicDateTime>> dates;
    for (const SqlRow& row : appointments) {
        pacer->breathe();
        const QString patient = RecallConditionSource::canonicalNumber(row.at(1).toText());
        if (patient.isEmpty())
            continue;
        const QString dateText = row.at(2).toText();
        auto known = dates.constFind(dateText);
        // Unreadable dates are cached as well, as an empty optional, so they are not parsed again
        // either.
        if (known == dates.cend())
            known = dates.insert(dateText, ClinicDateUtils::parseIso8601(dateText));
        // This reference points into the hash and holds only until the next insert, which comes in
        // a later turn of the loop.
        const std::optional<ClinicDateTime>& date = *known;
        const QString status = TextUtils::trim(row.at(3).toText());
        Visits& v = visits[patient];
        // Leaving here keeps a missed appointment dated today from counting as an upcoming
        // booking.
        if (status == QLatin1String("no_show")) {
            ++v.noShows;
            continue;
        }
        if (date && date->compareInstant(todayMidnight) >= 0 && status != QLatin1String("cancelled"))
            v.upcoming = true;
        // Attendance ends the streak whatever the date says, but only a readable date not after
        // now can become the last visit.
        if (status == QLatin1String("done") || status == QLatin1String("arrived")) {
            v.noShows = 0;
            if (date && date->compareInstant(now) <= 0 && (!v.lastVisit || date->compareInstant(*v.lastVisit) > 0))
                v.lastVisit = *date;
        }
    }

    // The opt-out list is read once for the whole computation, from the bound handle.
    QSet<QString> optedOut;
    try {
        optedOut = _deps.limits ? _deps.limits->optedOutPhones(&db) : QSet<QString>();
    } catch (const HalvyraError&) {
        throw MessagingConsentUnavailable();
    }
    // Without a store the set above is merely empty, which would read as "nobody opted out";
    // throwing keeps that from happening.
    if (!_deps.limits)
        throw MessagingConsentUnavailable();

    RecallCandidateRead out;
    std::int64_t examined = 0;
    qint64 lastId = 0;
    // Pages continue from the last id seen rather than from an offset, so rows added or deleted
    // behind that point do not shift the next page. Starting at 0 relies on positive ids.
    while (examined < kMaxPatients) {
        const QList<SqlRow> page = db.query(
            QStringLiteral("SELECT id, patient_number, patient_name, mobile_number, date_of_birth FROM patients "
                           "WHERE deleted_at IS NULL AND id > ? ORDER BY id ASC LIMIT ?"),
            {lastId, qint64(kPatientPage)});
        if (page.isEmpty())
            break;
        for (const SqlRow& row : page) {
            // With pages of 500 the cap of 10,000 falls on a page end, after 20 pages; this check
            // keeps it exact for a page size that does not divide it.
            if (examined >= kMaxPatients)
                break;
            pacer->breathe();
            ++examined;
            // Advanced before the row can be skipped, otherwise a page ending in skipped rows
            // would be partly read again.
            lastId = row.at(0).toInteger();
            RecallCandidate c;
            c.patientNumber = RecallConditionSource::canonicalNumber(row.at(1).toText());
            if (c.patientNumber.isEmpty()) {
                ++out.skipped;
                continue;
            }
            c.patientName = row.at(2).toText();
            c.mobileNumber = row.at(3).toText();
            if (const auto dob = ClinicDateUtils::parseDate(QStringView(row.at(4).toText()))) {
                const int years = ClinicDateUtils::fullYearsBetween(*dob, now.date());
                // An age outside 0 to 130, such as one from a birth date in the future, is left
                // unset rather than passed to the rules.
                if (years >= 0 && years <= 130)
                    c.age = years;
            }
            const auto v = visits.constFind(c.patientNumber);
            if (v != visits.cend()) {
                c.lastVisit = v->lastVisit;
                c.hasUpcomingBooking = v->upcoming;
                c.noShowStreak = v->noShows;
            }
            c.tags = conditions.activeTagsByPatient.value(c.patientNumber);
            const QString phone = TextUtils::trim(c.mobileNumber);
            // A patient without a phone is marked like one who opted out, since no message can
            // reach them.
            if (phone.isEmpty()) {
                c.optedOut = true;
            } else {
                const QString canonical = PhoneIdentity::canonical(phone);
                // The opt-out list is matched by canonical number, so a phone without one cannot
                // be checked. That stops the whole computation instead of guessing for one
                // patient.
                if (canonical.isEmpty())
                    throw MessagingConsentUnavailable();
                c.optedOut = optedOut.contains(canonical);
            }
            out.candidates.append(std::move(c));
        }
        // A short page is the last one, which saves a final empty query.
        if (page.size() < kPatientPage)
            break;
    }
    return out;
}

QHash<QString, ClinicDateTime> RecallService::lastRecalled(Database& db) const { return lastRecalled(db, nullptr); }

QHash<QString, ClinicDateTime> RecallService::lastRecalled(Database& db, CooperativePacer* pacer) const
{
    QHash<QString, ClinicDateTime> out;
    for (const SqlRow& row : pacedQuery(db, kLastRecalledSql, pacer)) {
        if (pacer)
            pacer->breathe();
        const QString patient = RecallConditionSource::canonicalNumber(row.at(0).toText());
        const std::optional<ClinicDateTime> at = ClinicDateUtils::parseIso8601(row.at(1).toText());
        if (patient.isEmpty() || !at)
            continue;
        const ClinicDateTime utc = at->toUtc();
        // The SQL groups by the id as stored. Several stored forms can reduce to one canonical
        // number, so the groups are merged here and the newest instant wins.
        auto it = out.find(patient);
        if (it == out.end())
            out.insert(patient, utc);
        else if (utc.compareInstant(*it) > 0)
            *it = utc;
    }
    return out;
}

// Counts with the same deleted_at condition as the candidate pages; computeDueList compares the
// two, so they must change together.
std::int64_t RecallService::activePatientCount(Database& db)
{
    const QList<SqlRow> rows = db.query(QStringLiteral("SELECT COUNT(*) AS count FROM patients WHERE deleted_at IS NULL"));
    if (rows.size() != 1)
        throw StateError(QStringLiteral("patient count unavailable"));
    const SqlValue& v = rows.first().at(0);
    std::int64_t n = -1;
    if (v.type() == SqlValue::Type::Integer) {
        n = v.integer();
    } else if (v.type() == SqlValue::Type::Text) {
        bool ok = false;
        const QString t = v.text();
        // toLongLong alone would also accept a sign or surrounding spaces. Digits too many for 64
        // bits pass this test but leave ok false and end as -1.
        const bool digits = !t.isEmpty() && std::all_of(t.begin(), t.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
        n = digits ? t.toLongLong(&ok) : -1;
        if (!ok)
            n = -1;
    }
    if (n < 0)
        throw StateError(QStringLiteral("patient count unreadable"));
    return n;
}

RecallDueReadResult RecallService::dueListResult(const LocalWriteBinding& binding) const
{
    try {
        // A std::exception from any step, a StateError from the patient count for example, ends as
        // an unreadable result without counts.
        return computeDueList(binding);
    } catch (const std::exception&) {
        return RecallDueReadResult::unreadable();
    }
}

RecallDueReadResult RecallService::computeDueList(const LocalWriteBinding& binding) const
{
    const Clock& clock = _deps.clock ? *_deps.clock : Clock::system();
    // Read once, so ages, visits and rules share one instant even if the computation runs past
    // midnight.
    const ClinicDateTime now = ClinicDateTime::now(clock).toLocal();
    if (!isCurrent(binding))
        return RecallDueReadResult::unreadable();
    Database& db = *binding.database;
    const std::int64_t before = activePatientCount(db);
    // Exactly 10,000 patients go on; 10,001 give a capped result before any of the longer reads,
    // as the candidate loop would stop short of the last one.
    if (before > kMaxPatients)
        return {{}, RecallDueReadCompleteness::capped, before, 0};
    const std::unique_ptr<CooperativePacer> pacer = _deps.pacer();
    const RecallConditionRead conditions = readConditions(db, pacer.get());
    if (conditions.completeness == RecallDueReadCompleteness::capped)
        return {{}, RecallDueReadCompleteness::capped, conditions.total, conditions.readCount};
    if (conditions.completeness != RecallDueReadCompleteness::exact)
        return RecallDueReadResult::unreadable(conditions.total, conditions.readCount);

    const RecallCandidateRead read = candidates(db, conditions, now, *pacer);
    const std::int64_t after = activePatientCount(db);
    // Built and skipped rows must add up to the second count: 298 built and 2 skipped out of 300
    // pass, while a count going from 300 to 301 makes the list unreadable.
    const std::int64_t built = read.candidates.size();
    if (after > kMaxPatients)
        return {{}, RecallDueReadCompleteness::capped, after, built};
    // Rows left out for want of a chart number are counted apart: they never make the list
    // unreadable on their own, but a patient added or removed during the read still does.
    if (before != after || after != built + read.skipped)
        return RecallDueReadResult::unreadable(after, built);
    if (read.skipped > 0)
        DebugLog::print(kDebugPrefix, QStringLiteral("recall_patient_number_unusable (%1 skipped).").arg(read.skipped));

    const QHash<QString, ClinicDateTime> last = lastRecalled(db, pacer.get());
    const QList<RecallRule> ruleList = rules(db);
    QList<RecallDue> due;
    // Shared by all rules: a patient who matches two of them is listed once, with the entry of the
    // rule that stands first in the list.
    QSet<QString> listed;
    for (const RecallRule& rule : ruleList) {
        // A rule's entries a slice of candidates at a time, with the pacer's turns between
        // slices; sorted again as one list, they are in the order one evaluation of all of
        // them gives (each slice is sorted stably and the slices keep the candidates' order).
        QList<RecallDue> entries;
        if (rule.active)
            entries.reserve(read.candidates.size());
        // 1,200 candidates give slices from 0, 500 and 1,000; mid cuts the last one to the 200
        // that remain.
        for (qsizetype from = 0; from < read.candidates.size(); from += kPatientPage) {
            pacer->breathe();
            entries.append(RecallEngine::evaluate(read.candidates.mid(from, kPatientPage), last, now, rule));
        }
        std::stable_sort(entries.begin(), entries.end(),
                         [](const RecallDue& a, const RecallDue& b) { return RecallEngine::compareDue(a, b) < 0; });
        for (RecallDue& entry : entries) {
            // A copy, because the entry it comes from is moved into the list below.
            const QString number = entry.candidate.patientNumber;
            if (number.isEmpty() || listed.contains(number))
                continue;
            listed.insert(number);
            due.append(std::move(entry));
        }
    }
    // Until here the list is grouped by rule. The stable sort mixes the groups and keeps rule
    // order between entries that compare equal.
    std::stable_sort(due.begin(), due.end(), [](const RecallDue& a, const RecallDue& b) { return RecallEngine::compareDue(a, b) < 0; });
    // Checked after the last read, so a database swapped at any earlier step discards the finished
    // list.
    const RecallDueReadCompleteness completeness =
        isCurrent(binding) ? RecallDueReadCompleteness::exact : RecallDueReadCompleteness::unreadable;
    if (completeness != RecallDueReadCompleteness::exact)
        return RecallDueReadResult::unreadable(after, built);
    return {due, completeness, after, built};
}
