/*
 * Keeps a device tag in the settings and a witness of it, with a sequence number, in the
 * preferences. Work that changes the stored tag or the witness is queued on _tail so that its
 * steps do not interleave, while _cacheMutex guards the cached tag and the held raise for callers
 * on other threads. An ensure answers from the cache, or checks the stored tag against the witness
 * and draws a new one on a mismatch. Raises under the witness tag collect in memory until a
 * settle, and a rebind must settle and drop the cache before the tag is asked for again.
 */
#include "services/patients/patient_origin_tag_store.h"

#include "platform/preferences.h"
#include "runtime/argument_error.h"
#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/patients/patient_identity.h"
#include "utils/value_text.h"

#include <algorithm>

const QString PatientOriginTagStore::kTagSetting = QStringLiteral("patient_origin_tag");
const QString PatientOriginTagStore::kHistorySetting = QStringLiteral("patient_origin_tag_history");
const QString PatientOriginTagStore::kCompromisedSetting = QStringLiteral("patient_origin_tag_compromised");
const QString PatientOriginTagStore::kWitnessTag = QStringLiteral("halvyra.patient_origin_witness_tag");
const QString PatientOriginTagStore::kWitnessSeq = QStringLiteral("halvyra.patient_origin_witness_seq");
const QString PatientOriginTagStore::kWitnessDeferred = QStringLiteral("halvyra.patient_origin_witness_deferred");
const QString PatientOriginTagStore::kWitnessUnsettled = QStringLiteral("halvyra.patient_origin_witness_unsettled");

PatientOriginTagStore::PatientOriginTagStore(Settings settings, Preferences& preferences,
                                             std::shared_ptr<const Clock> clock)
    : _settings(std::move(settings)), _prefs(preferences), _clock(std::move(clock))
{
}

// Settling here, while the members still exist, is the last chance to write out a held raise.
PatientOriginTagStore::~PatientOriginTagStore() { settleWitness(); }

std::optional<QString> PatientOriginTagStore::cached() const
{
    std::lock_guard lock(_cacheMutex);
    return _cachedTag;
}

void PatientOriginTagStore::setCached(std::optional<QString> tag)
{
    std::lock_guard lock(_cacheMutex);
    _cachedTag = std::move(tag);
}

QString PatientOriginTagStore::nowText() const
{
    return (_clock ? _clock->now() : Clock::system().now()).toIsoString();
}

QString PatientOriginTagStore::ensureOriginTag()
{
    if (auto tag = cached())
        return *tag;
    return _tail.enqueue<QString>([this] { return ensureNow(); }).get();
}

QString PatientOriginTagStore::ensureNow()
{
    // Checked again because an ensure or renewal queued earlier may have filled the cache while
    // this one waited.
    if (auto tag = cached())
        return *tag;
    const QString stored = TextUtils::trim(_settings.get(kTagSetting).value_or(QString()));
    if (PatientIdentity::isValidTag(stored)) {
        const auto witness = _prefs.getString(kWitnessTag);
        // An absent witness is accepted: only one naming a different tag forces a new draw.
        if (witness && *witness != stored) {
            DebugLog::print(u"[identity] ", u"witness/tag mismatch; drawing a new namespace");
            return drawAndPersist(stored);
        }
        // Repair comes before caching, since later callers take the cached tag without reaching
        // this step.
        repairUnsettled(stored);
        setCached(stored);
        return stored;
    }
    return drawAndPersist(stored);
}

std::int64_t PatientOriginTagStore::heldFor(const QString& tag) const
{
    std::lock_guard lock(_cacheMutex);
    return _heldTag == tag ? _heldSeq : 0;
}

