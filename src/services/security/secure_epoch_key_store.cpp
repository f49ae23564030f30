/*
 * Keeps each clinic's epoch keys as text entries and moves two numbers over them: the pointer,
 * which names the epoch in use, and the floor, below which activation is refused. `storeActivated`
 * writes a record and then the pointer; `advanceMinimumAcceptedEpoch` archives the old floor's
 * record and raises the floor. A pointer above the floor marks a move that
 * `completePendingActivation` can finish. The public operations hold `_queue` while they use
 * storage, and the private helpers rely on that lock without taking it. Records are compared as
 * text, so one key must encode to one text.
 */
#include "services/security/secure_epoch_key_store.h"

#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "runtime/json_value.h"
#include "runtime/secure_random.h"
#include "services/security/epoch_key_persistence_failed.h"
#include "services/security/epoch_key_storage.h"
#include "services/security/epoch_key_unavailable.h"
#include "services/security/epoch_rollback_rejected.h"
#include "services/security/key_envelope_v2_codec.h"
#include "services/security/protocol_v2_canonical_json.h"
#include "services/security/protocol_v2_crypto.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/protocol_v2_key_functions.h"
#include "services/security/secret_text.h"

#include <algorithm>
#include <set>

namespace {

constexpr qint64 kMaximumEpoch = 9'007'199'254'740'991LL;
const QString kPrefix = QStringLiteral("tessaro.crypto.epoch.v2.");

// Storage keys are built by joining the clinic id with dots. A canonical UUID contains no dot and
// has one spelling, so two clinics cannot share an entry and one clinic cannot have two sets of
// entries.
void requireClinic(const QString& clinicId)
{
    if (!SecureRandom::isCanonicalUuid(clinicId))
        throw EpochKeyUnavailable();
}

// An empty check counts as passed; a check stops an operation by throwing. Many of these calls
// happen while `_queue` is held, and std::mutex is not recursive, so a check must not call back
// into the same store.
void runCheck(const EpochKeyStore::Check& check)
{
    if (check)
        check();
}

// Runs a step whose failures all read as one exception, except the caller's own
// check, whose exception passes unchanged.
template <typename Failure, typename F>
auto reportAs(F&& step)
{
    // The three store exceptions keep their type. Around `readPointer`, for example, a storage
    // failure stays EpochKeyPersistenceFailed, while the FormatError of a malformed pointer
    // becomes `Failure`.
    try {
        return step();
    } catch (const EpochKeyUnavailable&) {
        throw;
    } catch (const EpochKeyPersistenceFailed&) {
        throw;
    } catch (const EpochRollbackRejected&) {
        throw;
    } catch (const std::exception&) {
        throw Failure();
    }
}

}  // namespace

SecureEpochKeyStore::SecureEpochKeyStore(std::shared_ptr<EpochKeyStorage> storage, const ProtocolV2Crypto& crypto)
    : _storage(std::move(storage)), _crypto(crypto)
{
}

QString SecureEpochKeyStore::recordKey(const QString& clinicId, qint64 epoch)
{
    return kPrefix + clinicId + QLatin1Char('.') + QString::number(epoch);
}

QString SecureEpochKeyStore::archiveKey(const QString& clinicId, qint64 epoch)
{
    return recordKey(clinicId, epoch) + QLatin1String(".archive");
}

QString SecureEpochKeyStore::activeKey(const QString& clinicId)
{
    return kPrefix + clinicId + QLatin1String(".active");
}

QString SecureEpochKeyStore::minimumKey(const QString& clinicId)
{
    return kPrefix + clinicId + QLatin1String(".minimum");
}

// Accepts a single spelling per number, so "0" and "10" pass while "", "007", "+7" and " 7" are
// refused. The values written by QString::number for epochs in range have this form.
qint64 SecureEpochKeyStore::parseDecimal(QStringView text)
{
    const bool pattern = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
        return c >= u'0' && c <= u'9';
    }) && (text.size() == 1 || text[0] != u'0');
    if (!pattern)
        throw FormatError(QStringLiteral("invalid secure epoch decimal"));
    // The largest epoch has 16 digits, so this limit keeps the conversion below from overflowing.
    // 9999999999999999 also has 16 digits: it converts without loss and is refused by the
    // comparison with `kMaximumEpoch`.
    if (text.size() > 16)
        throw FormatError(QStringLiteral("secure epoch outside exact range"));
    const qint64 value = text.toLongLong();
    if (value > kMaximumEpoch)
        throw FormatError(QStringLiteral("secure epoch outside exact range"));
    return value;
}

