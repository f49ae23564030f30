/*
 * Counts wrong PIN entries per user and turns the count into a growing wait. The public calls that
 * check or change a count take the lock, reload the stored counts and then act, so a restart does
 * not reset them when storage is attached. Without storage the counts live in memory only. The
 * helpers ending in Locked expect the caller to hold the mutex.
 */
#include "services/clinic_users/clinic_pin_attempts.h"

#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_value.h"
#include "runtime/json_writer.h"

#include <algorithm>

const QString ClinicPinAttempts::kSettingKey = QStringLiteral("clinic_pin_attempts_v1");

namespace {

const QString kFailures = QStringLiteral("failures");
const QString kBlockedUntil = QStringLiteral("blocked_until_ms");

}  // namespace

ClinicPinAttempts::ClinicPinAttempts(const Clock& clock) : _clock(clock) {}

void ClinicPinAttempts::attachStorage(Storage storage)
{
    std::lock_guard lock(_mutex);
    _storage = std::move(storage);
}

// The failure that reaches kFreeAttempts brings the first delay, the next one twice that, the one
// after four times, up to kMaxDelaySeconds.
std::int64_t ClinicPinAttempts::delayAfter(int failures)
{
    if (failures < kFreeAttempts)
        return 0;
    // Bounds the shift, because a count can be far larger than the width of the shifted value.
    const int doublings = std::min(failures - kFreeAttempts, 16);
    return std::min(kFirstDelaySeconds << doublings, kMaxDelaySeconds);
}

ClinicPinAttempts::Entries ClinicPinAttempts::decode(const QString& text)
{
    Entries out;
    const JsonReader::Result parsed = JsonReader::read(text.toUtf8());
    if (!parsed || !parsed.value.isObject())
        return out;
    for (const auto& [userId, value] : parsed.value.toObject()) {
        const JsonObject* object = value.objectPtr();
        if (!object)
            continue;
        const JsonValue* failures = object->find(kFailures);
        const JsonValue* blocked = object->find(kBlockedUntil);
        // A malformed entry or a count of zero or less drops that user alone; the others are still
        // read.
        if (!failures || !failures->isInteger() || !blocked || !blocked->isInteger() || failures->toInteger() <= 0)
            continue;
        Entry entry;
        // Capped before narrowing, so a huge stored number cannot wrap to a negative int.
        entry.failures = int(std::min<qint64>(failures->toInteger(), 1'000'000));
        entry.blockedUntil = Instant::fromMillis(blocked->toInteger());
        out.insert(userId, entry);
    }
    return out;
}

QString ClinicPinAttempts::encode(const Entries& entries)
{
    QStringList ids = entries.keys();
    // Inserting by sorted id keeps the order independent of the container's own.
    ids.sort();
    JsonObject object;
    for (const QString& id : ids) {
        const Entry& entry = entries.value(id);
        object.insert(id, JsonObject{{kFailures, qint64(entry.failures)}, {kBlockedUntil, qint64(entry.blockedUntil.millis())}});
    }
    return QString::fromUtf8(JsonWriter::write(JsonValue(std::move(object))));
}

void ClinicPinAttempts::refreshLocked() const
{
    if (!_storage.load)
        return;
    try {
        const std::optional<QString> stored = _storage.load();
        // Nothing stored means no failures, so the counts in memory are replaced by an empty set;
        // only a load that throws leaves them standing.
        _entries = stored ? decode(*stored) : Entries{};
    } catch (...) {
        // The counts of this process still hold.
        HV_DEBUG("ClinicUsers: ", QStringLiteral("PIN attempt count read failed type=")
                                          + HalvyraError::typeNameOf(std::current_exception()));
    }
}

void ClinicPinAttempts::persistLocked()
{
    if (!_storage.save)
        return;
    try {
        _storage.save(encode(_entries));
    } catch (...) {
        HV_DEBUG("ClinicUsers: ", QStringLiteral("PIN attempt count write failed type=")
                                          + HalvyraError::typeNameOf(std::current_exception()));
    }
}

std::int64_t ClinicPinAttempts::secondsUntilAllowed(const QString& userId) const
{
    std::lock_guard lock(_mutex);
    refreshLocked();
    const auto it = _entries.constFind(userId);
    if (it == _entries.constEnd())
        return 0;
    // The wait is never longer than the delay for this count. If a 30-second block was set and the
    // clock then goes back an hour, the difference is up to 3,630 seconds, but the answer is at
    // most 30.
    const std::int64_t longest = delayAfter(it->failures) * 1'000'000;
    const std::int64_t remainingMicros = std::min(it->blockedUntil.micros() - _clock.now().micros(), longest);
    if (remainingMicros <= 0)
        return 0;
    // Rounds up, so 1 microsecond left reads as 1 second and 1,000,001 as 2; zero is returned only
    // when the wait is over.
    return (remainingMicros + 999'999) / 1'000'000;
}

void ClinicPinAttempts::recordFailure(const QString& userId)
{
    std::lock_guard lock(_mutex);
    refreshLocked();
    Entry& entry = _entries[userId];
    // Raised first, so the delay below already includes this failure.
    entry.failures += 1;
    entry.blockedUntil = Instant::fromMicros(_clock.now().micros() + delayAfter(entry.failures) * 1'000'000);
    persistLocked();
}

void ClinicPinAttempts::recordSuccess(const QString& userId)
{
    std::lock_guard lock(_mutex);
    refreshLocked();
    // Storage is written only when there was a count to remove, which spares a write on an
    // ordinary sign-in.
    if (_entries.remove(userId) > 0)
        persistLocked();
}

// Empties the memory only. With a load function attached, the next call reads the stored counts
// back.
void ClinicPinAttempts::clear()
{
    std::lock_guard lock(_mutex);
    _entries.clear();
}