void PatientOriginTagStore::repairUnsettled(const QString& tag)
{
    // Only a marker this session did not write tells of raises that may never have reached
    // the file; the database's committed numbers are their durable record.
    if (_markedUnsettled || !_settings.highestMinted)
        return;
    try {
        if (!_prefs.contains(kWitnessUnsettled))
            return;
        const std::int64_t highest = _settings.highestMinted(tag);
        // The number is only moved up: with 12 in the file and 15 in the database it becomes 15,
        // with 20 in the file it stays 20. The marker goes last, so a failure on the way leaves it
        // for another try.
        if (_prefs.getString(kWitnessTag) == tag && _prefs.getInt(kWitnessSeq).value_or(0) < highest)
            _prefs.setInt(kWitnessSeq, highest);
        _prefs.remove(kWitnessUnsettled);
    } catch (...) {
        // The marker stays; the next ensure after a rebind tries again.
        DebugLog::print(u"[identity] ", u"witness repair deferred");
    }
}

void PatientOriginTagStore::settleNow()
{
    QString tag;
    std::int64_t seq = 0;
    {
        // The pair is copied out so that the preferences are written without the lock; raises
        // cannot slip in between because they run on the same tail.
        std::lock_guard lock(_cacheMutex);
        tag = _heldTag;
        seq = _heldSeq;
    }
    // If this write throws, the held raise and the marker both survive for a later settle. A held
    // 9 over a stored 5 writes 9; a witness that now names another tag is left alone.
    if (!tag.isEmpty() && _prefs.getString(kWitnessTag) == tag && _prefs.getInt(kWitnessSeq).value_or(0) < seq)
        _prefs.setInt(kWitnessSeq, seq);
    {
        std::lock_guard lock(_cacheMutex);
        _heldTag.clear();
        _heldSeq = 0;
    }
    if (_markedUnsettled) {
        _prefs.remove(kWitnessUnsettled);
        _markedUnsettled = false;
    }
}

void PatientOriginTagStore::settleWitness() noexcept
{
    try {
        _tail.enqueue<int>([this] {
                 try {
                     settleNow();
                 } catch (...) {
                 }
                 return 0;
             })
            .wait();
    } catch (...) {
    }
}

QString PatientOriginTagStore::drawAndPersist(const QString& previous)
{
    const QString tag = PatientIdentity::drawTag();
    QSet<QString> history = tagHistory();
    // The tag handed in by a renewal may differ from the stored one that tagHistory adds, so it is
    // inserted by itself; an invalid one is left out.
    if (PatientIdentity::isValidTag(previous))
        history.insert(previous);
    history.insert(tag);
    // A QSet has no fixed order, so sorting gives the same text for the same tags.
    QStringList sorted(history.begin(), history.end());
    std::sort(sorted.begin(), sorted.end());
    JsonArray list;
    for (const auto& t : sorted)
        list.append(JsonValue(t));
    _settings.save(kHistorySetting, QString::fromUtf8(JsonWriter::write(JsonValue(list))));
    // Saved before the witness: if work stops between the two, a witness naming the older tag no
    // longer matches, and the next uncached ensure draws again.
    _settings.save(kTagSetting, tag);
    _prefs.setString(kWitnessTag, tag);
    _prefs.setInt(kWitnessSeq, 0);
    {
        std::lock_guard lock(_cacheMutex);
        _heldTag.clear();
        _heldSeq = 0;
    }
    try {
        // The witness starts afresh under the new tag: nothing of it trails the database.
        _prefs.remove(kWitnessUnsettled);
        _markedUnsettled = false;
    } catch (...) {
    }
    setCached(tag);
    return tag;
}