// Recomputes the commitment from the key bytes and compares it with the one the key carries, so a
// key paired with another key's commitment is caught before it is stored or returned.
bool SecureEpochKeyStore::commitmentMatches(const ActiveEpochKey& key) const
{
    return constantTimeBytesEqual(epochKeyCommitment(key.key().view(), _crypto), key.commitment());
}

// The epoch is written as decimal text, the key and commitment as base64url, and the JSON in
// canonical form. The callers depend on the result being repeatable: they tell "same key" from
// "other key" at an epoch by comparing whole record texts.
QString SecureEpochKeyStore::encodeRecord(const ActiveEpochKey& key) const
{
    QString keyText = ProtocolV2Framing::base64UrlNoPadding(key.key().view());
    const JsonObject record{{QStringLiteral("clinic_id"), key.clinicId()},
                            {QStringLiteral("commitment"), ProtocolV2Framing::base64UrlNoPadding(key.commitment())},
                            {QStringLiteral("epoch"), QString::number(key.epoch())},
                            {QStringLiteral("key"), keyText},
                            {QStringLiteral("version"), QStringLiteral("2")}};
    SecretText::wipe(keyText);
    QByteArray json = ProtocolV2CanonicalJson::instance().encode(record);
    const QString text = ProtocolV2Framing::base64UrlNoPadding(json);
    SecureBuffer::wipe(json);
    return text;
}

// Checks a record against the clinic and epoch it was looked up under, so the text of epoch 4
// found under the entry of epoch 5 is refused. Callers get one exception for each kind of damage,
// EpochKeyUnavailable, and those that need another type translate it.
ActiveEpochKey SecureEpochKeyStore::decodeRecord(const QString& text, const QString& clinicId, qint64 epoch) const
{
    try {
        QByteArray json = ProtocolV2Framing::requireBase64UrlNoPadding(text);
        const SecureBuffer jsonBytes = SecureBuffer::takeFrom(json);
        const JsonValue value = ProtocolV2CanonicalJson::instance().decodeAndRequireCanonical(jsonBytes.view());
        const JsonObject* o = value.objectPtr();
        // Exactly five members, together with the five lookups below, means that an extra or
        // unknown member makes the record unreadable.
        if (!o || o->size() != 5)
            throw EpochKeyUnavailable();
        const QString* version = o->value(QStringLiteral("version")).stringPtr();
        const QString* clinic = o->value(QStringLiteral("clinic_id")).stringPtr();
        const QString* epochText = o->value(QStringLiteral("epoch")).stringPtr();
        const QString* keyText = o->value(QStringLiteral("key")).stringPtr();
        const QString* commitmentText = o->value(QStringLiteral("commitment")).stringPtr();
        if (!version || *version != u"2" || !clinic || *clinic != clinicId || !epochText ||
            *epochText != QString::number(epoch) || !keyText || !commitmentText)
            throw EpochKeyUnavailable();
        QByteArray keyBytes = ProtocolV2Framing::requireBase64UrlNoPadding(*keyText);
        const SecureBuffer key = SecureBuffer::takeFrom(keyBytes);
        const QByteArray commitment = ProtocolV2Framing::requireBase64UrlNoPadding(*commitmentText);
        // The lengths are checked before the key object is built and the commitment recomputed.
        if (key.size() != 32 || commitment.size() != 32)
            throw EpochKeyUnavailable();
        ActiveEpochKey result(clinicId, epoch, key.view(), commitment);
        if (!commitmentMatches(result))
            throw EpochKeyUnavailable();
        return result;
    } catch (const std::exception&) {
        throw EpochKeyUnavailable();
    }
}

// Separates "no entry" from "storage failed": a missing entry is nullopt, while a throwing backend
// becomes EpochKeyPersistenceFailed. Without this difference a read failure would look like a
// clinic with no floor or pointer.
std::optional<QString> SecureEpochKeyStore::readEntry(const QString& key)
{
    try {
        return _storage->read(key);
    } catch (const std::exception&) {
        throw EpochKeyPersistenceFailed();
    }
}

