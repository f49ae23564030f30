/*
 * Derives the day's queue from a list of appointment rows, keeping nothing between calls. The
 * lenient readers turn a row's columns into a token and UTC times, servingId picks the one row in
 * consult, and order gives each row that holds a token a standing and sorts the result.
 * nowServing, nextToCall and upNext walk that sorted list, so they agree with each other on the
 * same rows. nextToken and duplicateTokens look at the token numbers alone.
 */
#include "services/appointments/opd_queue.h"

#include "utils/clinic_date_utils.h"
#include "utils/value_text.h"

#include <QMap>
#include <algorithm>

namespace {

int rankOf(QueueStanding standing)
{
    // Finished and any value outside the enum fall through to the last rank, 3.
    switch (standing) {
    case QueueStanding::serving:
        return 0;
    case QueueStanding::waiting:
        return 1;
    case QueueStanding::skipped:
        return 2;
    case QueueStanding::finished:
        break;
    }
    return 3;
}

// Skipped at or after the latest call (a skip at the very instant of the call
// counts as skipped).
bool isSkipped(const std::optional<ClinicDateTime>& calledAt, const std::optional<ClinicDateTime>& skippedAt)
{
    // Called at 10:00 and skipped at 10:05 counts as skipped; a second call at 10:20 is later than
    // the skip, so the same row no longer does. A skip without any call also counts.
    return skippedAt && (!calledAt || !skippedAt->isBefore(*calledAt));
}

const QString kCalledAt = QStringLiteral("called_at");
const QString kSkippedAt = QStringLiteral("skipped_at");

}  // namespace

// Gives 0 for a null or unreadable number. The callers treat anything below 1 as "holds no token",
// so such a row stays out of the queue.
std::int64_t OpdQueue::tokenOf(const JsonObject& row)
{
    const JsonValue& value = row.value(QStringLiteral("token_number"));
    if (value.isInteger())
        return value.toInteger();
    if (value.isNull())
        return 0;
    return ValueText::parseInteger(ValueText::of(value)).value_or(0);
}

// Null, blank and unparseable text all give nullopt, so a damaged called_at reads the same as
// never called.
std::optional<ClinicDateTime> OpdQueue::timeOf(const JsonObject& row, const QString& column)
{
    const JsonValue& value = row.value(column);
    if (value.isNull())
        return std::nullopt;
    const QString text = ValueText::of(value).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    const auto parsed = ClinicDateUtils::parseIso8601(text);
    if (!parsed)
        return std::nullopt;
    return parsed->toUtc();
}

// The match is exact in case and ignores only the white space around the status; any other status
// leaves the row open.
bool OpdQueue::isFinished(const JsonObject& row)
{
    const QString status = ValueText::of(row.value(QStringLiteral("status"))).trimmed();
    return status == u"done" || status == u"cancelled" || status == u"no_show";
}

std::int64_t OpdQueue::nextToken(const QList<JsonObject>& rows)
{
    // Starting from 0 makes an empty list give 1 and keeps negative tokens from counting. Tokens 3
    // and 7 give 8; the gap is not filled.
    std::int64_t largest = 0;
    for (const JsonObject& row : rows)
        largest = std::max(largest, tokenOf(row));
    return largest + 1;
}

// The patient in consult is the one called in most recently, as long as that
// consult is still open: a later call ends every earlier one, and marking the
// latest caller not here (or finished) leaves nobody in consult rather than
// bringing back a patient who was called before them.
QString OpdQueue::servingId(const QList<JsonObject>& rows)
{
    const JsonObject* latest = nullptr;
    std::optional<ClinicDateTime> latestCall;
    for (const JsonObject& row : rows) {
        if (tokenOf(row) < 1)
            continue;
        const auto calledAt = timeOf(row, kCalledAt);
        if (!calledAt)
            continue;
        // The comparison is strict, so of two rows called at the same instant the earlier one in
        // the list stays the latest.
        if (!latestCall || calledAt->isAfter(*latestCall)) {
            latest = &row;
            latestCall = calledAt;
        }
    }
    // Tested only after the loop, on the winner alone. Testing inside the loop would let an
    // earlier caller win once the latest was finished or skipped.
    if (!latest || isFinished(*latest) || isSkipped(latestCall, timeOf(*latest, kSkippedAt)))
        return QString();
    return ValueText::of(latest->value(QStringLiteral("id")));
}