void PatientOriginTagStore::raiseWitness(const QString& tagIn, std::int64_t sequence)
{
    const QString tag = TextUtils::trim(tagIn).toUpper();
    if (!PatientIdentity::isValidTag(tag))
        throw ArgumentError(QStringLiteral("tag"), QStringLiteral("Outside the tag domain."), tagIn);
    if (sequence < 0 || sequence > PatientIdentity::kMaxSequence)
        throw ArgumentError(QStringLiteral("seq"), QStringLiteral("Outside the witness range."),
                            QString::number(sequence));
    _tail.enqueue<int>([this, tag, sequence] {
             const QString stored = TextUtils::trim(_settings.get(kTagSetting).value_or(QString())).toUpper();
             // The tag is compared on the tail, after any renewal queued earlier, so a number
             // minted under a replaced tag is refused.
             if (stored != tag)
                 throw StateError(QStringLiteral("origin_witness_tag_stale"));
             if (_prefs.getString(kWitnessTag) != tag) {
                 // A witness naming no tag or another one is written through, as a draw is.
                 _prefs.setString(kWitnessTag, tag);
                 _prefs.setInt(kWitnessSeq, sequence);
                 std::lock_guard lock(_cacheMutex);
                 _heldTag.clear();
                 _heldSeq = 0;
             } else if (std::max(_prefs.getInt(kWitnessSeq).value_or(0), heldFor(tag)) < sequence) {
                 // Under the witness tag the raise is held: the committed row is its durable
                 // record, and one marker per session says the file may trail it.
                 if (!_markedUnsettled) {
                     // Written before the raise is held: if this throws, the held pair is
                     // unchanged and the caller gets the error through get().
                     _prefs.setString(kWitnessUnsettled, nowText());
                     _markedUnsettled = true;
                 }
                 // With 5 in the file and 8 held, raising to 9 arrives here and leaves the 5 in
                 // place; raising to 7 does not get this far.
                 std::lock_guard lock(_cacheMutex);
                 _heldTag = tag;
                 _heldSeq = sequence;
             }
             // A raise that needed no change also arrives here, but one that threw does not, so
             // the deferred mark outlasts a failed raise.
             _prefs.remove(kWitnessDeferred);
             return 0;
         })
        .get();
}

void PatientOriginTagStore::recordWitnessDeferred() noexcept
{
    try {
        _tail.enqueue<int>([this] {
                 try {
                     _prefs.setString(kWitnessDeferred, nowText());
                 } catch (...) {
                 }
                 return 0;
             })
            .wait();
    } catch (...) {
    }
}

std::shared_future<QString> PatientOriginTagStore::queueRenewalBecauseTagSeenElsewhere(const QString& tag)
{
    return _tail.enqueue<QString>([this, tag] {
        // The time is saved ahead of the draw, so it stays recorded even if drawing a tag then
        // fails.
        _settings.save(kCompromisedSetting, nowText());
        return drawAndPersist(tag);
    });
}

QString PatientOriginTagStore::renewBecauseTagSeenElsewhere(const QString& tag)
{
    return queueRenewalBecauseTagSeenElsewhere(tag).get();
}

QSet<QString> PatientOriginTagStore::tagHistory()
{
    QSet<QString> out;
    const auto text = _settings.get(kHistorySetting);
    if (text && !TextUtils::trim(*text).isEmpty()) {
        // History text that cannot be read as an array counts as no history, and entries outside
        // the tag domain are dropped.
        const auto read = JsonReader::read(text->toUtf8());
        if (read.ok() && read.value.isArray()) {
            for (const auto& item : read.value.toArray()) {
                const QString t = item.isNull() ? QString() : ValueText::of(item);
                if (PatientIdentity::isValidTag(t))
                    out.insert(t);
            }
        }
    }
    const QString current = TextUtils::trim(_settings.get(kTagSetting).value_or(QString()));
    if (PatientIdentity::isValidTag(current))
        out.insert(current);
    return out;
}

bool PatientOriginTagStore::isOwnTag(const QString& tag)
{
    return PatientIdentity::isValidTag(tag) && tagHistory().contains(tag);
}

std::int64_t PatientOriginTagStore::witnessSequenceFor(const QString& tag) const
{
    const auto witness = _prefs.getString(kWitnessTag);
    if (!witness || *witness != tag)
        return 0;
    return std::max(_prefs.getInt(kWitnessSeq).value_or(0), heldFor(tag));
}

void PatientOriginTagStore::invalidateForDatabaseRebind()
{
    // Cleared first so that callers stop getting the old tag, and again after the settle because
    // an ensure queued before it may have filled the cache meanwhile.
    setCached(std::nullopt);
    settleWitness();
    setCached(std::nullopt);
}

QString PatientOriginTagStore::resetAfterDatabaseRestore()
{
    // Without this step ensureOriginTag could return the tag cached from the earlier database.
    invalidateForDatabaseRebind();
    return ensureOriginTag();
}