// A missing entry reads as floor 0, which admits a clinic's first activation. A malformed entry
// must not read as 0, since that would drop the protection against older epochs, so it throws.
qint64 SecureEpochKeyStore::readFloor(const QString& clinicId)
{
    const std::optional<QString> text = readEntry(minimumKey(clinicId));
    if (!text)
        return 0;
    try {
        return parseDecimal(*text);
    } catch (const FormatError&) {
        throw EpochKeyUnavailable();
    }
}

// Malformed text leaves here as FormatError, unlike in `readFloor`. `requireActive` and
// `importRetainedArchiveKeys` turn it into EpochKeyUnavailable themselves.
std::optional<qint64> SecureEpochKeyStore::readPointer(const QString& clinicId)
{
    const std::optional<QString> text = readEntry(activeKey(clinicId));
    if (!text)
        return std::nullopt;
    return parseDecimal(*text);
}

// A throwing write, a throwing read and a read that returns other text or none all end as
// EpochKeyPersistenceFailed. The old value is not put back, so after a failure the entry may hold
// either value; callers order their writes with that in mind.
void SecureEpochKeyStore::writeVerified(const QString& key, const QString& value)
{
    bool same = false;
    try {
        _storage->write(key, value);
        std::optional<QString> readBack = readEntry(key);
        same = readBack && *readBack == value;
        if (readBack)
            SecretText::wipe(*readBack);
    } catch (const std::exception&) {
        throw EpochKeyPersistenceFailed();
    }
    if (!same)
        throw EpochKeyPersistenceFailed();
}

// Moves the floor from `floor` to `epoch` (the pointer): the floor epoch's record gets
// its archive copy first, then the floor is written. Queue held by the caller.
void SecureEpochKeyStore::advanceLocked(const QString& clinicId, qint64 floor, qint64 epoch)
{
    // Floor 0 has no record to archive. Otherwise the copy must exist before the floor moves,
    // because `requireRetainedForArchive` demands it for epochs below the floor. If the process
    // stops between the two writes, the floor is still the old one and a repeat writes the same
    // copy again.
    if (floor > 0) {
        std::optional<QString> floorRecord = readEntry(recordKey(clinicId, floor));
        if (!floorRecord)
            throw EpochKeyPersistenceFailed();
        try {
            (void)decodeRecord(*floorRecord, clinicId, floor);
        } catch (const EpochKeyUnavailable&) {
            throw EpochKeyPersistenceFailed();
        }
        writeVerified(archiveKey(clinicId, floor), *floorRecord);
        SecretText::wipe(*floorRecord);
    }
    writeVerified(minimumKey(clinicId), QString::number(epoch));
}

// When the pointer stands above the floor and names a readable record, finishes the
// floor's move to it. True when something was completed; EpochKeyPersistenceFailed
// (or the reading failures) when it could not be.
bool SecureEpochKeyStore::completePendingActivation(const QString& clinicId)
{
    // With floor 3 and pointer 5, record 5 is checked, record 3 is archived and the floor becomes
    // 5. With both at 5, or with no pointer, nothing is pending and the result is false.
    const qint64 floor = readFloor(clinicId);
    const std::optional<qint64> pointer = readPointer(clinicId);
    if (!pointer || *pointer <= floor || *pointer == 0)
        return false;
    // The record is read and decoded before the floor moves, since raising the floor to an epoch
    // without a usable key would also shut out the older epochs.
    const std::optional<QString> record = readEntry(recordKey(clinicId, *pointer));
    if (!record)
        throw EpochKeyPersistenceFailed();
    (void)decodeRecord(*record, clinicId, *pointer);
    advanceLocked(clinicId, floor, *pointer);
    HV_DEBUG("[EpochKeys] ", QStringLiteral("completed a pending floor advance"));
    return true;
}

// With floor 5 and a pending pointer 6 the answer is 6 when the move can be completed and 5 when
// it cannot. A failure to complete is not reported; only a failure to read the floor is.
qint64 SecureEpochKeyStore::minimumAcceptedEpoch(const QString& clinicId)
{
    requireClinic(clinicId);
    std::lock_guard lock(_queue);
    try {
        (void)completePendingActivation(clinicId);
    } catch (const std::exception&) {
        // Answered from the floor as stored; the next operation tries again.
    }
    try {
        return readFloor(clinicId);
    } catch (const std::exception&) {
        throw EpochKeyUnavailable();
    }
}