QList<QueueEntry> OpdQueue::order(const QList<JsonObject>& rows)
{
    const QString serving = servingId(rows);
    QList<QueueEntry> entries;
    for (const JsonObject& row : rows) {
        const std::int64_t token = tokenOf(row);
        if (token < 1)
            continue;
        QueueEntry entry;
        entry.id = ValueText::of(row.value(QStringLiteral("id")));
        entry.patientName = ValueText::of(row.value(QStringLiteral("patient_name")));
        entry.tokenNumber = token;
        entry.calledAt = timeOf(row, kCalledAt);
        entry.skippedAt = timeOf(row, kSkippedAt);
        // The order of these tests matters: finished outranks everything, and an empty serving id
        // means nobody is in consult, so it must not match a row whose own id is empty.
        if (isFinished(row))
            entry.standing = QueueStanding::finished;
        else if (!serving.isEmpty() && entry.id == serving)
            entry.standing = QueueStanding::serving;
        else if (isSkipped(entry.calledAt, entry.skippedAt))
            entry.standing = QueueStanding::skipped;
        else
            entry.standing = QueueStanding::waiting;
        entries.append(std::move(entry));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const QueueEntry& a, const QueueEntry& b) {
        const int ra = rankOf(a.standing);
        const int rb = rankOf(b.standing);
        if (ra != rb)
            return ra < rb;
        // Both entries have the same standing here. Skips at 10:05 and 10:20 are ordered by time
        // whatever their tokens; equal skip times fall through to the token. Rows that also share
        // a token keep their input order, because the sort is stable.
        if (a.standing == QueueStanding::skipped && a.skippedAt && b.skippedAt &&
            a.skippedAt->instant() != b.skippedAt->instant())
            return a.skippedAt->isBefore(*b.skippedAt);
        return a.tokenNumber < b.tokenNumber;
    });
    return entries;
}

std::optional<QueueEntry> OpdQueue::nowServing(const QList<JsonObject>& rows)
{
    for (const QueueEntry& entry : order(rows)) {
        if (entry.standing == QueueStanding::serving)
            return entry;
    }
    return std::nullopt;
}

std::optional<QueueEntry> OpdQueue::nextToCall(const QList<JsonObject>& rows)
{
    // Two passes over one ordered list: a skipped patient is returned only when no one is waiting.
    const QList<QueueEntry> entries = order(rows);
    for (const QueueEntry& entry : entries) {
        if (entry.standing == QueueStanding::waiting)
            return entry;
    }
    for (const QueueEntry& entry : entries) {
        if (entry.standing == QueueStanding::skipped)
            return entry;
    }
    return std::nullopt;
}

QList<QueueEntry> OpdQueue::upNext(const QList<JsonObject>& rows)
{
    QList<QueueEntry> next;
    for (const QueueEntry& entry : order(rows)) {
        if (next.size() == kUpNextLength)
            break;
        // With two waiting and three skipped, the four places go to both waiting patients and the
        // two earliest skips.
        if (entry.standing == QueueStanding::waiting || entry.standing == QueueStanding::skipped)
            next.append(entry);
    }
    return next;
}

QList<std::int64_t> OpdQueue::duplicateTokens(const QList<JsonObject>& rows)
{
    // QMap iterates in key order, which is what makes the result ascending.
    QMap<std::int64_t, int> counts;
    for (const JsonObject& row : rows) {
        const std::int64_t token = tokenOf(row);
        if (token >= 1)
            ++counts[token];
    }
    QList<std::int64_t> duplicates;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > 1)
            duplicates.append(it.key());
    }
    return duplicates;
}