ActiveEpochKey SecureEpochKeyStore::requireActive(const QString& clinicId, qint64 minimumEpoch)
{
    requireClinic(clinicId);
    if (minimumEpoch < 0 || minimumEpoch > kMaximumEpoch)
        throw EpochRollbackRejected();
    std::lock_guard lock(_queue);
    try {
        const qint64 floor = readFloor(clinicId);
        const std::optional<qint64> active = readPointer(clinicId);
        if (!active)
            throw EpochKeyUnavailable();
        // The order of these tests decides the exception. A pointer of 4 under a floor of 5 is a
        // rollback, a pointer of 0 names no key and is unavailable, and a pointer of 6 with a
        // requested minimum of 7 is again a rollback.
        if (*active < floor)
            throw EpochRollbackRejected();
        if (*active == 0)
            throw EpochKeyUnavailable();
        if (*active < minimumEpoch)
            throw EpochRollbackRejected();
        const std::optional<QString> record = readEntry(recordKey(clinicId, *active));
        if (!record)
            throw EpochKeyUnavailable();
        ActiveEpochKey key = decodeRecord(*record, clinicId, *active);
        // The key has already been decoded and checked, so an error while raising the floor is
        // dropped and does not cost the caller a usable key.
        if (*active > floor) {
            try {
                (void)completePendingActivation(clinicId);
            } catch (const std::exception&) {
                // The key is usable as it is; the floor follows at the next operation.
            }
        }
        return key;
    } catch (const EpochRollbackRejected&) {
        throw;
    } catch (const std::exception&) {
        throw EpochKeyUnavailable();
    }
}

// Writes the record and the pointer but does not raise the floor to the new epoch; that is left to
// `advanceMinimumAcceptedEpoch` or to a later completion.
void SecureEpochKeyStore::storeActivated(const ActiveEpochKey& key)
{
    const ActiveEpochKey k = key.snapshot();
    if (!commitmentMatches(k))
        throw EpochKeyUnavailable();
    const QString& clinicId = k.clinicId();
    requireClinic(clinicId);
    const qint64 epoch = k.epoch();
    std::lock_guard lock(_queue);
    qint64 floor = readFloor(clinicId);
    if (epoch < floor)
        throw EpochRollbackRejected();
    std::optional<qint64> pointer = readPointer(clinicId);
    if (pointer) {
        if (epoch < *pointer)
            throw EpochRollbackRejected();
        // With floor 3, pointer 5 and new epoch 6, the floor must reach 5 first. `advanceLocked`
        // archives only the record of the floor it leaves, so a later move straight from 3 to 6
        // would leave epoch 5 without its archive copy.
        if (*pointer > floor && epoch != *pointer) {
            // An earlier activation whose floor never followed: finish it first.
            try {
                if (!completePendingActivation(clinicId))
                    throw EpochKeyPersistenceFailed();
            } catch (const std::exception&) {
                throw EpochKeyPersistenceFailed();
            }
            floor = readFloor(clinicId);
            if (epoch < floor)
                throw EpochRollbackRejected();
        }
    }
    QString record = encodeRecord(k);
    std::optional<QString> stored = readEntry(recordKey(clinicId, epoch));
    // An epoch is bound to one key for good: a different record already stored under this number
    // is refused and not overwritten.
    if (stored && *stored != record)
        throw EpochRollbackRejected();
    if (pointer && *pointer == epoch && stored)
        return;
    bool recordWritten = false;
    try {
        // A matching record without a pointer to it can remain from an earlier attempt. It is then
        // kept, and only the pointer is written.
        if (!stored) {
            _storage->write(recordKey(clinicId, epoch), record);
            recordWritten = true;
            const std::optional<QString> readBack = readEntry(recordKey(clinicId, epoch));
            if (!readBack || *readBack != record)
                throw EpochKeyPersistenceFailed();
        }
        writeVerified(activeKey(clinicId), QString::number(epoch));
    } catch (const std::exception&) {
        // Undoes in reverse order: the pointer goes back to its former value, or is removed if
        // there was none, before the new record is deleted. Errors here are swallowed so that the
        // caller still receives EpochKeyPersistenceFailed.
        try {
            if (pointer)
                _storage->write(activeKey(clinicId), QString::number(*pointer));
            else
                _storage->remove(activeKey(clinicId));
        } catch (const std::exception&) {
        }
        // A record that was there before this call stays; only one written by this call is
        // removed.
        if (recordWritten) {
            try {
                _storage->remove(recordKey(clinicId, epoch));
            } catch (const std::exception&) {
            }
        }
        SecretText::wipe(record);
        throw EpochKeyPersistenceFailed();
    }
    SecretText::wipe(record);
}

void SecureEpochKeyStore::advanceMinimumAcceptedEpoch(const QString& clinicId, qint64 epoch)
{
    requireClinic(clinicId);
    if (epoch < 0 || epoch > kMaximumEpoch)
        throw EpochRollbackRejected();
    std::lock_guard lock(_queue);
    const qint64 floor = readFloor(clinicId);
    // Repeating a finished advance is harmless. With floor 5 and pointer 6, a call with 5 returns
    // at once, 6 goes on, and 7 throws because the floor may only move to the epoch the pointer
    // names.
    if (epoch <= floor)
        return;
    const std::optional<qint64> pointer = readPointer(clinicId);
    if (!pointer || *pointer != epoch)
        throw EpochKeyPersistenceFailed();
    const std::optional<QString> record = readEntry(recordKey(clinicId, epoch));
    if (!record)
        throw EpochKeyPersistenceFailed();
    (void)decodeRecord(*record, clinicId, epoch);
    advanceLocked(clinicId, floor, epoch);
}

// Installs a complete chain of keys in one go. The input is validated before the lock, existing
// entries are compared before the first write, and records go in before the pointer and floor that
// refer to them. The check runs between the storage steps, outside the try blocks, so its
// exception reaches the caller unchanged.
void SecureEpochKeyStore::activateRecoveredWithHistory(const ActiveEpochKey& key, const Check& check,
                                                       const std::vector<ActiveEpochKey>& history)
{
    const ActiveEpochKey k = key.snapshot();
    std::vector<ActiveEpochKey> h;
    h.reserve(history.size());
    for (const ActiveEpochKey& x : history)
        h.push_back(x.snapshot());
    std::sort(h.begin(), h.end(), [](const ActiveEpochKey& a, const ActiveEpochKey& b) { return a.epoch() < b.epoch(); });
    const QString& clinicId = k.clinicId();
    requireClinic(clinicId);
    const qint64 epoch = k.epoch();
    // The history must hold one key for each earlier epoch, so epoch 4 needs exactly three. The
    // bounds allow between 1 and 128 history keys.
    if (!commitmentMatches(k) || epoch < 2 || epoch > 129 || qint64(h.size()) != epoch - 1)
        throw EpochKeyUnavailable();
    // After the sort, index 0 must be epoch 1, index 1 epoch 2 and so on, which rules out gaps and
    // duplicates in one comparison.
    for (qsizetype i = 0; i < qsizetype(h.size()); ++i) {
        if (h[i].epoch() != i + 1 || h[i].clinicId() != clinicId || !commitmentMatches(h[i]))
            throw EpochKeyUnavailable();
    }
    runCheck(check);
    std::lock_guard lock(_queue);
    // Waiting for `_queue` can take a while, so the check is repeated once the lock is held.
    runCheck(check);
    const qint64 floor = readFloor(clinicId);
    runCheck(check);
    if (epoch < floor)
        throw EpochRollbackRejected();
    const std::optional<qint64> pointer = readPointer(clinicId);
    runCheck(check);
    if (pointer && epoch < *pointer)
        throw EpochRollbackRejected();
    struct Write {
        QString key;
        QString value;
    };
    std::vector<Write> planned;
    h.push_back(k);
    // For epoch 3 this plans five writes: record and archive of 1, record and archive of 2, and
    // record 3, which needs no archive copy while it is the floor. A conflict found here throws
    // with storage untouched.
    for (const ActiveEpochKey& x : h) {
        const QString record = encodeRecord(x);
        const std::optional<QString> stored = readEntry(recordKey(clinicId, x.epoch()));
        runCheck(check);
        if (stored && *stored != record)
            throw EpochRollbackRejected();
        planned.push_back({recordKey(clinicId, x.epoch()), record});
        if (x.epoch() < epoch) {
            const std::optional<QString> archived = readEntry(archiveKey(clinicId, x.epoch()));
            runCheck(check);
            if (archived && *archived != record)
                throw EpochRollbackRejected();
            planned.push_back({archiveKey(clinicId, x.epoch()), record});
        }
    }
    // Entries already present hold the same text, so writing them again changes nothing, and a run
    // that stopped halfway can be repeated from the start.
    for (Write& w : planned) {
        runCheck(check);
        try {
            _storage->write(w.key, w.value);
        } catch (const std::exception&) {
            throw EpochKeyPersistenceFailed();
        }
        runCheck(check);
        std::optional<QString> readBack;
        try {
            readBack = readEntry(w.key);
        } catch (const std::exception&) {
            throw EpochKeyPersistenceFailed();
        }
        if (!readBack || *readBack != w.value)
            throw EpochKeyPersistenceFailed();
        runCheck(check);
        SecretText::wipe(w.value);
    }
    // The pointer goes first. If the run stops before the floor is written, the records and
    // archives are already in place and `completePendingActivation` can finish the move; a floor
    // ahead of the pointer would instead make `requireActive` report a rollback.
    for (const QString& target : {activeKey(clinicId), minimumKey(clinicId)}) {
        try {
            _storage->write(target, QString::number(epoch));
        } catch (const std::exception&) {
            throw EpochKeyPersistenceFailed();
        }
        runCheck(check);
        std::optional<QString> readBack;
        try {
            readBack = readEntry(target);
        } catch (const std::exception&) {
            throw EpochKeyPersistenceFailed();
        }
        if (!readBack || *readBack != QString::number(epoch))
            throw EpochKeyPersistenceFailed();
        runCheck(check);
    }
}

void SecureEpochKeyStore::importRetainedArchiveKeys(const ActiveEpochKey& active, const Check& check,
                                                    const std::vector<ActiveEpochKey>& archiveKeys)
{
    runCheck(check);
    if (archiveKeys.size() > 256)
        throw EpochKeyUnavailable();
    const ActiveEpochKey k = active.snapshot();
    std::vector<ActiveEpochKey> list;
    for (const ActiveEpochKey& x : archiveKeys)
        list.push_back(x.snapshot());
    const QString& clinicId = k.clinicId();
    requireClinic(clinicId);
    if (!commitmentMatches(k))
        throw EpochKeyUnavailable();
    std::set<qint64> epochs;
    for (const ActiveEpochKey& x : list) {
        // The failing insert catches a repeated epoch. Gaps are accepted: with active epoch 5, a
        // list of 1 and 3 passes, while 5 itself does not.
        if (x.clinicId() != clinicId || x.epoch() >= k.epoch() || !epochs.insert(x.epoch()).second ||
            !commitmentMatches(x))
            throw EpochKeyUnavailable();
    }
    std::lock_guard lock(_queue);
    runCheck(check);
    const qint64 floor = readFloor(clinicId);
    runCheck(check);
    const std::optional<qint64> pointer = reportAs<EpochKeyUnavailable>([&] { return readPointer(clinicId); });
    runCheck(check);
    const std::optional<QString> stored = readEntry(recordKey(clinicId, k.epoch()));
    runCheck(check);
    // The import attaches to a settled state: the floor must be exactly the given key's epoch and
    // its stored record must be that very key. The pointer may already stand higher.
    if (floor != k.epoch() || !pointer || *pointer < floor || !stored || *stored != encodeRecord(k))
        throw EpochKeyUnavailable();
    // The whole list is encoded and compared before anything is written, so one conflicting key
    // rejects the import without a partial result.
    std::vector<QString> records;
    for (const ActiveEpochKey& x : list) {
        QString record = encodeRecord(x);
        const std::optional<QString> existing = readEntry(recordKey(clinicId, x.epoch()));
        runCheck(check);
        const std::optional<QString> archived = readEntry(archiveKey(clinicId, x.epoch()));
        runCheck(check);
        if ((existing && *existing != record) || (archived && *archived != record))
            throw EpochKeyUnavailable();
        records.push_back(std::move(record));
    }
    for (size_t i = 0; i < list.size(); ++i) {
        // Both entries are needed, because the two retained-key methods below accept an epoch
        // under the floor only when its record and archive copy are equal.
        for (const QString& target : {recordKey(clinicId, list[i].epoch()), archiveKey(clinicId, list[i].epoch())}) {
            runCheck(check);
            writeVerified(target, records[i]);
            runCheck(check);
        }
        SecretText::wipe(records[i]);
    }
}

QList<qint64> SecureEpochKeyStore::retainedArchiveEpochs(const QString& clinicId, const Check& check)
{
    runCheck(check);
    requireClinic(clinicId);
    std::lock_guard lock(_queue);
    const qint64 floor = readFloor(clinicId);
    runCheck(check);
    const std::optional<qint64> pointer = readPointer(clinicId);
    runCheck(check);
    if (floor <= 0 || !pointer || *pointer < floor)
        throw EpochKeyUnavailable();
    const std::optional<QString> floorRecord = readEntry(recordKey(clinicId, floor));
    runCheck(check);
    if (!floorRecord)
        throw EpochKeyUnavailable();
    (void)decodeRecord(*floorRecord, clinicId, floor);
    const QStringList names = _storage->listArchiveRecordNames(clinicId);
    runCheck(check);
    if (names.size() > 65'536)
        throw EpochKeyUnavailable();
    const QString prefix = kPrefix + clinicId + QLatin1Char('.');
    std::set<qint64> collected;
    for (const QString& name : names) {
        // Cuts the epoch out of the entry name: ".archive" has 8 characters, so
        // "tessaro.crypto.epoch.v2.C.12.archive" leaves "12" after the prefix for clinic C is
        // dropped.
        const QStringView middle = QStringView(name).mid(prefix.size(), name.size() - prefix.size() - 8);
        const qint64 x = parseDecimal(middle);
        if (x < 1 || x > floor)
            throw EpochKeyUnavailable();
        // The floor can have an archive copy already when a move stopped after archiving and
        // before the floor was written. It is left out, so the result holds only epochs below the
        // floor.
        if (x == floor)
            continue;
        const std::optional<QString> record = readEntry(recordKey(clinicId, x));
        runCheck(check);
        const std::optional<QString> archived = readEntry(archiveKey(clinicId, x));
        runCheck(check);
        // One bad epoch fails the whole listing; it is not skipped, so a caller never takes a
        // shortened list for the full one.
        if (!record || !archived || *record != *archived)
            throw EpochKeyUnavailable();
        (void)decodeRecord(*record, clinicId, x);
        collected.insert(x);
    }
    // The set is ordered, so the epochs come out ascending.
    return QList<qint64>(collected.begin(), collected.end());
}

ActiveEpochKey SecureEpochKeyStore::requireRetainedForArchive(const QString& clinicId, const Check& check, qint64 epoch)
{
    runCheck(check);
    requireClinic(clinicId);
    std::lock_guard lock(_queue);
    const qint64 floor = readFloor(clinicId);
    runCheck(check);
    if (epoch < 1 || epoch > floor)
        throw EpochKeyUnavailable();
    const std::optional<qint64> pointer = readPointer(clinicId);
    runCheck(check);
    if (!pointer || *pointer < floor)
        throw EpochKeyUnavailable();
    const std::optional<QString> floorRecord = readEntry(recordKey(clinicId, floor));
    runCheck(check);
    if (!floorRecord)
        throw EpochKeyUnavailable();
    const ActiveEpochKey floorKey = decodeRecord(*floorRecord, clinicId, floor);
    // The floor's own key is returned from its record alone, since its archive copy is made only
    // when the floor moves on. With floor 5, epoch 5 returns here, epoch 3 needs both entries
    // below, and epoch 6 was refused above even if the pointer stands there.
    if (epoch == floor)
        return floorKey;
    const std::optional<QString> record = readEntry(recordKey(clinicId, epoch));
    runCheck(check);
    const std::optional<QString> archived = readEntry(archiveKey(clinicId, epoch));
    runCheck(check);
    if (!record || !archived || *record != *archived)
        throw EpochKeyUnavailable();
    return decodeRecord(*record, clinicId, epoch);
}
